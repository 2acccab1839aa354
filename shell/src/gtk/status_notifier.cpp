/*
 * Exports one status-bar icon as an org.kde.StatusNotifierItem object on a D-Bus connection and
 * announces it to the StatusNotifierWatcher. The constructor registers the object, then asks for a
 * per-process, per-item bus name and watches for the watcher's name. Both name callbacks run
 * register_with_watcher, which calls the watcher only once the name is owned and the watcher is
 * present, so the two events may arrive in either order. Hosts read properties on demand through
 * on_get_property, which uses the stored id, title, icon and tooltip; set_icon and set_tooltip
 * only store the new value and emit a change signal. Host method calls are answered at once and
 * then passed to the Callbacks.
 */
#include "status_notifier.hpp"

#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "glib_util.hpp"

namespace vornix_shell::gtk {

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// The watcher's bus name is also its interface name in the RegisterStatusNotifierItem call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus dispatches only the properties and methods declared here, so anything added to
// on_get_property or on_method_call also needs an entry in this XML.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewMenu"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

GDBusNodeInfo* introspection() {
  // Parsed once on first use and kept for the life of the process; the parse error is ignored, and
  // the constructor's interfaces[0] relies on this XML holding exactly one interface.
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// Process-wide counter that gives each item a distinct serial; it is atomic, so two items never
// share a serial even if they are built on different threads.
std::atomic<unsigned> next_item{0};

// Each call builds a new floating value, so it can go straight into a property reply or a tuple
// without the caller unreffing it.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// Takes its own reference on bus, so the caller may drop theirs. Without a bus only the names are
// computed and nothing is exported; emit_signal then discards every signal.
StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, std::string id, std::string title,
                                       bool item_is_menu, DbusmenuMenuitem* menu_root,
                                       Callbacks callbacks)
    : bus_(bus != nullptr ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr),
      id_(std::move(id)),
      title_(std::move(title)),
      item_is_menu_(item_is_menu),
      callbacks_(std::move(callbacks)),
      alive_(std::make_shared<bool>(true)) {
  // fetch_add returns the old value, so the first item gets serial 1 and the second gets 2.
  const unsigned serial = next_item.fetch_add(1) + 1;
  // Example: pid 4242 and serial 3 give org.kde.StatusNotifierItem-4242-3, which is unique per
  // process and item and is the address given to the watcher.
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(serial);
  // The Menu property must be an object path even when there is no menu, so a fixed path is
  // reported when menu_root is null; with a root, serial 3 exports the tree at /MenuBar/3.
  menu_path_ = menu_root != nullptr ? "/MenuBar/" + std::to_string(serial) : "/NO_DBUSMENU";
  if (!bus_) return;

  if (menu_root != nullptr) {
    // menu_server_ owns the dbusmenu server, so the tree stays exported at menu_path_ for as long
    // as the item lives.
    menu_server_.reset(dbusmenu_server_new(menu_path_.c_str()));
    dbusmenu_server_set_root(menu_server_.get(), menu_root);
  }

  // Static because GDBus keeps this pointer for as long as the object is registered; there is no
  // set_property handler because every property is read-only.
  static const GDBusInterfaceVTable vtable = {&StatusNotifierItem::on_method_call,
                                              &StatusNotifierItem::on_get_property, nullptr, {}};
  GError* error = nullptr;
  // The object is registered before the name is requested, so it can already answer when the
  // watcher queries it. `this` is the user data for every call, which is why the destructor
  // unregisters it.
  registration_ = g_dbus_connection_register_object(
      bus_.get(), kObjectPath, introspection()->interfaces[0], &vtable, this, nullptr, &error);
  // On failure no name is owned or watched and registration_ stays 0, which turns emit_signal into
  // a no-op.
  if (registration_ == 0) {
    std::fprintf(stderr, "status-bar icon: %s\n", take_message(error).c_str());
    return;
  }

  // Owning the name is asynchronous; the acquired callback sets name_acquired_ and then tries to
  // register.
  owner_ = g_bus_own_name_on_connection(
      bus_.get(), bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<StatusNotifierItem*>(data);
        self->name_acquired_ = true;
        self->register_with_watcher();
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        // Once the name is lost, registration waits until the name is acquired again.
        static_cast<StatusNotifierItem*>(data)->name_acquired_ = false;
      },
      this, nullptr);

  // A watcher that starts (or restarts) later gets the item again.
  watch_ = g_bus_watch_name_on_connection(
      bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<StatusNotifierItem*>(data);
        // GDBus also calls this at the start when the watcher is already running, so an existing
        // watcher is covered as well.
        self->watcher_present_ = true;
        self->register_with_watcher();
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        static_cast<StatusNotifierItem*>(data)->watcher_present_ = false;
      },
      this, nullptr);
}

// Clears the alive flag first, so a watcher reply still in flight only frees its error. Each id
// that is still 0 marks a step that never happened and is skipped.
StatusNotifierItem::~StatusNotifierItem() {
  *alive_ = false;
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (owner_ != 0) g_bus_unown_name(owner_);
  if (registration_ != 0) g_dbus_connection_unregister_object(bus_.get(), registration_);
}

void StatusNotifierItem::register_with_watcher() {
  // This guard holds the call back until the second of the two events has arrived; a watcher
  // restart sets watcher_present_ again and repeats the call.
  if (!name_acquired_ || !watcher_present_) return;
  // A heap copy of the shared flag travels with the async call and keeps the bool alive after the
  // item is destroyed; the callback takes it back into a unique_ptr, which frees it.
  auto* alive = new std::shared_ptr<bool>(alive_);
  // 5000 ms timeout; the reply carries nothing the item needs, so it is simply released.
  g_dbus_connection_call(
      bus_.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<bool>> alive(static_cast<std::shared_ptr<bool>*>(data));
        GError* error = nullptr;
        GVariant* reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply != nullptr) {
          g_variant_unref(reply);
        } else if (**alive) {
          std::fprintf(stderr, "status-bar icon: the watcher refused it: %s\n",
                       take_message(error).c_str());
        } else {
          g_error_free(error);
        }
      },
      alive);
}

void StatusNotifierItem::emit_signal(const char* name, GVariant* parameters) {
  // parameters may be floating, as GDBus accepts; when nothing is exported it is sunk and released
  // here so that it does not leak.
  if (!bus_ || registration_ == 0) {
    if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
    return;
  }
  // A null destination broadcasts the signal to every listener on the bus.
  g_dbus_connection_emit_signal(bus_.get(), nullptr, kObjectPath, kItemInterface, name, parameters,
                                nullptr);
}

// The NewIcon signal carries no data: hosts respond by reading IconPixmap, which pixmap_variant
// builds from icon_.
void StatusNotifierItem::set_icon(std::optional<Image> icon, bool as_template) {
  if (icon && as_template) {
    // Linux panels have no template images; the usual panels are dark, so the mask goes white.
    for (std::size_t i = 0; i + 3 < icon->rgba.size(); i += 4) {
      icon->rgba[i] = icon->rgba[i + 1] = icon->rgba[i + 2] = 255;
    }
  }
  icon_ = std::move(icon);
  emit_signal("NewIcon", nullptr);
}

void StatusNotifierItem::set_tooltip(std::optional<std::string> tooltip) {
  // Hosts read the new text back through the ToolTip property after NewToolTip.
  tooltip_ = std::move(tooltip);
  emit_signal("NewToolTip", nullptr);
}

// The protocol's pixels: ARGB32 in network byte order.
GVariant* StatusNotifierItem::pixmap_variant() const {
  // No icon, or a zero width or height, gives an empty array, so hosts see no image rather than a
  // zero-size one.
  if (!icon_ || icon_->width == 0 || icon_->height == 0) return empty_pixmaps();
  const Image& image = *icon_;
  // Widening to size_t before the multiplication keeps width * height from wrapping in a narrower
  // type.
  const std::size_t count = std::size_t{image.width} * image.height;
  auto* argb = static_cast<guint8*>(g_malloc(count * 4));
  for (std::size_t i = 0; i < count; ++i) {
    // Reorders RGBA to ARGB byte by byte, so the result is big-endian on any host: RGBA
    // (10,20,30,255) becomes 255,10,20,30.
    argb[i * 4 + 0] = image.rgba[i * 4 + 3];
    argb[i * 4 + 1] = image.rgba[i * 4 + 0];
    argb[i * 4 + 2] = image.rgba[i * 4 + 1];
    argb[i * 4 + 3] = image.rgba[i * 4 + 2];
  }
  // The variant takes over argb and releases it with g_free when the variant is finalized.
  GVariant* bytes = g_variant_new_from_data(G_VARIANT_TYPE("ay"), argb, count * 4, TRUE, g_free, argb);
  // @ay embeds the prepared byte array as it is; width and height go out as signed 32-bit values,
  // as the (iiay) type requires.
  GVariant* entry = g_variant_new("(ii@ay)", static_cast<gint32>(image.width),
                                  static_cast<gint32>(image.height), bytes);
  // A one-entry array: hosts may choose among several sizes, but this item offers only one.
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &entry, 1);
}

GVariant* StatusNotifierItem::on_get_property(GDBusConnection*, const gchar*, const gchar*,
                                              const gchar*, const gchar* property, GError** error,
                                              gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  const std::string name(property);
  // Category and Status are fixed, so the item never asks for attention or to be hidden.
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(self->id_.c_str());
  if (name == "Title") return g_variant_new_string(self->title_.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  // 0: no window is tied to the item.
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
      name == "AttentionIconName" || name == "AttentionMovieName") {
    // Every icon name is empty, so hosts fall back to the pixmaps; this item only sends images as
    // pixel data.
    return g_variant_new_string("");
  }
  if (name == "IconPixmap") return self->pixmap_variant();
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
  if (name == "ToolTip") {
    // The tuple is (icon name, pixmaps, title, description); only the title slot carries text, and
    // an unset tooltip sends an empty title.
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(),
                         self->tooltip_.value_or("").c_str(), "");
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(self->item_is_menu_);
  if (name == "Menu") return g_variant_new_object_path(self->menu_path_.c_str());
  // Returning null with the error set makes GDBus send that error as the reply.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// Scroll and ProvideXdgActivationToken get an empty reply and have no further effect.
void StatusNotifierItem::on_method_call(GDBusConnection*, const gchar*, const gchar*,
                                        const gchar*, const gchar* method, GVariant* parameters,
                                        GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  const std::string name(method);
  std::function<void(int, int)>* handler = nullptr;
  if (name == "Activate") handler = &self->callbacks_.activate;
  if (name == "SecondaryActivate") handler = &self->callbacks_.secondary_activate;
  if (name == "ContextMenu") handler = &self->callbacks_.context_menu;
  gint32 x = 0;
  gint32 y = 0;
  // Only the three pointer methods carry (ii); Scroll's (is) parameters are never unpacked with
  // this format.
  if (handler != nullptr) g_variant_get(parameters, "(ii)", &x, &y);
  // Answer first: the handler may take a while and the host waits for nothing.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // An unset std::function is skipped, so a missing callback still leaves the call answered.
  if (handler != nullptr && *handler) (*handler)(x, y);
}

}  // namespace vornix_shell::gtk
