#pragma once

// The gtk backend: GTK 3 windows holding WebKitGTK views, GDK monitors, the status-bar icon as a
// StatusNotifierItem with a dbusmenu menu, the asset scheme, the page bridge over a WebKit script
// message handler, GIO's URI launcher. One class, its parts in one file per role:
//
//   loop.cpp          initialisation, the event loop, the main-thread wake-up, exit
//   windows.cpp       windows and their web views, focus
//   monitors.cpp      monitors and scale factors
//   menus.cpp         menu items and menus
//   tray.cpp          the status-bar icon (status_notifier.cpp speaks the protocol)
//   asset_scheme.cpp  serving the page assets, the navigation policy
//   page_bridge.cpp   page calls, replies and events
//   desktop.cpp       the URL opener, the configuration folder and the user's languages
//
// Everything runs on the main thread except `quit_loop` and `wake_main`. Every GLib, GTK and
// WebKit object is held by an owning wrapper; what the backend owns lives in `Resources`, whose
// member order is the teardown order.

#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core.hpp"
#include "glib_util.hpp"
#include "status_notifier.hpp"
#include "vornix/shell/backend.hpp"

namespace vornix_shell::gtk {

class GtkBackend;

// A toplevel window of our own: destroyed and released (destroying a window that GTK is already
// destroying does nothing more).
struct WindowDestroy {
  void operator()(GtkWidget* window) const {
    gtk_widget_destroy(window);
    g_object_unref(window);
  }
};

using WindowPtr = std::unique_ptr<GtkWidget, WindowDestroy>;

// The page bridge's message handler, registered on a content manager while this lives.
class ScriptMessageHandler {
 public:
  ScriptMessageHandler() = default;
  explicit ScriptMessageHandler(WebKitUserContentManager* content);
  ScriptMessageHandler(ScriptMessageHandler&&) = delete;
  ~ScriptMessageHandler();
  bool registered() const { return content_ != nullptr; }

 private:
  WebKitUserContentManager* content_ = nullptr;
};

struct WindowEntry {
  GtkBackend* backend = nullptr;
  std::string label;
  std::uint64_t page = 0;  // counts committed loads: replies go to the page that asked
  bool asset_page = false;  // the committed document is an HTML page of the asset table
  bool focus_on_map = false;
  bool fixed_size = false;  // the user cannot resize it; `set_window_inner_size` still can
  bool active = false;
  std::optional<LogicalRect> input_region;  // applied again when the scale changes
  // Released in reverse order: the handlers (they point at this entry), the window (which
  // disposes the view), then the references that kept view and content manager valid until
  // their handlers were gone.
  GObjectPtr<WebKitUserContentManager> content;
  std::optional<ScriptMessageHandler> message_handler;
  GObjectPtr<WebKitWebView> view;
  WindowPtr window;
  std::vector<SignalConnection> signals;
};

struct MenuEntryState {
  GtkBackend* backend = nullptr;
  std::string id;
  bool separator = false;
  bool in_menu = false;
  GObjectPtr<DbusmenuMenuitem> item;
  SignalConnection activated;
};

struct TrayState {
  std::unique_ptr<StatusNotifierItem> item;
  std::optional<Image> icon;
  bool icon_as_template = false;
};

class GtkBackend final : public Backend, public std::enable_shared_from_this<GtkBackend> {
 public:
  ~GtkBackend() override;

  // ---- Loop (loop.cpp) -------------------------------------------------------------------------
  std::expected<void, Error> initialize(detail::Core& core) override;
  void run_loop() override;
  void quit_loop() override;
  void wake_main() override;
  void shutdown() override;
  std::expected<void, Error> set_activation_policy(ActivationPolicy policy) override;

  // ---- Windows (windows.cpp) -------------------------------------------------------------------
  std::expected<void, Error> create_window(const WindowAttributes& attributes) override;
  bool has_window(std::string_view label) override;
  std::expected<void, Error> show_window(std::string_view label) override;
  std::expected<void, Error> hide_window(std::string_view label) override;
  std::expected<void, Error> focus_window(std::string_view label) override;
  std::expected<void, Error> set_window_position(std::string_view label,
                                                 PhysicalPosition position) override;
  std::expected<bool, Error> window_visible(std::string_view label) override;
  std::expected<double, Error> window_scale_factor(std::string_view label) override;
  std::expected<void, Error> set_window_input_region(
      std::string_view label, const std::optional<LogicalRect>& region) override;
  std::expected<void, Error> set_window_inner_size(std::string_view label,
                                                   LogicalSize size) override;
  std::expected<void*, Error> native_window(std::string_view label) override;
  bool compositing() override;

  // ---- Monitors (monitors.cpp) -----------------------------------------------------------------
  std::expected<std::vector<Monitor>, Error> monitors() override;
  std::expected<std::optional<Monitor>, Error> primary_monitor() override;

  // ---- Menus (menus.cpp) -----------------------------------------------------------------------
  std::expected<void, Error> create_menu_item(std::uint64_t handle, const std::string& id,
                                              const std::string& text, bool enabled) override;
  std::expected<void, Error> set_menu_item_text(std::uint64_t handle,
                                                const std::string& text) override;
  std::expected<std::string, Error> menu_item_text(std::uint64_t handle) override;
  std::expected<void, Error> create_separator(std::uint64_t handle) override;
  std::expected<void, Error> create_menu(std::uint64_t handle,
                                         const std::vector<MenuEntryRef>& entries) override;

  // ---- Status-bar icon (tray.cpp) --------------------------------------------------------------
  std::expected<void, Error> build_tray(const TrayIconAttributes& attributes) override;
  bool has_tray(std::string_view id) override;
  std::expected<void, Error> set_tray_icon(std::string_view id,
                                           const std::optional<Image>& icon) override;
  std::expected<void, Error> set_tray_template(std::string_view id, bool is_template) override;
  std::expected<void, Error> set_tray_tooltip(std::string_view id,
                                              const std::optional<std::string>& tip) override;
  std::expected<std::optional<IconRect>, Error> tray_rect(std::string_view id) override;

  // ---- Page bridge (page_bridge.cpp) -----------------------------------------------------------
  std::expected<void, Error> deliver_event(std::string_view label, std::string_view event,
                                           const std::vector<std::uint64_t>& ids,
                                           const std::string& payload) override;

  // ---- Desktop (desktop.cpp) -------------------------------------------------------------------
  std::expected<void, Error> open_url(std::string_view url) override;
  std::optional<std::filesystem::path> config_home() override;
  std::vector<std::string> preferred_languages() override;

 private:
  // What the backend owns, released in reverse order of the members: icons, windows, menus,
  // menu items, the web context, and last the session bus (flushed first).
  struct BusRelease {
    void operator()(GDBusConnection* bus) const {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  };
  struct Resources {
    std::unique_ptr<GDBusConnection, BusRelease> bus;
    GObjectPtr<WebKitWebContext> web_context;
    std::map<std::uint64_t, std::unique_ptr<MenuEntryState>> menu_entries;
    std::map<std::uint64_t, GObjectPtr<DbusmenuMenuitem>> menus;
    std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows;
    std::map<std::string, std::unique_ptr<TrayState>, std::less<>> trays;
    SignalConnection compositing_changed;  // on the default screen
  };

  // windows.cpp
  WindowEntry* find_window(std::string_view label);
  void apply_policy(WindowEntry& entry);
  void connect_window_signals(WindowEntry& entry);
  void on_window_destroyed(WindowEntry* entry);
  // Tells the window's handler when its focus differs from what it was last told.
  void report_focus(const std::string& label);
  void report_focus_loss_when_settled(const std::string& label);
  // Tells every window that the screen started or stopped compositing.
  void on_compositing_changed();
  // monitors.cpp
  // The scale of the monitor holding `position`, else the window's.
  double scale_at(PhysicalPosition position, GtkWidget* window);
  // menus.cpp
  void on_menu_activated(const std::string& id);
  // tray.cpp
  TrayState* find_tray(std::string_view id);
  void click(const std::string& tray_id, int x, int y, MouseButton button);
  // asset_scheme.cpp
  void register_asset_scheme();
  void serve_asset(WebKitURISchemeRequest* request);
  // Whether `uri` names an HTML page that the asset table holds (a path it lacks is answered 404).
  bool serves_asset_page(std::string_view uri);
  // page_bridge.cpp
  void on_page_message(WindowEntry& entry, WebKitJavascriptResult* result);
  Reply make_page_reply(const WindowEntry& entry, std::uint64_t call);
  void reply_to(const std::string& label, std::uint64_t page, std::uint64_t call,
                std::expected<std::string, std::string> answer);

  detail::Core* core_ = nullptr;
  GMainLoopPtr loop_;
  std::atomic<bool> quit_requested_{false};
  std::atomic<bool> wake_pending_{false};
  bool released_ = false;
  bool started_ = false;
  ActivationPolicy policy_ = ActivationPolicy::kRegular;
  std::unique_ptr<Resources> resources_ = std::make_unique<Resources>();
};

// asset_scheme.cpp: whether `uri` is a page of the asset scheme.
bool is_asset_uri(std::string_view uri);
// The policy that keeps a view on the asset scheme and opens no window.
gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data);

// page_bridge.cpp: the WebKit message handler's name, which the page API script posts to.
extern const char* const kMessageHandler;

}  // namespace vornix_shell::gtk
