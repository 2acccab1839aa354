#pragma once

// The native side of the page: the seven commands the page calls ("status", "toggle",
// "microphones", "select_microphone", "hide", "open_privacy_settings", "open_driver_download")
// and the engine's status callback, which sends the "status" event and keeps the status-bar icon
// and the level meter in step.
//
// Threads: `handle_command` on the main thread (the "microphones" task then runs on a worker of
// the shell's task runner); the status callback on the "engine" thread.

#include <memory>
#include <string>
#include <string_view>

#include "vornix/engine/engine.hpp"
#include "vornix/host/audio_system.hpp"
#include "vornix/shell/app.hpp"

namespace vornix::commands {

// The product's web page, opened by the menu's "about" and by "open_driver_download".
inline constexpr std::string_view kProductPage = "https://kestovar.com/vornix";

// Managed state: the audio system the engine runs on, which the microphone picker lists.
struct AudioDevices {
  std::shared_ptr<vornix_host::AudioSystem> system;
};

// Carries out one page call; false (without answering) for a name that is none of the seven.
bool handle_command(const vornix_shell::AppHandle& app, const vornix_shell::Invoke& invoke,
                    vornix_shell::Reply reply);

// The engine's status callback for `app`, its record of the last `running` value starting false.
vornix_engine::engine::StatusCallback on_engine_status(vornix_shell::AppHandle app);

}  // namespace vornix::commands
