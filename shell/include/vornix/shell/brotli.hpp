#pragma once

// Brotli (RFC 7932) decoding for page assets stored compressed.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vornix/shell/types.hpp"

namespace vornix_shell {

// Decodes one complete brotli stream; fails on a damaged or truncated stream.
std::expected<std::vector<std::uint8_t>, Error> brotli_decompress(
    std::span<const std::uint8_t> stored);

}  // namespace vornix_shell
