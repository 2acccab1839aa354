#pragma once

// Brotli (RFC 7932) decoding, for data compiled in compressed. Pure function, any thread.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vornix_base {

// Decodes one complete brotli stream; fails, saying why, on a damaged or truncated stream or
// bytes after its end.
std::expected<std::vector<std::uint8_t>, std::string> brotli_decompress(
    std::span<const std::uint8_t> stored);

}  // namespace vornix_base
