#include "vornix/engine/pipeline/ring.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "vornix/base/fatal.hpp"

namespace vornix_engine::pipeline {
namespace {

std::vector<float> counting(std::size_t count, float first = 0.0f) {
  std::vector<float> values(count);
  std::iota(values.begin(), values.end(), first);
  return values;
}

TEST(Ring, NewRingIsEmpty) {
  auto [writer, reader] = Ring::create();
  EXPECT_EQ(reader.available(), 0u);
  EXPECT_FALSE(reader.pop().has_value());
  EXPECT_FALSE(reader.skip(1));
}

TEST(Ring, HoldsExactlyItsCapacity) {
  auto [writer, reader] = Ring::create();
  for (std::size_t i = 0; i < kRingCapacity; ++i) {
    ASSERT_TRUE(writer.push(static_cast<float>(i))) << "push " << i;
  }
  EXPECT_FALSE(writer.push(-1.0f));
  EXPECT_EQ(reader.available(), kRingCapacity);

  EXPECT_EQ(reader.pop(), 0.0f);
  EXPECT_TRUE(writer.push(-2.0f));
  EXPECT_FALSE(writer.push(-3.0f));

  // Everything comes back in order; the rejected values never entered.
  for (std::size_t i = 1; i < kRingCapacity; ++i) ASSERT_EQ(reader.pop(), static_cast<float>(i));
  EXPECT_EQ(reader.pop(), -2.0f);
  EXPECT_FALSE(reader.pop().has_value());
}

TEST(Ring, BlockLargerThanTheFreeSpaceWritesNothing) {
  auto [writer, reader] = Ring::create();
  ASSERT_TRUE(writer.push_block(counting(kRingCapacity - 479)));
  EXPECT_FALSE(writer.push_block(counting(480, 1e6f)));
  EXPECT_EQ(reader.available(), kRingCapacity - 479);
  EXPECT_TRUE(writer.push_block(counting(479, 1e5f)));
  EXPECT_FALSE(writer.push(0.5f));
  ASSERT_EQ(reader.available(), kRingCapacity);

  std::vector<float> out(kRingCapacity);
  reader.pop_block(out);
  EXPECT_EQ(out[kRingCapacity - 480], static_cast<float>(kRingCapacity - 480));
  EXPECT_EQ(out[kRingCapacity - 479], 1e5f);
  EXPECT_EQ(out.back(), 1e5f + 478.0f);
}

TEST(Ring, BlocksLargerThanTheRingAreRejected) {
  auto [writer, reader] = Ring::create();
  EXPECT_FALSE(writer.push_block(counting(kRingCapacity + 1)));
  EXPECT_EQ(reader.available(), 0u);
  EXPECT_TRUE(writer.push_block(counting(kRingCapacity)));
}

TEST(Ring, SkipIsAllOrNothing) {
  auto [writer, reader] = Ring::create();
  ASSERT_TRUE(writer.push_block(counting(10)));
  EXPECT_FALSE(reader.skip(11));
  EXPECT_EQ(reader.available(), 10u);
  EXPECT_TRUE(reader.skip(4));
  EXPECT_EQ(reader.available(), 6u);
  EXPECT_EQ(reader.pop(), 4.0f);
  EXPECT_TRUE(reader.skip(5));
  EXPECT_FALSE(reader.pop().has_value());
}

// Blocks that cross the end of the storage are split in two and must still come back in order,
// whichever side of the split each end falls on.
TEST(Ring, BlocksAcrossTheEndOfTheStorageKeepTheirOrder) {
  struct Case {
    std::size_t lead;   // samples written and read first, to place the positions
    std::size_t block;  // then one block of this size
  };
  const Case cases[] = {
      {kRingCapacity - 100, 480},      // crosses the end of the storage
      {kRingCapacity - 480, 480},      // ends exactly at the end
      {kRingCapacity, 480},            // starts exactly at slot 0 (positions above capacity)
      {2 * kRingCapacity - 200, 480},  // crosses the end again while the positions wrap to 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "lead " << c.lead);
    auto [writer, reader] = Ring::create();
    std::vector<float> sink(kRingCapacity);
    for (std::size_t done = 0; done < c.lead;) {
      const std::size_t n = std::min(kRingCapacity, c.lead - done);
      ASSERT_TRUE(writer.push_block(counting(n)));
      ASSERT_EQ(reader.available(), n);
      reader.pop_block(std::span(sink).first(n));
      done += n;
    }
    const auto block = counting(c.block, 7.0f);
    ASSERT_TRUE(writer.push_block(block));
    ASSERT_EQ(reader.available(), c.block);
    std::vector<float> out(c.block);
    reader.pop_block(out);
    EXPECT_EQ(out, block);
    EXPECT_EQ(reader.available(), 0u);
  }
}

// Positions run over 0..65535; many trips around keep samples in order through every kind of
// call, single or block, on both sides.
TEST(Ring, PositionsWrapWithTheRingWorkingOn) {
  auto [writer, reader] = Ring::create();
  float next_in = 0.0f;
  float next_out = 0.0f;
  std::vector<float> block(1000);
  for (int round = 0; round < 400; ++round) {  // 400 x 1001 samples: six trips around the positions
    for (float& v : block) v = next_in++;
    ASSERT_TRUE(writer.push_block(block));
    ASSERT_TRUE(writer.push(next_in++));
    if (round < 30) continue;  // keep the ring well filled so both ends wrap while it holds data
    ASSERT_GE(reader.available(), 1001u);
    std::vector<float> out(999);
    reader.pop_block(out);
    for (float v : out) ASSERT_EQ(v, next_out++);
    ASSERT_EQ(reader.pop(), next_out++);
    ASSERT_EQ(reader.pop(), next_out++);
    ASSERT_TRUE(reader.skip(0));
  }
  EXPECT_EQ(reader.available(), static_cast<std::size_t>(next_in - next_out));
  EXPECT_GT(next_in, 6.0f * kRingCapacity);
}

TEST(Ring, ReadingMoreThanTheWriterPublishedIsABrokenInvariant) {
  auto [writer, reader] = Ring::create();
  ASSERT_TRUE(writer.push_block(counting(100)));
  ASSERT_EQ(reader.available(), 100u);
  std::vector<float> out(101);
  EXPECT_THROW(reader.pop_block(out), vornix_base::FatalError);
  // Nothing was consumed by the refused read.
  EXPECT_EQ(reader.available(), 100u);
  EXPECT_EQ(reader.pop(), 0.0f);
}

// One writer and one reader thread move millions of samples through the ring in random block
// sizes, mixing every call. The samples are a running count, so a lost, duplicated or reordered
// sample shows at once.
TEST(Ring, ConcurrentWriterAndReaderLoseNothing) {
  constexpr std::uint32_t kTotal = 4'000'000;  // below 2^24: every count is exact as f32
  auto [writer, reader] = Ring::create();

  std::atomic<bool> reader_gave_up{false};
  std::thread producer([&writer, &reader_gave_up] {
    std::mt19937 random(1);
    std::uniform_int_distribution<std::uint32_t> size(1, 3000);
    std::vector<float> block;
    std::uint32_t next = 0;
    while (next < kTotal && !reader_gave_up.load()) {
      const std::uint32_t n = std::min(size(random), kTotal - next);
      if (n % 7 == 0) {  // sometimes one by one
        if (writer.push(static_cast<float>(next)))
          ++next;
        else
          std::this_thread::yield();
        continue;
      }
      block.resize(n);
      for (std::uint32_t i = 0; i < n; ++i) block[i] = static_cast<float>(next + i);
      if (writer.push_block(block))
        next += n;
      else
        std::this_thread::yield();
    }
  });

  std::mt19937 random(2);
  std::uniform_int_distribution<std::size_t> size(1, 3000);
  std::vector<float> out;
  std::uint32_t expected = 0;
  std::uint32_t mismatches = 0;
  while (expected < kTotal) {
    const std::size_t want = size(random);
    switch (want % 3) {
      case 0: {
        const std::size_t n = std::min(want, reader.available());
        out.resize(n);
        reader.pop_block(out);
        for (float v : out) mismatches += v != static_cast<float>(expected++);
        break;
      }
      case 1:
        if (const auto v = reader.pop()) mismatches += *v != static_cast<float>(expected++);
        break;
      default:
        if (reader.skip(want % 50)) expected += static_cast<std::uint32_t>(want % 50);
        break;
    }
    if (mismatches != 0) break;
    if (reader.available() == 0) std::this_thread::yield();
  }
  reader_gave_up.store(true);
  producer.join();
  EXPECT_EQ(mismatches, 0u) << "first wrong sample near " << expected;
  EXPECT_EQ(expected, kTotal);
  EXPECT_EQ(reader.available(), 0u);
}

}  // namespace
}  // namespace vornix_engine::pipeline
