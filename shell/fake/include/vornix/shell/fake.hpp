#pragma once

// A scriptable stand-in for the desktop shell, for tests (target vornix_shell_fake; never linked
// into the program). It records every call, keeps windows, monitors, the icon and the menus as
// plain state, and lets a test fire what the desktop would: window events, icon clicks, menu
// activations, page commands and the run events. The common part (state registry, main-thread
// queue, grant, listeners) is the real one.
//
// Two ways to run an application on it:
//   - stepwise, with the test thread as the main thread:
//       vornix_shell::fake::FakeShell shell;
//       auto app = shell.builder().setup(setup).on_command(handle_command).build(context);
//       shell.start(std::move(*app), on_run_event);   // setup, then kReady
//       shell.click_icon("main", vornix_shell::PhysicalRect{2400, 0, 44, 48});
//       shell.run_main_queue();
//       int code = shell.finish();                    // kExit, queue dropped, exit work
//   - as a loop: `std::move(app).run(handler)` on some thread blocks, runs main-thread jobs as
//     they are posted (`AppHandle::run_on_main_thread` from the test) until `exit`.
// An application started on a FakeShell lives until the test program ends, like the real one
// until the process ends: threads that outlive the test may still use its managed state.
// Every method of FakeShell other than the loop's own is meant for the main thread of the
// application, except the inspection calls (`calls`, `sent_events`, ...), which lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vornix/shell/app.hpp"
#include "vornix/shell/backend.hpp"

namespace vornix_shell::fake {

struct FakeWindow {
  WindowAttributes attributes;
  bool visible = false;
  bool focused = false;
  PhysicalPosition position;
  double scale_factor = 1.0;
  std::optional<LogicalRect> input_region;  // none: the whole window
};

struct FakeMenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool separator = false;
};

struct FakeTray {
  std::string id;
  std::optional<Image> icon;
  bool icon_as_template = false;
  std::optional<std::string> tooltip;
  std::optional<std::uint64_t> menu;  // handle of its menu
  bool menu_on_left_click = true;
  // What `TrayIcon::rect` answers; none by default (as on Linux).
  std::optional<IconRect> rect;
};

// An event the application sent to the page: target is the label for `emit_to`, "*" for `emit`.
struct SentEvent {
  std::string target;
  std::string event;
  std::string payload;
  bool operator==(const SentEvent&) const = default;
};

// An event handed to a page's listeners.
struct DeliveredEvent {
  std::string label;
  std::string event;
  std::vector<std::uint64_t> listener_ids;
  std::string payload;
};

// The page's view of one call: pending until answered.
struct PageReply {
  bool answered = false;
  bool ok = false;
  std::string text;  // the JSON text on success, the error text otherwise
};

class FakeShell {
 public:
  FakeShell();
  ~FakeShell();
  FakeShell(const FakeShell&) = delete;
  FakeShell& operator=(const FakeShell&) = delete;

  // A builder whose applications run on this fake.
  Builder builder();

  // ---- Driving the loop stepwise (the calling thread acts as the main thread) -------------------
  // Runs the start-up hook and kReady. A fatal error thrown by setup propagates from here.
  void start(App app, RunEventHandler on_run_event = {});
  // Runs the jobs queued so far (not those they queue); returns how many ran.
  std::size_t run_main_queue();
  bool exit_requested() const;
  // kExit with the requested code (0 when none was requested), drops the queue, exit work.
  int finish();
  AppHandle handle() const;

  // ---- Scripting the platform -----------------------------------------------------------------
  // The next call of `operation` (the Backend method's name, e.g. "create_window",
  // "create_menu_item", "build_tray", "set_window_position", "monitors", "open_url") fails with
  // `message`; `times` calls in a row fail.
  void fail(std::string operation, std::string message, int times = 1);
  void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary);
  void set_window_scale_factor(std::string_view label, double scale);
  // What `compositing` answers; true by default.
  void set_compositing(bool compositing);
  // What `native_window` answers; by default it fails ("no native window").
  void set_native_window(void* window);
  void set_tray_rect(std::string_view id, std::optional<IconRect> rect);
  void set_config_home(std::optional<std::filesystem::path> home);
  void set_preferred_languages(std::vector<std::string> languages);

  // ---- Firing events (main thread) -----------------------------------------------------------
  // Returns the event after the handler saw it (close_prevented). A close that is not prevented
  // removes the window.
  WindowEvent fire_window_event(std::string_view label, WindowEvent event);
  // A click with `rect` as the icon's rectangle and its centre as the pointer.
  void click_icon(std::string_view id, IconRect rect, MouseButton button = MouseButton::kLeft,
                  MouseButtonState state = MouseButtonState::kUp);
  void fire_tray_event(const TrayIconEvent& event);
  // Activates the menu item with that id (the handlers of every icon get it).
  void activate_menu_item(std::string_view id);
  // A page call from the window `label`; answered now or later (asynchronous commands): the
  // returned record fills in when the reply comes (any thread); `wait_reply` waits for it.
  std::shared_ptr<PageReply> invoke(std::string_view label, std::string_view command,
                                    nlohmann::json args = nlohmann::json::object(),
                                    bool from_asset_page = true);
  std::shared_ptr<PageReply> invoke_raw(std::string_view label, std::string_view command,
                                        std::vector<std::uint8_t> bytes);
  // Waits (up to `timeout_ms`) until the call is answered; returns its final state.
  PageReply wait_reply(const std::shared_ptr<PageReply>& reply, int timeout_ms = 5000);

  // ---- Inspection (any thread) ------------------------------------------------------------
  // Every backend call in order, one line each: "<operation> <arguments>", e.g.
  // "create_window main", "show_window main", "set_window_position main 2062 60",
  // "set_tray_tooltip main Vornix - Off", "open_url https://...", interleaved with what the
  // test fired: "click_icon main 2400 0 44 48", "invoke main status".
  std::vector<std::string> calls() const;
  void clear_calls();
  std::optional<FakeWindow> window(std::string_view label) const;
  std::optional<FakeTray> tray(std::string_view id) const;
  std::optional<FakeMenuItem> menu_item(std::uint64_t handle) const;
  // The items of a menu, in order (separators included).
  std::vector<FakeMenuItem> menu_entries(std::uint64_t menu) const;
  std::vector<SentEvent> sent_events() const;
  void clear_sent_events();
  std::vector<DeliveredEvent> delivered_events() const;
  std::vector<std::string> opened_urls() const;
  std::optional<ActivationPolicy> activation_policy() const;

  class Impl;

 private:
  std::shared_ptr<Impl> backend_;
  std::shared_ptr<detail::Core> core_;
};

}  // namespace vornix_shell::fake
