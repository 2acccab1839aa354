#include "vornix/base/escape.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "vornix/base/utf8.hpp"

namespace vornix_base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 character at `at`, advancing it; a malformed sequence gives U+FFFD and
// advances by one byte.
char32_t decode(std::string_view text, std::size_t& at) {
  const auto [code, length] = utf8::decode_at(text, at);
  at += length;
  return code == utf8::kInvalid ? kReplacement : code;
}

// Characters that would not show as themselves: controls, invisible formatting characters, the
// line and paragraph separators (which also end a line in older script engines) and
// non-characters.
bool prints(char32_t code) {
  if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) return false;
  if (code == 0xAD || code == 0x061C || code == 0x180E) return false;
  if (code >= 0x200B && code <= 0x200F) return false;
  if (code >= 0x2028 && code <= 0x202E) return false;
  if (code >= 0x2060 && code <= 0x206F) return false;
  if (code == 0xFEFF || (code >= 0xFFF9 && code <= 0xFFFB)) return false;
  if ((code & 0xFFFE) == 0xFFFE) return false;
  if (code >= 0xFDD0 && code <= 0xFDEF) return false;
  if (code >= 0xE0000 && code <= 0xE007F) return false;
  return true;
}

void append_utf8(std::string& out, std::string_view text, std::size_t from, std::size_t to) {
  out.append(text.substr(from, to - from));
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string quote_script_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t from = at;
    const char32_t code = decode(text, at);
    switch (code) {
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        // Not "\0": a digit after it would make an octal escape of the two.
        out += "\\x00";
        break;
      default:
        if (code == kReplacement && at - from == 1 &&
            static_cast<unsigned char>(text[from]) >= 0x80) {
          out += "\\u{fffd}";
        } else if (!prints(code)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code));
        } else {
          append_utf8(out, text, from, at);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace vornix_base
