#pragma once

// The seam between the shell's common part (state registry, main-thread queue, task runner,
// page bridge with its grant and listeners, handler dispatch) and a backend (gtk, fake).
// Applications never use this header; backends implement `Backend` and call into `detail::Core`
// (declared in the shell's private core.hpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/shell/app.hpp"

namespace vornix_shell {

struct MenuEntryRef {
  std::uint64_t handle = 0;
  bool separator = false;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Called once by `Builder::build`, on the thread that will run the loop. `core` outlives the
  // backend's use of it.
  virtual std::expected<void, Error> initialize(detail::Core& core) = 0;
  // Runs the loop on this thread. Inside the loop, before anything else, the backend calls
  // `core.start()`; the loop ends after `quit_loop`.
  virtual void run_loop() = 0;
  // Any thread; also before `run_loop` (then the loop ends right after start).
  virtual void quit_loop() = 0;
  // Any thread: have `core.drain_main_queue()` called on the main thread soon.
  virtual void wake_main() = 0;
  // The exit work after kExit: windows, icon and menus go.
  virtual void shutdown() = 0;

  virtual std::expected<void, Error> set_activation_policy(ActivationPolicy policy) = 0;

  virtual std::expected<void, Error> create_window(const WindowAttributes& attributes) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual std::expected<void, Error> show_window(std::string_view label) = 0;
  virtual std::expected<void, Error> hide_window(std::string_view label) = 0;
  virtual std::expected<void, Error> focus_window(std::string_view label) = 0;
  virtual std::expected<void, Error> set_window_position(std::string_view label,
                                                         PhysicalPosition position) = 0;
  virtual std::expected<bool, Error> window_visible(std::string_view label) = 0;
  virtual std::expected<double, Error> window_scale_factor(std::string_view label) = 0;
  virtual std::expected<void, Error> set_window_input_region(
      std::string_view label, const std::optional<LogicalRect>& region) = 0;
  virtual std::expected<void, Error> set_window_inner_size(std::string_view label,
                                                           LogicalSize size) = 0;
  virtual std::expected<void*, Error> native_window(std::string_view label) = 0;

  virtual bool compositing() = 0;
  virtual std::expected<std::vector<Monitor>, Error> monitors() = 0;
  virtual std::expected<std::optional<Monitor>, Error> primary_monitor() = 0;

  virtual std::expected<void, Error> create_menu_item(std::uint64_t handle, const std::string& id,
                                                      const std::string& text, bool enabled) = 0;
  virtual std::expected<void, Error> set_menu_item_text(std::uint64_t handle,
                                                        const std::string& text) = 0;
  virtual std::expected<std::string, Error> menu_item_text(std::uint64_t handle) = 0;
  virtual std::expected<void, Error> create_separator(std::uint64_t handle) = 0;
  virtual std::expected<void, Error> create_menu(std::uint64_t handle,
                                                 const std::vector<MenuEntryRef>& entries) = 0;

  // The handlers stay with the core; the backend reports through `Core::tray_event` and
  // `Core::menu_event`.
  virtual std::expected<void, Error> build_tray(const TrayIconAttributes& attributes) = 0;
  virtual bool has_tray(std::string_view id) = 0;
  virtual std::expected<void, Error> set_tray_icon(std::string_view id,
                                                   const std::optional<Image>& icon) = 0;
  virtual std::expected<void, Error> set_tray_template(std::string_view id, bool is_template) = 0;
  virtual std::expected<void, Error> set_tray_tooltip(std::string_view id,
                                                      const std::optional<std::string>& tip) = 0;
  virtual std::expected<std::optional<IconRect>, Error> tray_rect(std::string_view id) = 0;

  // Main thread: hand `payload_json` to the listeners `listener_ids` of `event` in the window
  // `label`.
  virtual std::expected<void, Error> deliver_event(std::string_view label, std::string_view event,
                                                   const std::vector<std::uint64_t>& listener_ids,
                                                   const std::string& payload_json) = 0;

  // Every `emit_to` / `emit` the application makes (target "*" for `emit`), before delivery;
  // the fake records them.
  virtual void record_emit(std::string_view target, std::string_view event,
                           const std::string& payload_json) {
    (void)target, (void)event, (void)payload_json;
  }

  virtual std::expected<void, Error> open_url(std::string_view url) = 0;
  // The user's configuration base folder ($XDG_CONFIG_HOME or ~/.config); none without a home.
  virtual std::optional<std::filesystem::path> config_home() = 0;
  virtual std::vector<std::string> preferred_languages() = 0;
};

}  // namespace vornix_shell
