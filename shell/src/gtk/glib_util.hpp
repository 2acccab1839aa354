#pragma once

// Small RAII and threading helpers around GLib for the gtk backend.

#include <glib-object.h>
#include <glib.h>

#include <functional>
#include <memory>
#include <string>

namespace vornix_shell::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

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
