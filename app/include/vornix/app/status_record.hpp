#pragma once

// The status record: the engine's `Snapshot` as the JSON object that the page's "status" command
// and "status" event carry, with exactly the keys "running", "turningOn", "issue", "microphone"
// and "preferred", in this order, without spaces. Pure functions, any thread.

#include <string>
#include <string_view>

#include "vornix/engine/engine.hpp"

namespace vornix::commands {

// Appends `text` as a JSON string: quote and backslash escaped, \b \t \n \f \r for those control
// characters, \u00xx (lower-case hex) for the other characters below U+0020, every other byte
// (slash and non-ASCII included) as it is.
void append_json_string(std::string& out, std::string_view text);

std::string serialize_snapshot(const vornix_engine::engine::Snapshot& snapshot);

}  // namespace vornix::commands
