#pragma once

// The store's steps, open to the tests so that they can cut a store short between writing the
// new name and putting it in place.

#include <filesystem>
#include <functional>
#include <string_view>

namespace vornix::preferred_microphone::detail {

// Writes `name` to a new temporary file beside `file`, calls `before_rename`, then renames the
// temporary file over `file`. Returns false (and leaves nothing behind) when a step fails.
bool replace_file(const std::filesystem::path& file, std::string_view name,
                  const std::function<void()>& before_rename);

}  // namespace vornix::preferred_microphone::detail
