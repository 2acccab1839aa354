#pragma once

// The desktop shell: an event loop on the main thread with a start-up hook, managed state, web
// view windows, monitors, a status-bar icon with a menu, the page bridge, a URL opener and a few
// paths. Two backends implement it (backend.hpp): `gtk` (GTK 3, WebKitGTK 4.1, a
// StatusNotifierItem on the session bus; the default) and `fake` (a scriptable test double,
// target vornix_shell_fake, fake.hpp).
//
// JSON: arguments of page commands arrive parsed as nlohmann::json (Debian nlohmann-json3-dev);
// replies and event payloads are JSON texts written by the caller, so that their exact form
// (key order, float digits) is the caller's.
//
// Threads: the "main thread" is the thread that calls `App::run`. Calls documented as main-thread
// operations must be made there (from the start-up hook, a handler, a main-thread job); the
// others may be made from any thread.
//
//   vornix_shell::Builder builder;                 // the gtk backend
//   builder.plugin_opener().setup(setup).on_window_event(handle_window_event)
//          .on_command(handle_command);
//   auto app = std::move(builder).build(std::move(context));
//   if (!app) vornix_base::fatal("the app starts");
//   return app->run(on_run_event);                  // returns the exit code

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vornix/shell/context.hpp"
#include "vornix/shell/types.hpp"

namespace vornix_shell {

class AppHandle;
class Backend;
namespace detail {
class Core;
std::string demangle(const std::type_info& type);
}  // namespace detail

// ---- Run events --------------------------------------------------------------------------------

enum class RunEventKind {
  kReady,  // the loop runs; delivered right after the start-up hook returned successfully
  kExit,   // the loop is ending with `exit_code`; delivered before the shell's own exit work
};

struct RunEvent {
  RunEventKind kind = RunEventKind::kReady;
  int exit_code = 0;  // kExit only
};

// ---- Windows -------------------------------------------------------------------------------------

struct WindowAttributes {
  std::string label;
  std::string url;  // "index.html" for a page of the asset provider, or a full URL
  std::string title;
  LogicalSize inner_size{800, 600};
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool decorations = true;
  bool visible = true;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool focused = true;
  bool shadow = true;  // on Linux the compositor draws shadows (or none); kept for the fake
  // Run in the main frame at document start on every load, after the global page scripts and
  // before the page's own scripts. Empty for none.
  std::string initialization_script;
};

// A window by label. Every operation is a main-thread operation; on a window that no longer
// exists, or once the application has ended, it fails. Window, MenuItem and TrayIcon do not keep
// the application alive, so they may be kept in managed state; an AppHandle kept there would
// keep it alive for ever.
class Window {
 public:
  const std::string& label() const { return label_; }

  std::expected<void, Error> show() const;
  std::expected<void, Error> hide() const;
  std::expected<void, Error> set_focus() const;
  // The top-left corner of the window's frame, in physical pixels.
  std::expected<void, Error> set_position(PhysicalPosition position) const;
  std::expected<bool, Error> is_visible() const;
  std::expected<double, Error> scale_factor() const;
  // Where the window takes pointer presses: `region` in logical points from the window's
  // top-left corner (the whole window when none). Presses elsewhere go to whatever lies below.
  // The region stays right when the window's scale factor changes.
  std::expected<void, Error> set_input_region(std::optional<LogicalRect> region) const;
  // The size of the window's content, in logical points (also for a window the user cannot
  // resize).
  std::expected<void, Error> set_inner_size(LogicalSize size) const;
  // The toolkit's window object: a GtkWindow* with the gtk backend. Fails when there is none
  // (the fake fails unless the test gives one).
  std::expected<void*, Error> native_window() const;

 private:
  friend class AppHandle;
  friend class Backend;
  friend class detail::Core;
  Window(std::weak_ptr<detail::Core> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}
  std::weak_ptr<detail::Core> core_;
  std::string label_;
};

enum class WindowEventKind {
  kCloseRequested,  // `prevent_close()` keeps the window
  kFocused,         // `focused` tells gained (true) or lost (false)
  kMoved,
  kResized,
  kScaleFactorChanged,
  kDestroyed,
  // The desktop started or stopped compositing windows (`AppHandle::compositing` tells which):
  // every window gets it, since only with a compositor does a transparent page show through.
  kCompositingChanged,
};

class WindowEvent {
 public:
  WindowEvent(WindowEventKind kind, bool focused = false) : kind_(kind), focused_(focused) {}
  WindowEventKind kind() const { return kind_; }
  bool focused() const { return focused_; }
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  bool focused_;
  bool close_prevented_ = false;
};

// ---- Menus ---------------------------------------------------------------------------------------

// A menu entry that can be activated. Copies share the item. `set_text` is a main-thread
// operation.
class MenuItem {
 public:
  const std::string& id() const { return id_; }
  std::expected<void, Error> set_text(std::string text) const;
  std::expected<std::string, Error> text() const;

 private:
  friend class AppHandle;
  friend class Backend;
  MenuItem(std::weak_ptr<detail::Core> core, std::uint64_t handle, std::string id)
      : core_(std::move(core)), handle_(handle), id_(std::move(id)) {}
  std::weak_ptr<detail::Core> core_;
  std::uint64_t handle_;
  std::string id_;
};

struct Separator {
  std::uint64_t handle = 0;
};

using MenuEntry = std::variant<MenuItem, Separator>;

class Menu {
 public:
  std::uint64_t handle() const { return handle_; }

 private:
  friend class AppHandle;
  explicit Menu(std::uint64_t handle) : handle_(handle) {}
  std::uint64_t handle_;
};

struct MenuEvent {
  std::string id;  // the activated item's id
};

// ---- Status-bar icon ------------------------------------------------------------------------------

enum class MouseButton { kLeft, kRight, kMiddle };
enum class MouseButtonState { kUp, kDown };

enum class TrayIconEventKind { kClick, kDoubleClick, kEnter, kMove, kLeave };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::kClick;
  std::string id;  // the icon's id
  double x = 0;    // pointer position, physical pixels
  double y = 0;
  IconRect rect;   // the icon's rectangle (gtk: a zero-size rectangle at the click point)
  MouseButton button = MouseButton::kLeft;           // kClick, kDoubleClick
  MouseButtonState button_state = MouseButtonState::kUp;  // kClick
};

using MenuEventHandler = std::function<void(const AppHandle&, const MenuEvent&)>;
using TrayIconEventHandler = std::function<void(const AppHandle&, const TrayIconEvent&)>;

struct TrayIconAttributes {
  std::string id;
  std::optional<Image> icon;
  // A template image: only alpha draws. Linux panels know none: the gtk backend draws the
  // mask in white, for the usual dark panels.
  bool icon_as_template = false;
  std::optional<std::string> tooltip;
  std::optional<Menu> menu;
  // Whether a primary click opens the menu (then no click event reaches the handler).
  bool menu_on_left_click = true;
  MenuEventHandler on_menu_event;
  TrayIconEventHandler on_tray_icon_event;
};

// The icon by id. Every operation is a main-thread operation.
class TrayIcon {
 public:
  const std::string& id() const { return id_; }
  // Fails, keeping the icon it had, when the pixels do not fill the size (as building does).
  std::expected<void, Error> set_icon(std::optional<Image> icon) const;
  std::expected<void, Error> set_icon_as_template(bool is_template) const;
  std::expected<void, Error> set_tooltip(std::optional<std::string> tooltip) const;
  // The icon's rectangle; none when the platform cannot tell (always with gtk).
  std::expected<std::optional<IconRect>, Error> rect() const;

 private:
  friend class AppHandle;
  TrayIcon(std::weak_ptr<detail::Core> core, std::string id)
      : core_(std::move(core)), id_(std::move(id)) {}
  std::weak_ptr<detail::Core> core_;
  std::string id_;
};

// ---- Page commands ------------------------------------------------------------------------------

// A page call's arguments: JSON (what the page bridge sends) or raw bytes.
using InvokeBody = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

struct Invoke {
  std::string command;
  std::string window_label;  // the calling window
  InvokeBody body;
};

// The answer to one page call. Copies share the call; the first answer wins, later ones are
// ignored. May be answered from any thread, also after the handler returned. A call whose
// every copy is dropped unanswered is rejected with "the command dropped its reply".
class Reply {
 public:
  class State;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Resolves with a JSON text; a text that is not JSON rejects the call instead.
  void resolve(std::string json_text) const;
  void reject(std::string error) const;
  bool answered() const;

 private:
  std::shared_ptr<State> state_;
};

// Setup, handlers and jobs run on the main thread. A vornix_base::FatalError thrown from any of
// them ends the event loop and is rethrown by `App::run` (so `run_main` reports it).
using SetupHook = std::move_only_function<std::expected<void, Error>(AppHandle&)>;
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;
// Returns false for a command it does not handle (without answering); the shell then rejects
// the call with "Command <name> not found". An exception other than a FatalError escaping it
// rejects the call with the exception's text.
using CommandHandler = std::function<bool(const AppHandle&, const Invoke&, Reply)>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;
using Job = std::move_only_function<void()>;

// ---- Managed state -------------------------------------------------------------------------------

// The name a failing `state<T>()` reports. By default the demangled C++ name
// ("vornix::meter::Meter"); specialise to name a type otherwise.
template <class T>
struct StateName {
  static std::string name() { return detail::demangle(typeid(T)); }
};

enum class ActivationPolicy { kRegular, kAccessory, kProhibited };

// ---- The application ---------------------------------------------------------------------------

// A cheap, copyable handle to the running application, usable from any thread.
class AppHandle {
 public:
  // Managed state: at most one value per type; the first added stays (returns false and drops
  // `value` when one is present). Values live as long as the application; lookups from any
  // thread. `state` ends the program when absent: fatal "state() called before manage() for "
  // + StateName<T>::name().
  template <class T>
  bool manage(T value) const {
    return manage_erased(typeid(T), std::make_shared<T>(std::move(value)));
  }
  template <class T, class... Args>
  bool manage_emplace(Args&&... args) const {
    return manage_erased(typeid(T), std::make_shared<T>(std::forward<Args>(args)...));
  }
  template <class T>
  T& state() const {
    return *static_cast<T*>(find_erased_or_fatal(typeid(T), StateName<T>::name()));
  }
  template <class T>
  T* try_state() const {
    return static_cast<T*>(find_erased(typeid(T)));
  }

  // Main-thread queue: runs `job` on the main thread, in posting order. Jobs posted before the
  // start-up hook returns run after it; jobs still queued when the loop ends are destroyed
  // without running. Fails (dropping the job) once the loop has ended.
  std::expected<void, Error> run_on_main_thread(Job job) const;
  // Runs `task` on a worker thread of the shell's task runner; never waited for.
  std::expected<void, Error> spawn(Job task) const;
  // Ends the event loop with `code` (any thread): the run callback gets kExit, then `run`
  // returns the code.
  void exit(int code) const;

  // macOS notion; the gtk backend keeps its windows out of the task bar anyway.
  std::expected<void, Error> set_activation_policy(ActivationPolicy policy) const;

  // Windows (main thread).
  std::expected<Window, Error> create_window(const WindowAttributes& attributes) const;
  std::optional<Window> get_window(std::string_view label) const;

  // Whether a compositing manager runs (main thread): only then can a window be see-through where
  // its page is transparent; elsewhere the toolkit paints it opaque.
  bool compositing() const;

  // Monitors (main thread), in the platform's order.
  std::expected<std::vector<Monitor>, Error> available_monitors() const;
  std::expected<std::optional<Monitor>, Error> primary_monitor() const;

  // Menus (main thread).
  std::expected<MenuItem, Error> create_menu_item(std::string id, std::string text,
                                                  bool enabled = true) const;
  std::expected<Separator, Error> create_separator() const;
  std::expected<Menu, Error> create_menu(const std::vector<MenuEntry>& entries) const;

  // Status-bar icon (main thread). The icon stays registered under its id.
  std::expected<TrayIcon, Error> build_tray_icon(TrayIconAttributes attributes) const;
  std::optional<TrayIcon> tray_by_id(std::string_view id) const;

  // Events to the page (any thread): `payload_json` must be a JSON text. `emit_to` reaches the
  // listeners of the windows labelled `target`; `emit` those of every window.
  std::expected<void, Error> emit_to(std::string_view target, std::string_view event,
                                     std::string payload_json) const;
  std::expected<void, Error> emit(std::string_view event, std::string payload_json) const;

  // Opens `url` with the system's default handler for its scheme (any thread). Fails when the
  // opener plugin was not registered.
  std::expected<void, Error> open_url(std::string_view url) const;

  // $XDG_CONFIG_HOME/<identifier>, else ~/.config/<identifier>; fails without a home.
  std::expected<std::filesystem::path, Error> app_config_dir() const;
  // The user's languages in order ("de_DE", "en"...), without "C" and "POSIX".
  std::vector<std::string> preferred_languages() const;

  const Context& context() const;

  // For backends.
  explicit AppHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  const std::shared_ptr<detail::Core>& core() const { return core_; }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  void* find_erased(std::type_index type) const;
  void* find_erased_or_fatal(std::type_index type, const std::string& name) const;

  std::shared_ptr<detail::Core> core_;
};

class App {
 public:
  App(App&&) noexcept = default;
  App& operator=(App&&) noexcept = default;
  ~App();

  AppHandle handle() const { return AppHandle(core_); }

  // Runs the event loop on this thread (the main thread from now on): the start-up hook from
  // inside the loop before any window, menu or page event; then kReady; ...; kExit. Returns the
  // exit code. A setup error ends it with fatal "Failed to setup app: " + message.
  int run(RunEventHandler on_run_event) &&;

  // For backends and test doubles.
  const std::shared_ptr<detail::Core>& core() const { return core_; }

 private:
  friend class Builder;
  explicit App(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;
};

class Builder {
 public:
  // The gtk backend.
  Builder();
  // Any backend (the fake's `FakeShell::builder()` uses this).
  explicit Builder(std::shared_ptr<Backend> backend);
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  Builder& plugin_opener();
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& on_command(CommandHandler handler);

  std::expected<App, Error> build(Context context) &&;

 private:
  std::shared_ptr<Backend> backend_;
  bool opener_ = false;
  SetupHook setup_;
  WindowEventHandler on_window_event_;
  CommandHandler on_command_;
};

}  // namespace vornix_shell
