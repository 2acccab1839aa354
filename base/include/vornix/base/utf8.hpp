#pragma once

// Decoding and checking UTF-8, for text that comes from outside (files, device names, archive
// entries). Pure functions, any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace vornix_base::utf8 {

// Marks a place where the bytes are not a well-formed UTF-8 sequence.
inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// The code point that starts at `at`, and its length in bytes; kInvalid with length 1 where the
// bytes there are not well-formed UTF-8 (overlong, surrogate, beyond U+10FFFF or cut short).
inline std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  char32_t code;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (at + length > text.size()) return {kInvalid, 1};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {kInvalid, 1};
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {kInvalid, 1};
  return {code, length};
}

// Whether `text` is well-formed UTF-8 throughout.
bool is_valid(std::string_view text);

// `text` with every byte that does not start a well-formed sequence replaced by U+FFFD.
std::string lossy(std::string_view text);

}  // namespace vornix_base::utf8
