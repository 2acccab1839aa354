#pragma once

// Small RAII and threading helpers around GLib for the gtk backend.

#include <glib-object.h>
#include <glib.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace vornix_shell::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GMainLoopUnref {
  void operator()(GMainLoop* loop) const {
    if (loop != nullptr) g_main_loop_unref(loop);
  }
};

using GMainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopUnref>;

// A reference of our own to an object that may come floating (a widget before its container
// takes it): sunk and kept.
template <class T>
GObjectPtr<T> keep(T* object) {
  return GObjectPtr<T>(static_cast<T*>(g_object_ref_sink(object)));
}

// A signal handler, connected while this lives. Whoever holds it also holds a reference to the
// instance, declared before it, so that the instance outlives the handler.
class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, const char* signal, GCallback callback, gpointer data)
      : instance_(instance), id_(g_signal_connect(instance, signal, callback, data)) {}
  SignalConnection(SignalConnection&& other) noexcept
      : instance_(std::exchange(other.instance_, nullptr)), id_(std::exchange(other.id_, 0)) {}
  SignalConnection& operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
      disconnect();
      instance_ = std::exchange(other.instance_, nullptr);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  ~SignalConnection() { disconnect(); }

  void disconnect() {
    // A disposed instance has dropped its handlers already.
    if (id_ != 0 && g_signal_handler_is_connected(instance_, id_)) {
      g_signal_handler_disconnect(instance_, id_);
    }
    instance_ = nullptr;
    id_ = 0;
  }

 private:
  gpointer instance_ = nullptr;
  gulong id_ = 0;
};

struct GFreeDeleter {
  void operator()(gpointer memory) const { g_free(memory); }
};

using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* error) const {
    if (error != nullptr) g_error_free(error);
  }
};

using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

inline std::string take_message(GError* error) {
  GErrorPtr owned(error);
  return owned ? std::string(owned->message) : std::string("unknown error");
}

// Runs `job` from the default main context's loop at `priority` (any thread; never inline).
inline void post_idle(std::function<void()> job, int priority = G_PRIORITY_DEFAULT) {
  auto* box = new std::function<void()>(std::move(job));
  g_idle_add_full(
      priority,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace vornix_shell::gtk
