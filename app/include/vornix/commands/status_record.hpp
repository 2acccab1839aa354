#pragma once

// The status record: the engine's `Snapshot` as the JSON object that the page's "status" command
// and "status" event carry, with exactly the keys "running", "turningOn", "issue", "microphone"
// and "preferred", in this order, without spaces; texts are JSON strings as
// `vornix_base::append_json_string` writes them. Pure functions, any thread.

#include <string>
#include <string_view>

#include "vornix/engine/engine.hpp"

namespace vornix::commands {

std::string serialize_snapshot(const vornix_engine::engine::Snapshot& snapshot);

}  // namespace vornix::commands
