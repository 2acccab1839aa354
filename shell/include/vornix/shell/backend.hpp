#pragma once

// The seam between the shell's common part (state registry, main-thread queue, task runner,
// page bridge with its grant and listeners, handler dispatch) and a backend (gtk, fake).
// Applications never use this header; backends implement `Backend` and call into `detail::Core`.

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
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

namespace detail {

// The common part of a running application. Thread-safety as noted per member.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(std::shared_ptr<Backend> backend, Context context, bool opener, SetupHook setup,
       WindowEventHandler on_window_event, CommandHandler on_command);
  ~Core();

  Backend& backend() { return *backend_; }
  const Context& context() const { return context_; }
  bool opener_registered() const { return opener_; }
  AppHandle handle() { return AppHandle(shared_from_this()); }

  // ---- Called by `App::run` (or a test double driving the loop itself), main thread ----------
  int run(RunEventHandler on_run_event);
  void set_run_event_handler(RunEventHandler on_run_event);
  // After the loop: kExit with the code, the queue dropped, the backend's exit work; returns
  // the exit code or rethrows a fatal error kept from the loop.
  int finish();

  // ---- Called by the backend on the main thread -----------------------------------------------
  // First thing inside the loop: runs the start-up hook, then kReady; a setup error is fatal.
  void start();
  void drain_main_queue();
  // Window events; `event.close_prevented()` tells the backend whether to keep the window.
  void window_event(std::string_view label, WindowEvent& event);
  void menu_event(const std::string& item_id);
  void tray_event(const TrayIconEvent& event);
  // A page call. `from_asset_page`: the calling page is served from the asset provider.
  void invoke(Invoke call, bool from_asset_page, Reply reply);
  // Forget the window's listeners (the page reloaded or the window went away).
  void forget_listeners(std::string_view label);
  // Runs `body`; a fatal error is kept (rethrown by `run`) and the loop is asked to end.
  template <class Body>
  void guard(Body&& body) noexcept;
  bool loop_running() const { return running_.load(); }
  bool exit_was_requested() const { return exit_requested_.load(); }
  std::size_t queued_jobs();
  // Rethrows (and forgets) a fatal error kept from a handler; for test doubles that drive the
  // loop themselves.
  void rethrow_fatal();

  // ---- Any thread ------------------------------------------------------------------------------
  std::expected<void, Error> post_main(Job job);
  std::expected<void, Error> spawn(Job task);
  void exit(int code);
  std::expected<void, Error> emit_to(std::string_view target, std::string_view event,
                                     std::string payload_json);
  std::expected<void, Error> emit(std::string_view event, std::string payload_json);

  bool manage(std::type_index type, std::shared_ptr<void> value);
  void* find(std::type_index type);

  std::uint64_t next_handle() { return next_handle_.fetch_add(1) + 1; }
  void remember_menu_item_id(std::uint64_t handle, std::string id);
  std::expected<void, Error> add_tray(TrayIconAttributes attributes);

  // The listener table: window label -> (listener id, event).
  struct Listener {
    std::uint64_t id;
    std::string label;
    std::string event;
  };

 private:
  void keep_fatal(std::exception_ptr error);
  void release_handlers();
  std::expected<void, Error> deliver(std::string target, std::string event, std::string payload,
                                     bool every_window);
  void invoke_event_command(const Invoke& call, const Reply& reply);
  bool granted(const std::string& command, const std::string& label, bool from_asset_page) const;

  std::shared_ptr<Backend> backend_;
  Context context_;
  bool opener_;
  SetupHook setup_;
  WindowEventHandler on_window_event_;
  CommandHandler on_command_;
  RunEventHandler on_run_event_;

  std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;

  std::mutex queue_mutex_;
  std::deque<Job> queue_;
  bool started_ = false;  // setup returned: the queue may run
  bool closed_ = false;   // the loop ended: posts fail

  std::atomic<bool> running_{false};
  std::atomic<bool> exit_requested_{false};
  std::atomic<int> exit_code_{0};
  std::exception_ptr fatal_;

  std::mutex listeners_mutex_;
  std::vector<Listener> listeners_;
  std::atomic<std::uint64_t> next_listener_{0};

  std::mutex trays_mutex_;
  struct TrayHandlers {
    std::string id;
    MenuEventHandler on_menu_event;
    TrayIconEventHandler on_tray_icon_event;
  };
  std::vector<TrayHandlers> trays_;

  std::atomic<std::uint64_t> next_handle_{0};
};

template <class Body>
void Core::guard(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    keep_fatal(std::current_exception());
  }
}

// Makes a reply whose first answer goes to `answer` (any thread): a value is a JSON text, an
// error the rejection text.
Reply make_reply(std::move_only_function<void(std::expected<std::string, std::string>)> answer);

}  // namespace detail

// The gtk backend (GTK 3, WebKitGTK 4.1, StatusNotifierItem over GDBus, libdbusmenu).
std::shared_ptr<Backend> make_gtk_backend();

}  // namespace vornix_shell
