/*
 * A second D-Bus client for tests, with its own GMainContext and thread, so its callbacks run
 * apart from the code under test. The constructor connects on that thread and blocks until the
 * connection exists or has failed. Jobs that must run on the peer's thread go through run(), which
 * queues them on the context and waits. Signal and method callbacks record into maps guarded by
 * mutex_ and wake changed_, on which the wait_ methods block with a deadline. The destructor
 * withdraws the watcher, quits the loop and joins before it closes the connection.
 */
#pragma once

// The other side of the session bus for tests: a connection of its own, served by a thread of its
// own, that can play the desktop's StatusNotifierWatcher (and stop playing it, as a restarting
// panel does), call any service synchronously and count the signals a sender emits.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vornix_test {

class BusPeer {
 public:
  // The thread makes context_ its thread default before connecting, so the connection's callbacks
  // are dispatched on this loop. `ready` lives on the constructor's stack, which is why the
  // constructor waits on its future before returning. A failed connection is rethrown here as
  // std::runtime_error.
  explicit BusPeer(const std::string& address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<void> ready;
    thread_ = std::thread([this, address, &ready] {
      g_main_context_push_thread_default(context_);
      GError* error = nullptr;
      bus_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      if (bus_ == nullptr) {
        ready.set_exception(std::make_exception_ptr(std::runtime_error(error->message)));
        g_error_free(error);
        g_main_context_pop_thread_default(context_);
        return;
      }
      // All-null filters subscribe to every signal the connection receives. Counts are keyed
      // "sender member", with a null sender turned into an empty string; a signal "NewIcon" from
      // ":1.5" counts under ":1.5 NewIcon".
      g_dbus_connection_signal_subscribe(
          bus_, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
             const gchar* member, GVariant*, gpointer data) {
            auto* self = static_cast<BusPeer*>(data);
            std::lock_guard lock(self->mutex_);
            ++self->signals_[std::string(sender ? sender : "") + " " + member];
            self->changed_.notify_all();
          },
          this, nullptr);
      // Set only after the subscription, so signals sent once the constructor has returned are
      // already counted.
      ready.set_value();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    ready.get_future().get();
  }

  // The watcher is withdrawn through run() while the loop still runs, because run() waits for the
  // loop to execute the job. The connection is closed only after join, so no callback can still be
  // using it.
  ~BusPeer() {
    run([this] { stop_watcher_here(); });
    g_main_loop_quit(loop_);
    thread_.join();
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // ---- The watcher ---------------------------------------------------------------------------
  void start_watcher() {
    // The vtable is static so that it outlives the registration. Its method handler records
    // RegisterStatusNotifierItem callers with their unique sender name and returns an empty reply
    // to every method. The getter reports a registered host, protocol version 0, and an empty
    // string array for any other property. RequestName with flags 0 then claims the well-known
    // name; its reply is dropped, so a failure to own the name goes unreported.
    run([this] {
      static const char* xml = R"XML(<node>
        <interface name="org.kde.StatusNotifierWatcher">
          <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
          <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
          <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
          <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
          <property name="ProtocolVersion" type="i" access="read"/>
          <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
        </interface></node>)XML";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
             const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
             gpointer data) {
            auto* self = static_cast<BusPeer*>(data);
            if (std::string(method) == "RegisterStatusNotifierItem") {
              const gchar* service = nullptr;
              g_variant_get(parameters, "(&s)", &service);
              std::lock_guard lock(self->mutex_);
              self->registered_.push_back({sender, service});
              self->changed_.notify_all();
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
          },
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
             GError**, gpointer) -> GVariant* {
            const std::string name(property);
            if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
            if (name == "ProtocolVersion") return g_variant_new_int32(0);
            return g_variant_new_strv(nullptr, 0);
          },
          nullptr,
          {}};
      // A nonzero id marks the watcher as present for stop_watcher_here.
      registration_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher",
                                                        info->interfaces[0], &vtable, this,
                                                        nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
    });
  }

  // The watcher leaves the bus, as when the panel restarts.
  void stop_watcher() {
    run([this] { stop_watcher_here(); });
  }

  struct Registration {
    std::string sender;
    std::string service;
  };

  // Returns a copy taken under the lock, so callers can read it while the peer thread keeps
  // appending.
  std::vector<Registration> registrations() {
    std::lock_guard lock(mutex_);
    return registered_;
  }

  // Returns false if fewer than `count` registrations arrived within `limit`. Registrations
  // accumulate and are never cleared, so pass the total expected so far, not the number of new
  // ones.
  bool wait_registrations(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return registered_.size() >= count; });
  }

  // ---- Client --------------------------------------------------------------------------------
  // A synchronous call; throws with the bus's error. The result is owned by the caller.
  GVariant* call(const std::string& destination, const std::string& path,
                 const std::string& interface, const std::string& method,
                 GVariant* parameters = nullptr) {
    GError* error = nullptr;
    // Runs on the calling thread with a 5000 ms timeout, and a floating `parameters` is consumed
    // by the call.
    GVariant* reply = g_dbus_connection_call_sync(bus_, destination.c_str(), path.c_str(),
                                                  interface.c_str(), method.c_str(), parameters,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                  &error);
    if (reply == nullptr) {
      const std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error(method + ": " + message);
    }
    return reply;
  }

  // A property's value (owned by the caller).
  GVariant* property(const std::string& destination, const std::string& path,
                     const std::string& interface, const std::string& name) {
    // Properties.Get wraps the value as "(v)"; unpacking it takes a new reference to the inner
    // value, which outlives the reply.
    GVariant* reply = call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface.c_str(), name.c_str()));
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    g_variant_unref(reply);
    return boxed;
  }

  // The unique name owning `name`.
  std::string owner(const std::string& name) {
    // Throws through call() when nobody owns `name`.
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", g_variant_new("(s)", name.c_str()));
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    std::string result = text;
    g_variant_unref(reply);
    return result;
  }

  // operator[] inserts a zero entry for an unseen key, so a signal never received counts as 0.
  int signal_count(const std::string& sender, const std::string& member) {
    std::lock_guard lock(mutex_);
    return signals_[sender + " " + member];
  }

  // `count` is a total since the peer connected, as in wait_registrations.
  bool wait_signals(const std::string& sender, const std::string& member, int count,
                    std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit,
                             [&] { return signals_[sender + " " + member] >= count; });
  }

 private:
  // Runs on the peer thread. It returns early when nothing is registered, so stopping twice, or
  // destroying after stopping, does nothing the second time. The object is unregistered before
  // ReleaseName gives up the well-known name.
  void stop_watcher_here() {
    if (registration_ == 0) return;
    g_dbus_connection_unregister_object(bus_, registration_);
    registration_ = 0;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }

  // Runs `job` on the peer's thread and waits for it.
  void run(std::function<void()> job) {
    // `done` stays on this frame until the job has set it. The box is freed by the destroy notify
    // once the source is finished. If the calling thread already owns context_,
    // g_main_context_invoke_full runs the job directly.
    std::promise<void> done;
    struct Box {
      std::function<void()> job;
      std::promise<void>* done;
    };
    auto* box = new Box{std::move(job), &done};
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* box = static_cast<Box*>(data);
          box->job();
          box->done->set_value();
          return G_SOURCE_REMOVE;
        },
        box, [](gpointer data) { delete static_cast<Box*>(data); });
    done.get_future().get();
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  // 0 means no watcher object is registered.
  unsigned registration_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Registration> registered_;
  // Keyed "sender member"; counts only grow.
  std::map<std::string, int> signals_;
};

}  // namespace vornix_test
