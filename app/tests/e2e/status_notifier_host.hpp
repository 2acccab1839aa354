#pragma once

// A status-notifier watcher and host on a session bus, as a desktop panel runs them: it owns
// org.kde.StatusNotifierWatcher, takes the items that register, reads their icon, tooltip and
// menu, and sends them the clicks a panel sends (Activate, the menu's "clicked" event). The bus
// work runs on a thread of its own, so the test thread may block on the answers.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vornix_test {

struct MenuEntry {
  std::int32_t id = 0;
  std::string label;
  std::string type;  // "separator" or empty
  bool enabled = true;
  bool visible = true;
};

class StatusNotifierHost {
 public:
  // Connects to the bus at `address` and owns the watcher's name; throws when it cannot.
  explicit StatusNotifierHost(const std::string& address);
  ~StatusNotifierHost();
  StatusNotifierHost(const StatusNotifierHost&) = delete;
  StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

  // Waits until an item has registered; returns its bus name and object path.
  std::optional<std::pair<std::string, std::string>> wait_for_item(std::chrono::milliseconds limit);

  // Forgets the registered item, so that `wait_for_item` waits for the next one.
  void forget_item();

  // The item's properties, read afresh.
  std::optional<std::string> tooltip_title();
  // The largest pixmap of IconPixmap as ARGB bytes (width, height, bytes), or none.
  struct Pixmap {
    std::int32_t width = 0, height = 0;
    std::vector<std::uint8_t> bytes;
    bool operator==(const Pixmap&) const = default;
  };
  std::optional<Pixmap> icon_pixmap();
  std::optional<std::string> string_property(const char* name);

  // The top level of the item's menu, in order.
  std::vector<MenuEntry> menu();
  // Sends the menu's "clicked" event for entry `id`; true when the call went out without error.
  bool click_menu(std::int32_t id);
  // A primary click at the pointer position (x, y); true when the call returned without error.
  bool activate(std::int32_t x, std::int32_t y);

 private:
  GVariant* get_property(const char* name);
  GVariant* call(const std::string& path, const char* interface, const char* method,
                 GVariant* parameters, const GVariantType* reply);
  static void on_method(GDBusConnection* connection, const char* sender, const char* path,
                        const char* interface, const char* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get(GDBusConnection* connection, const char* sender, const char* path,
                          const char* interface, const char* property, GError** error,
                          gpointer self);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  unsigned registration_ = 0;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::pair<std::string, std::string>> item_;
};

}  // namespace vornix_test
