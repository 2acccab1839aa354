#pragma once

// A status-bar icon for Linux desktops: a StatusNotifierItem on the session bus, registered with
// the StatusNotifierWatcher (and again whenever a watcher appears), with its menu exported
// through libdbusmenu. Main thread only.
//
// The host calls Activate(x, y) on a primary click and shows the exported menu itself on a
// secondary click (unless the item says it is only a menu, which makes hosts open the menu on
// the primary click as well). The protocol tells nothing about where the icon is.

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "glib_util.hpp"
#include "vornix/shell/types.hpp"

typedef struct _DbusmenuMenuitem DbusmenuMenuitem;
typedef struct _DbusmenuServer DbusmenuServer;

namespace vornix_shell::gtk {

class StatusNotifierItem {
 public:
  struct Callbacks {
    std::function<void(int x, int y)> activate;
    std::function<void(int x, int y)> secondary_activate;
    std::function<void(int x, int y)> context_menu;
  };

  // `bus`: the session bus (none: the icon is kept but shown nowhere). `menu_root`: the root of
  // a dbusmenu tree, or null.
  StatusNotifierItem(GDBusConnection* bus, std::string id, std::string title, bool item_is_menu,
                     DbusmenuMenuitem* menu_root, Callbacks callbacks);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // A template image is drawn white: only its alpha counts.
  void set_icon(std::optional<Image> icon, bool as_template);
  void set_tooltip(std::optional<std::string> tooltip);

  const std::string& bus_name() const { return bus_name_; }
  static constexpr const char* kObjectPath = "/StatusNotifierItem";

 private:
  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer self);
  void register_with_watcher();
  void emit_signal(const char* name, GVariant* parameters);
  GVariant* pixmap_variant() const;

  GObjectPtr<GDBusConnection> bus_;
  std::string id_;
  std::string title_;
  bool item_is_menu_;
  Callbacks callbacks_;
  std::string bus_name_;
  std::string menu_path_;
  std::optional<Image> icon_;  // as sent: template images already whitened
  std::optional<std::string> tooltip_;
  unsigned registration_ = 0;
  unsigned owner_ = 0;
  unsigned watch_ = 0;
  bool name_acquired_ = false;
  bool watcher_present_ = false;
  GObjectPtr<DbusmenuServer> menu_server_;
  std::shared_ptr<bool> alive_;
};

}  // namespace vornix_shell::gtk
