/*
 * Round-trips text through the brotli encoder and brotli_decompress, and checks that broken
 * streams are refused rather than partly decoded.
 */
#include "vornix/base/brotli.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornix_base {
namespace {

std::vector<std::uint8_t> compress(const std::string& text) {
  // size goes in as the buffer's capacity and comes back as the written length, which the resize
  // then keeps.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

TEST(Brotli, StreamsDecodeWholeOrFail) {
  std::string large;
  // At least 140000 bytes, since even the shortest line takes 7, so decoding needs many 16 KiB
  // output passes.
  for (int i = 0; i < 20000; ++i) large += "line " + std::to_string(i) + "\n";
  for (const std::string& text : {std::string(), std::string("<!doctype html>"), large}) {
    const auto decoded = brotli_decompress(compress(text));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), text);
  }
  auto stored = compress(large);
  auto truncated = stored;
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(brotli_decompress(truncated).has_value());
  auto trailing = stored;
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decompress(trailing).has_value());
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x01};
  EXPECT_FALSE(brotli_decompress(garbage).has_value());
}

}  // namespace
}  // namespace vornix_base
