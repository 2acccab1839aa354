#pragma once

// The status-bar icon and its menu: about, turn on or off, show full view, a separator and quit.
// The icon's image and tooltip and the toggle item's text follow the engine's `running` state.
//
// Threads: everything here runs on the main thread; `refresh_tray` reaches it from the "engine"
// thread through the shell's main-thread queue.

#include <expected>
#include <optional>
#include <span>

#include "vornix/shell/app.hpp"

namespace vornix::tray {

// Managed state: the menu's "toggle" item, retitled when `running` changes.
struct ToggleItem {
  vornix_shell::MenuItem item;
};

// The compiled-in PNG as the shell's RGBA image; none when it does not decode.
std::optional<vornix_shell::Image> decode_icon(std::span<const std::uint8_t> png);

// Builds the menu (items created toggle, about, open, separator, quit; shown about, toggle, open,
// separator, quit), registers `ToggleItem`, then builds the icon "main" in its off state. The
// first failure is returned.
std::expected<void, vornix_shell::Error> build_tray(const vornix_shell::AppHandle& app);

void handle_menu_event(const vornix_shell::AppHandle& app, const vornix_shell::MenuEvent& event);

// Shows the on or off image and tooltip and retitles the toggle item. Failures are ignored.
void refresh_tray(const vornix_shell::AppHandle& app, bool running);

}  // namespace vornix::tray
