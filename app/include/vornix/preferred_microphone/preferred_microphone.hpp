#pragma once

// The preferred microphone, remembered across restarts in the file "microphone" of the
// application's configuration folder ($XDG_CONFIG_HOME/com.kestovar.vornix/microphone). The file
// holds exactly the bytes of the device name, with no line break; an absent file means the system
// default. Only a regular file of at most 64 KiB is read; anything else at that path (a FIFO, a
// device, a folder) means no preference and is never waited for. A symbolic link at that path
// (a dotfiles folder) stays: stores and removals go to the file it leads to.
//
// No failure reaches the caller: reading falls back to no preference, a failed store is not
// retried and leaves one warning record (vornix_base::log) with its reason, so a selection
// always reaches the engine even when it cannot be remembered. A store replaces the file in one
// step (a temporary file in the same folder renamed over it), so a store cut short leaves the
// previous name readable.
//
// Threads: meant for the main thread; the functions share no state, so any thread may call them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/shell/app.hpp"

namespace vornix::preferred_microphone {

// ---- For the program: the file of the application's configuration folder --------------------

// The file "microphone" in the shell's configuration folder of `app`; none when that folder
// cannot be determined (no home folder).
std::optional<std::filesystem::path> preferred_microphone_path(const vornix_shell::AppHandle& app);

// The remembered name, or none (see `read`). Read once, at start-up.
std::optional<std::string> read_preferred_microphone(const vornix_shell::AppHandle& app);

// Remembers `name`, or forgets the preference when it is none (see `store`). Never fails.
void store_preferred_microphone(const vornix_shell::AppHandle& app,
                                const std::optional<std::string_view>& name);

// ---- The same on an explicit path ----------------------------------------------------------

inline constexpr std::string_view FILE_NAME = "microphone";

// The file in `config_folder` (the application's configuration folder); none when that folder is
// not known.
std::optional<std::filesystem::path> path_in(
    const std::optional<std::filesystem::path>& config_folder);

// The name stored in `file`, trimmed of Unicode white space at both ends; none when there is no
// file, it is not a regular file, it cannot be read, it holds more than 64 KiB, it is not valid
// UTF-8 or nothing is left after trimming.
std::optional<std::string> read(const std::optional<std::filesystem::path>& file);

// Remembers `name` in `file`, creating the missing folders above it, or removes the file when
// `name` is none (a missing file is no failure). Does nothing when `file` is none.
void store(const std::optional<std::filesystem::path>& file,
           const std::optional<std::string_view>& name);

// `text` without the characters of the Unicode White_Space property at both ends. `text` must be
// valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace vornix::preferred_microphone
