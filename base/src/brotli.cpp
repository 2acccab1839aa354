/*
 * Decompresses a complete in-memory brotli stream into a byte vector, or returns an error text.
 * The streaming decoder gets all input at once and is drained through a fixed 16 KiB stack buffer,
 * so output of any size builds up over several passes. Truncated, damaged or over-long input is
 * refused.
 */
#include "vornix/base/brotli.hpp"

#include <brotli/decode.h>

#include <memory>

namespace vornix_base {

std::expected<std::vector<std::uint8_t>, std::string> brotli_decompress(
    std::span<const std::uint8_t> stored) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::unexpected("cannot create a brotli decoder");
  std::vector<std::uint8_t> out;
  const std::uint8_t* next_in = stored.data();
  std::size_t available_in = stored.size();
  std::uint8_t buffer[16384];
  for (;;) {
    std::uint8_t* next_out = buffer;
    std::size_t available_out = sizeof(buffer);
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Output is appended before the result is checked, because a pass that ends in success or
    // more-output may have written bytes; 40000 decoded bytes arrive as 16384, 16384, then 7232.
    out.insert(out.end(), buffer, next_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) return std::unexpected("bytes after the brotli stream");
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // All input was handed over at the start, so a request for more means the stream ended early.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      return std::unexpected("the brotli stream is truncated");
    }
    return std::unexpected(std::string("the brotli stream is damaged: ") +
                           BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
  }
}

}  // namespace vornix_base
