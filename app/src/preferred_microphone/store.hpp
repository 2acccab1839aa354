#pragma once

// The store's steps, open to the tests so that they can see why a store failed and cut a store
// short between writing the new name and putting it in place.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vornix::preferred_microphone::detail {

// `store` without the record of a failure: the failing step and the system's reason.
std::expected<void, std::string> store_or_fail(const std::filesystem::path& file,
                                               const std::optional<std::string_view>& name);

// Writes `name` to a new temporary file beside `file`, calls `before_rename`, then renames the
// temporary file over `file`. When a step fails, nothing is left behind and the step with the
// system's reason is returned.
std::expected<void, std::string> replace_file(const std::filesystem::path& file,
                                              std::string_view name,
                                              const std::function<void()>& before_rename);

}  // namespace vornix::preferred_microphone::detail
