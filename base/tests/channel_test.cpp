/*
 * Exercises the channel: queued values outlive the senders, disconnection waits for the last
 * sender copy, receives can be timed or blocking, a send to a gone receiver fails, and order holds
 * across concurrent producers.
 */
#include "vornix/base/channel.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vornix_base {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DrainsQueuedValuesThenReportsDisconnection) {
  auto [tx, rx] = channel<int>();
  ASSERT_TRUE(tx.send(1).has_value());
  ASSERT_TRUE(tx.send(2).has_value());
  { auto drop = std::move(tx); }
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Disconnected));
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Disconnected));
  EXPECT_EQ(rx.recv_timeout(1s), std::unexpected(RecvError::Disconnected));
}

TEST(Channel, DisconnectsOnlyWhenTheLastCopyOfTheSenderIsGone) {
  auto [tx, rx] = channel<int>();
  auto copy = tx;
  { auto drop = std::move(tx); }
  // While a sender copy is alive and nothing is queued, try_recv reports Timeout, not
  // Disconnected.
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Timeout));
  { auto drop = std::move(copy); }
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Disconnected));
}

TEST(Channel, TimedReceiveTimesOutWithoutValue) {
  auto [tx, rx] = channel<int>();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_timeout(30ms), std::unexpected(RecvError::Timeout));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(Channel, BlockedReceiverWakesWhenSendersVanish) {
  auto [tx, rx] = channel<int>();
  std::thread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(tx);
  });
  EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Disconnected));
  dropper.join();
}

TEST(Channel, SendFailsAndReturnsTheValueWhenReceiverIsGone) {
  auto [tx, rx] = channel<std::string>();
  { auto drop = std::move(rx); }
  // The failed send returns the value inside the error, so it is not lost.
  auto result = tx.send("ack");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "ack");
}

TEST(Channel, ManyProducersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 20000;
  auto [tx, rx] = channel<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each producer captures its own copy of tx, so the channel stays connected until every thread
    // has finished.
    producers.emplace_back([tx, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.send(p * kPerProducer + i));
    });
  }
  { auto drop = std::move(tx); }
  std::vector<int> last(kProducers, -1);
  int received = 0;
  while (auto value = rx.recv()) {
    // Each value encodes its sender: producer 2's item 5 is 40005, which gives 40005 / 20000 = 2
    // and 40005 % 20000 = 5.
    const int producer = *value / kPerProducer;
    EXPECT_GT(*value % kPerProducer, last[producer]) << "values of one sender stay in order";
    last[producer] = *value % kPerProducer;
    ++received;
  }
  for (auto& thread : producers) thread.join();
  EXPECT_EQ(received, kProducers * kPerProducer);
}

}  // namespace
}  // namespace vornix_base
