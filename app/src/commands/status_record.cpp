/*
 * Writes an engine Snapshot as one compact JSON object by appending to a string, with the keys
 * always in the order running, turningOn, issue, microphone, preferred. Absent optional values
 * become null, and text goes through append_json_string. An example is
 * {"running":true,"turningOn":false,"issue":null,"microphone":"USB","preferred":null}.
 */
#include "vornix/commands/status_record.hpp"

#include <optional>

#include "vornix/base/escape.hpp"
#include "vornix/engine/issue.hpp"

namespace vornix::commands {
namespace {

using vornix_base::append_json_string;

// Only a reservation: longer output simply grows the string.
constexpr std::size_t kInitialCapacity = 128;

void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

std::string serialize_snapshot(const vornix_engine::engine::Snapshot& snapshot) {
  std::string out;
  out.reserve(kInitialCapacity);
  out += "{\"running\":";
  out += snapshot.running ? "true" : "false";
  out += ",\"turningOn\":";
  out += snapshot.turning_on ? "true" : "false";
  out += ",\"issue\":";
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
