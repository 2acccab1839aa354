/*
 * Builds the JSON status text for an engine snapshot by hand. serialize_snapshot writes the keys
 * in a fixed order: running, turningOn, issue, microphone, preferred. Every string goes through
 * append_json_string, which escapes it so the result stays valid JSON, and an absent optional
 * becomes null.
 */
#include "vornix/app/status_record.hpp"

#include <optional>

#include "vornix/engine/issue.hpp"

namespace vornix::commands {
namespace {

// Reserved up front so a typical snapshot's text fits without regrowing; longer device names still
// grow the string as usual.
constexpr std::size_t kInitialCapacity = 128;

// Writes an escaped string or the literal null, so both optional device fields keep their key even
// when empty.
void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    // The unsigned copy serves the below-0x20 test and the hex lookup, since plain char may be
    // signed; bytes from 0x80 up pass through unchanged, so UTF-8 sequences are copied as they
    // are.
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

std::string serialize_snapshot(const vornix_engine::engine::Snapshot& snapshot) {
  std::string out;
  out.reserve(kInitialCapacity);
  out += "{\"running\":";
  out += snapshot.running ? "true" : "false";
  out += ",\"turningOn\":";
  out += snapshot.turning_on ? "true" : "false";
  out += ",\"issue\":";
  // The issue is written as the string issue_name gives for it, never as a number.
  if (snapshot.issue) {
    append_json_string(out, vornix_engine::engine::issue_name(*snapshot.issue));
  } else {
    out += "null";
  }
  out += ",\"microphone\":";
  append_optional(out, snapshot.microphone);
  out += ",\"preferred\":";
  append_optional(out, snapshot.preferred);
  out += '}';
  return out;
}

}  // namespace vornix::commands
