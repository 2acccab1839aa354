/*
 * Checks and repairs UTF-8 by walking the text with decode_at. lossy keeps each well-formed
 * sequence as it is and writes the three bytes of U+FFFD for each invalid unit, using the length
 * that decode_at reports.
 */
#include "vornix/base/utf8.hpp"

namespace vornix_base::utf8 {

bool is_valid(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto [code, length] = decode_at(text, at);
    if (code == kInvalid) return false;
    at += length;
  }
  return true;
}

std::string lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto [code, length] = decode_at(text, at);
    if (code == kInvalid) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

}  // namespace vornix_base::utf8
