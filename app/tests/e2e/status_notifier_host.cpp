/*
 * Acts as a StatusNotifierWatcher on a given bus address, claims the watcher's well-known name and
 * records the most recent item that registers, then lets test code query and drive that item over
 * D-Bus. The constructor connects, exports the watcher object, claims the name and starts a thread
 * running a private main loop, where on_method and on_get serve incoming calls. Those handlers
 * store the item under mutex_ and notify changed_, so wait_for_item can block until one arrives.
 * The query methods copy the item's bus name or path under the lock and make blocking calls
 * through call, giving empty results when no item is known or a call fails.
 */
#include "status_notifier_host.hpp"

#include <stdexcept>

namespace vornix_test {
namespace {

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Applies only to calls made to the item; the RequestName call in the constructor passes -1, the
// connection's default timeout.
constexpr std::chrono::milliseconds kCallTimeout{5000};

// Uses the length GVariant reports instead of scanning for a terminator; the value must be
// string-like or g_variant_get_string rejects it.
std::string text_of(GVariant* value) {
  gsize length = 0;
  const char* text = g_variant_get_string(value, &length);
  return std::string(text, length);
}

}  // namespace

StatusNotifierHost::StatusNotifierHost(const std::string& address) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // Registered-object callbacks run in the thread-default context current at registration, so
  // pushing context_ here sends on_method and on_get to the loop thread.
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection_ == nullptr) {
    const std::string message = error->message;
    g_error_free(error);
    // Pops before throwing so the calling thread's context stack stays balanced.
    g_main_context_pop_thread_default(context_);
    throw std::runtime_error("cannot connect to the session bus: " + message);
  }
  node_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  // set_property is null, so property writes are not served.
  static const GDBusInterfaceVTable vtable = {
      &StatusNotifierHost::on_method, &StatusNotifierHost::on_get, nullptr, {}};
  // interfaces[0] is the only interface kWatcherXml declares.
  registration_ = g_dbus_connection_register_object(
      connection_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable, this, nullptr, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_main_context_pop_thread_default(context_);
  if (owned == nullptr) {
    const std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot own the watcher's name: " + message);
  }
  // A reply of 1 means this connection became the primary owner; with queueing disabled, any other
  // value means another connection holds the name.
  guint32 reply = 0;
  g_variant_get(owned, "(u)", &reply);
  g_variant_unref(owned);
  if (reply != 1) throw std::runtime_error("the watcher's name is taken");
  // The loop thread pushes the same context so anything it dispatches is attached to context_.
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

StatusNotifierHost::~StatusNotifierHost() {
  g_main_loop_quit(loop_);
  // The loop may not have started yet; a wake-up makes it see the quit.
  g_main_context_wakeup(context_);
  // Joining before unregistering and closing ensures no handler is running while the node and
  // connection are torn down.
  if (thread_.joinable()) thread_.join();
  // Zero means registration failed and there is nothing to unregister.
  if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
  if (node_ != nullptr) g_dbus_node_info_unref(node_);
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// Every method, including RegisterStatusNotifierHost, gets an empty reply; only item registration
// changes state, and each one replaces the previous item.
void StatusNotifierHost::on_method(GDBusConnection* connection, const char* sender,
                                   const char* /*path*/, const char* /*interface*/,
                                   const char* method, GVariant* parameters,
                                   GDBusMethodInvocation* invocation, gpointer self) {
  auto* host = static_cast<StatusNotifierHost*>(self);
  const std::string name = method;
  if (name == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // An item names either its bus name (object at the usual path) or its object path (on the
    // caller's connection).
    std::pair<std::string, std::string> item =
        service[0] == '/' ? std::pair<std::string, std::string>{sender, service}
                          : std::pair<std::string, std::string>{service, "/StatusNotifierItem"};
    {
      std::lock_guard hold(host->mutex_);
      host->item_ = item;
    }
    // Notifies after the lock is released so a woken waiter can take it at once.
    host->changed_.notify_all();
    // The signal carries the bus name and path joined together, e.g. ":1.42/StatusNotifierItem",
    // and has no destination, so it is broadcast.
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (item.first + item.second).c_str()),
                                  nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Any property other than the two named ones is answered with the item list, which holds at most
// one entry.
GVariant* StatusNotifierHost::on_get(GDBusConnection* /*connection*/, const char* /*sender*/,
                                     const char* /*path*/, const char* /*interface*/,
                                     const char* property, GError** /*error*/, gpointer self) {
  auto* host = static_cast<StatusNotifierHost*>(self);
  const std::string name = property;
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  // The lock is held until return, so the list reflects one consistent item_.
  std::lock_guard hold(host->mutex_);
  if (host->item_) {
    g_variant_builder_add(&items, "s", (host->item_->first + host->item_->second).c_str());
  }
  return g_variant_builder_end(&items);
}

std::optional<std::pair<std::string, std::string>> StatusNotifierHost::wait_for_item(
    std::chrono::milliseconds limit) {
  std::unique_lock hold(mutex_);
  // Returns at once if an item is already known; after the limit it returns whatever item_ holds,
  // possibly nothing, as a copy.
  changed_.wait_for(hold, limit, [this] { return item_.has_value(); });
  return item_;
}

// Only clears local state, so the next wait_for_item waits for a fresh registration; no signal is
// emitted.
void StatusNotifierHost::forget_item() {
  std::lock_guard hold(mutex_);
  item_.reset();
}

// Consumes parameters in every case and returns a reply the caller must unref, or nullptr on
// failure with the error discarded.
GVariant* StatusNotifierHost::call(const std::string& path, const char* interface,
                                   const char* method, GVariant* parameters,
                                   const GVariantType* reply) {
  std::string bus;
  {
    std::lock_guard hold(mutex_);
    if (!item_) {
      // Sinking and releasing the floating parameters here matches the ownership
      // g_dbus_connection_call_sync would otherwise take.
      if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
      return nullptr;
    }
    // The bus name is copied out so the lock is not held across the blocking call.
    bus = item_->first;
  }
  GError* error = nullptr;
  GVariant* result = g_dbus_connection_call_sync(
      connection_, bus.c_str(), path.c_str(), interface, method, parameters, reply,
      G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kCallTimeout.count()), nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return result;
}

// Asks the item's Properties interface and unwraps the (v) reply; the caller owns the returned
// value.
GVariant* StatusNotifierHost::get_property(const char* name) {
  std::string path;
  {
    std::lock_guard hold(mutex_);
    if (!item_) return nullptr;
    path = item_->second;
  }
  GVariant* reply =
      call(path, "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"));
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::optional<std::string> StatusNotifierHost::string_property(const char* name) {
  GVariant* value = get_property(name);
  if (value == nullptr) return std::nullopt;
  std::optional<std::string> text;
  // Object paths are accepted too, since the Menu property is one.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = text_of(value);
  }
  g_variant_unref(value);
  return text;
}

std::optional<std::string> StatusNotifierHost::tooltip_title() {
  GVariant* value = get_property("ToolTip");
  if (value == nullptr) return std::nullopt;
  std::optional<std::string> title;
  // The tuple is icon name, pixmaps, title and description; child 2 is the title.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    GVariant* field = g_variant_get_child_value(value, 2);
    title = text_of(field);
    g_variant_unref(field);
  }
  g_variant_unref(value);
  return title;
}

// Picks the pixmap with the largest area; for 16x16 (256) and 32x32 (1024) the 32x32 wins, ties
// keep the earlier entry, and an empty array gives nullopt.
std::optional<StatusNotifierHost::Pixmap> StatusNotifierHost::icon_pixmap() {
  GVariant* value = get_property("IconPixmap");
  if (value == nullptr) return std::nullopt;
  std::optional<Pixmap> best;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("a(iiay)"))) {
    const gsize count = g_variant_n_children(value);
    for (gsize k = 0; k < count; ++k) {
      GVariant* entry = g_variant_get_child_value(value, k);
      Pixmap pixmap;
      GVariant* data = nullptr;
      g_variant_get(entry, "(ii@ay)", &pixmap.width, &pixmap.height, &data);
      gsize size = 0;
      const auto* bytes =
          static_cast<const std::uint8_t*>(g_variant_get_fixed_array(data, &size, 1));
      // Copies the pixel bytes so the Pixmap outlives the GVariant.
      pixmap.bytes.assign(bytes, bytes + size);
      g_variant_unref(data);
      g_variant_unref(entry);
      if (!best || pixmap.width * pixmap.height > best->width * best->height) best = pixmap;
    }
  }
  g_variant_unref(value);
  return best;
}

// Requests the layout from parent 0 with depth 1 and an empty property-name list, then reads only
// the root's direct children.
std::vector<MenuEntry> StatusNotifierHost::menu() {
  std::vector<MenuEntry> entries;
  const auto path = string_property("Menu");
  if (!path) return entries;
  const char* names[] = {nullptr};
  GVariant* reply = call(*path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, 1, names), G_VARIANT_TYPE("(u(ia{sv}av))"));
  if (reply == nullptr) return entries;
  // The reply is (revision, layout); layout child 2 is the array of children, each boxed in a
  // variant.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  const gsize count = g_variant_n_children(children);
  for (gsize k = 0; k < count; ++k) {
    GVariant* boxed = g_variant_get_child_value(children, k);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* properties = nullptr;
    // Passing nullptr for the av slot skips each child's own children.
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
    GVariantDict dict;
    g_variant_dict_init(&dict, properties);
    const char* text = nullptr;
    // "&s" borrows from the dict, so the text is copied into the entry before the dict is cleared;
    // missing keys leave MenuEntry's defaults.
    if (g_variant_dict_lookup(&dict, "label", "&s", &text)) entry.label = text;
    if (g_variant_dict_lookup(&dict, "type", "&s", &text)) entry.type = text;
    gboolean flag = TRUE;
    if (g_variant_dict_lookup(&dict, "enabled", "b", &flag)) entry.enabled = flag;
    if (g_variant_dict_lookup(&dict, "visible", "b", &flag)) entry.visible = flag;
    g_variant_dict_clear(&dict);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
    entries.push_back(entry);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

// Sends a "clicked" event with an int32 0 payload and timestamp 0; any reply type is accepted, and
// true means only that the call succeeded.
bool StatusNotifierHost::click_menu(std::int32_t id) {
  const auto path = string_property("Menu");
  if (!path) return false;
  GVariant* reply =
      call(*path, "com.canonical.dbusmenu", "Event",
           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

// Calls Activate on the item's object path with the given coordinates; false means no item is
// known or the call failed.
bool StatusNotifierHost::activate(std::int32_t x, std::int32_t y) {
  std::string path;
  {
    std::lock_guard hold(mutex_);
    if (!item_) return false;
    path = item_->second;
  }
  GVariant* reply =
      call(path, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", x, y), nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace vornix_test
