#pragma once

// detail::Core, the running application's common part behind the handles of app.hpp: the state
// registry, the main-thread queue, the task runner, run events, handler dispatch and the page
// bridge's checks and listeners. Backends (gtk/, the fake) drive it; applications never see it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "vornix/shell/app.hpp"
#include "vornix/shell/backend.hpp"

namespace vornix_shell {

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
  // A page call. `from_asset_page`: the calling page is served from the asset provider. Every
  // command is refused unless that page may call it (the grant for the shell's commands, the
  // context's command windows for the application's).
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

  // A page subscribes to a few events; more than this many at once is refused.
  static constexpr std::ptrdiff_t kMaxListenersPerWindow = 256;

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
