#pragma once

// The grant of page commands, resolved from the window capabilities of app/config when the
// program is built (see vornix_embed).

#include <span>
#include <string_view>

namespace vornix::app_context::detail {

struct CompiledGrant {
  std::string_view command;         // full bridge name, "event|listen"
  std::string_view window_pattern;  // glob pattern of window labels
};

// Sorted by command, then pattern. Generated.
extern const std::span<const CompiledGrant> GRANT;

}  // namespace vornix::app_context::detail
