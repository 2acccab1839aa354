// The gtk backend's event loop, windows and monitors, observed through GDK and the X server of a
// private Xvfb desktop at scale 2.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "support/gtk_harness.hpp"
#include "support/printers.hpp"
#include "vornix/base/fatal.hpp"
#include "vornix/shell/app.hpp"

// After the test framework, whose names Xlib's macros (None, Bool) would otherwise replace.
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace vornix_shell {
namespace {

using vornix_test::DesktopSession;
using vornix_test::GtkHarness;

// The identifier here is the folder name that GtkPaths expects under the config home.
Context plain_context() {
  Context context;
  context.product_name = "Vornix Test";
  context.identifier = "com.example.shelltest";
  context.version = "1.0.0";
  return context;
}

// A hidden, undecorated, fixed-size window that is always on top and on every workspace, labelled
// "main". The tests create it repeatedly, and a second window with the same label is refused.
WindowAttributes popover_attributes() {
  WindowAttributes attributes;
  attributes.label = "main";
  attributes.url = "about:blank";
  attributes.title = "Vornix";
  attributes.inner_size = {360, 156};
  attributes.resizable = false;
  attributes.minimizable = false;
  attributes.maximizable = false;
  attributes.decorations = false;
  attributes.visible = false;
  attributes.always_on_top = true;
  attributes.visible_on_all_workspaces = true;
  attributes.focused = true;
  return attributes;
}

// The atoms of a window's _NET_WM_STATE, by name, as the X server holds them.
std::vector<std::string> net_wm_state(GtkWidget* window) {
  // Returns an empty list when the widget has no GdkWindow yet. GDK hands ATOM properties back as
  // GdkAtom values, so the byte length is divided by sizeof(GdkAtom) to count them.
  std::vector<std::string> names;
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk == nullptr) return names;
  GdkAtom type = GDK_NONE;
  gint format = 0;
  gint length = 0;
  guchar* data = nullptr;
  if (gdk_property_get(gdk, gdk_atom_intern_static_string("_NET_WM_STATE"),
                       gdk_atom_intern_static_string("ATOM"), 0, 256, FALSE, &type, &format,
                       &length, &data) &&
      data != nullptr) {
    const auto* atoms = reinterpret_cast<GdkAtom*>(data);
    for (gint i = 0; i < length / static_cast<gint>(sizeof(GdkAtom)); ++i) {
      gchar* name = gdk_atom_name(atoms[i]);
      names.emplace_back(name);
      g_free(name);
    }
    g_free(data);
  }
  return names;
}

// Where the window is on the screen and how large, in physical pixels.
PhysicalRect x_geometry(GtkWidget* window) {
  // GDK gives the origin and size in logical units, and both are multiplied by the window's scale.
  // For example, a 360 x 156 window at scale 2 reads back as 720 x 312.
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk == nullptr) return {};
  const int scale = gdk_window_get_scale_factor(gdk);
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  return PhysicalRect{x * scale, y * scale,
                      static_cast<std::uint32_t>(gdk_window_get_width(gdk) * scale),
                      static_cast<std::uint32_t>(gdk_window_get_height(gdk) * scale)};
}

// Returns null when no window has the label or it has no native handle. Otherwise the native
// handle is cast to the top-level GtkWidget.
GtkWidget* widget_of(const AppHandle& app, const std::string& label) {
  auto window = app.get_window(label);
  if (!window) return nullptr;
  auto native = window->native_window();
  return native ? static_cast<GtkWidget*>(*native) : nullptr;
}

// The rectangles of the window's input shape as the X server holds them, in pixels from the
// window's corner (the whole window when no shape was set).
std::vector<PhysicalRect> x_input_shape(GtkWidget* window) {
  // The X server holds the shape in unscaled pixels relative to the window's corner. The rectangle
  // list is freed with XFree, and only when it is non-null.
  std::vector<PhysicalRect> rects;
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk == nullptr) return rects;
  int count = 0;
  int ordering = 0;
  XRectangle* shape = XShapeGetRectangles(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk),
                                          ShapeInput, &count, &ordering);
  for (int i = 0; i < count; ++i) {
    rects.push_back(PhysicalRect{shape[i].x, shape[i].y, shape[i].width, shape[i].height});
  }
  if (shape != nullptr) XFree(shape);
  return rects;
}

// The window-event hook records focus changes while the driver thread creates, places, shows,
// hides and re-places the window. The final list must alternate focused and unfocused exactly
// twice.
TEST(GtkWindow, CreatedHiddenThenPlacedShownFocusedAndHidden) {
  GtkHarness harness;
  std::mutex mutex;
  std::vector<std::string> events;
  harness.builder().on_window_event([&](const Window& window, WindowEvent& event) {
    std::lock_guard lock(mutex);
    // Only focus events are kept, in arrival order. The test body reads the same vector, hence the
    // mutex.
    if (event.kind() == WindowEventKind::kFocused) {
      events.push_back(window.label() + (event.focused() ? " focused" : " unfocused"));
    }
  });
  const int code = harness.run(plain_context(), [&](GtkHarness::Driver& driver) {
    driver.on_main([](const AppHandle& app) {
      auto window = app.create_window(popover_attributes());
      ASSERT_TRUE(window.has_value()) << window.error().message;
      // A second window with a label already in use is refused.
      EXPECT_FALSE(app.create_window(popover_attributes()).has_value());
      GtkWidget* widget = widget_of(app, "main");
      ASSERT_NE(widget, nullptr);
      GtkWindow* gtk_window = GTK_WINDOW(widget);
      EXPECT_FALSE(gtk_widget_get_visible(widget));
      EXPECT_FALSE(*window->is_visible());
      EXPECT_FALSE(gtk_window_get_decorated(gtk_window));
      EXPECT_FALSE(gtk_window_get_resizable(gtk_window));
      EXPECT_STREQ(gtk_window_get_title(gtk_window), "Vornix");
      EXPECT_EQ(*window->scale_factor(), DesktopSession::kScale);
      // Accessory: no task-bar or pager entry.
      ASSERT_TRUE(app.set_activation_policy(ActivationPolicy::kAccessory));
      EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(gtk_window));
      EXPECT_TRUE(gtk_window_get_skip_pager_hint(gtk_window));
      // set_position takes physical pixels: x_geometry later reads (600, 300). The 360 x 156 inner
      // size is logical and reads back as 720 x 312 at scale 2.
      ASSERT_TRUE(window->set_position({600, 300}));
      ASSERT_TRUE(window->show());
      ASSERT_TRUE(window->set_focus());
    });
    // Mapping and activation arrive asynchronously from the X server and the window manager, so
    // they are polled rather than checked at once.
    ASSERT_TRUE(driver.wait_until([](const AppHandle& app) {
      GtkWidget* widget = widget_of(app, "main");
      return gtk_widget_get_mapped(widget) && gtk_window_is_active(GTK_WINDOW(widget));
    })) << "the window was not mapped and focused";
    driver.on_main([](const AppHandle& app) {
      GtkWidget* widget = widget_of(app, "main");
      EXPECT_TRUE(*app.get_window("main")->is_visible());
      EXPECT_EQ(x_geometry(widget), (PhysicalRect{600, 300, 720, 312}));
      int width = 0, height = 0;
      // gtk_window_get_size reports logical pixels, so it still reads the 360 x 156 inner size at
      // scale 2.
      gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
      EXPECT_EQ(width, 360);
      EXPECT_EQ(height, 156);
      const auto state = net_wm_state(widget);
      // These atoms follow from always_on_top, visible_on_all_workspaces and the accessory
      // policy's two skip hints.
      for (const char* expected : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY",
                                   "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
        EXPECT_NE(std::find(state.begin(), state.end(), expected), state.end()) << expected;
      }
      // Moving a shown window.
      ASSERT_TRUE(app.get_window("main")->set_position({1000, 64}));
    });
    EXPECT_TRUE(driver.wait_until([](const AppHandle& app) {
      const PhysicalRect where = x_geometry(widget_of(app, "main"));
      return where.x == 1000 && where.y == 64;
    })) << "the shown window did not move";
    // Focus changes are reported once they settle: each is waited for before the next change,
    // so that a slow machine does not see a quick focus and loss as none at all.
    const auto reported = [&](std::size_t count) {
      return driver.wait_until([&](const AppHandle&) {
        std::lock_guard lock(mutex);
        return events.size() >= count;
      });
    };
    EXPECT_TRUE(reported(1)) << "the focus was not reported";
    driver.on_main([](const AppHandle& app) { ASSERT_TRUE(app.get_window("main")->hide()); });
    EXPECT_TRUE(driver.wait_until([](const AppHandle& app) {
      GtkWidget* widget = widget_of(app, "main");
      return !gtk_widget_get_mapped(widget) && !gtk_window_is_active(GTK_WINDOW(widget));
    }));
    EXPECT_TRUE(reported(2)) << "the loss of focus was not reported";
    driver.on_main([](const AppHandle& app) {
      EXPECT_FALSE(*app.get_window("main")->is_visible());
      // Focusing a hidden window fails rather than showing it.
      EXPECT_FALSE(app.get_window("main")->set_focus().has_value());
      // An unknown label yields an empty result.
      EXPECT_FALSE(app.get_window("nothing"));
      // Placed again while hidden, it shows at the new place, as the card does on every click.
      auto window = app.get_window("main");
      ASSERT_TRUE(window->set_position({1824, 76}));
      ASSERT_TRUE(window->show());
      ASSERT_TRUE(window->set_focus());
    });
    EXPECT_TRUE(driver.wait_until([](const AppHandle& app) {
      GtkWidget* widget = widget_of(app, "main");
      // The re-shown window must also keep its physical size of 720 x 312, not just reach the new
      // origin.
      return gtk_widget_get_mapped(widget) && gtk_window_is_active(GTK_WINDOW(widget)) &&
             x_geometry(widget) == PhysicalRect{1824, 76, 720, 312};
    })) << "the window did not show focused at its new place";
    EXPECT_TRUE(reported(3)) << "the second focus was not reported";
    driver.on_main([](const AppHandle& app) { ASSERT_TRUE(app.get_window("main")->hide()); });
    EXPECT_TRUE(driver.wait_until([](const AppHandle& app) {
      // After the second hide, only the loss of activity is polled.
      return !gtk_window_is_active(GTK_WINDOW(widget_of(app, "main")));
    }));
    EXPECT_TRUE(reported(4)) << "the second loss of focus was not reported";
    // driver.exit(7) ends the run, and run returns that code.
    driver.exit(7);
  });
  EXPECT_EQ(code, 7);
  std::lock_guard lock(mutex);
  // Exactly four events: the hide and show cycles must produce no duplicates and no extra focus
  // reports.
  EXPECT_EQ(events, (std::vector<std::string>{"main focused", "main unfocused", "main focused",
                                              "main unfocused"}));
}

// The input region reaches the X server as the window's input shape, in pixels at every scale;
// where presses then go is the program's card test's to see (app/tests/card_window_test.cpp).
TEST(GtkWindow, InputRegionBecomesTheInputShapeAtEveryScale) {
  // Sets a logical input region inside a 440 x 236 window and reads the X input shape while GDK's
  // window scale goes 2, 1, 2. The region is then cleared.
  GtkHarness harness;
  harness.run(plain_context(), [&](GtkHarness::Driver& driver) {
    driver.on_main([](const AppHandle& app) {
      WindowAttributes attributes = popover_attributes();
      attributes.inner_size = {440, 236};
      auto window = app.create_window(attributes);
      ASSERT_TRUE(window);
      // The region is given in logical pixels. At scale 2 it becomes {80, 48, 720, 312}, and at
      // scale 1 it becomes {40, 24, 360, 156}.
      ASSERT_TRUE(window->set_input_region(LogicalRect{40, 24, 360, 156}));
      ASSERT_TRUE(window->set_position({200, 200}));
      ASSERT_TRUE(window->show());
    });
    ASSERT_TRUE(driver.wait_until(
        [](const AppHandle& app) { return gtk_widget_get_mapped(widget_of(app, "main")); }));
    // [window scale, the input shape in pixels]
    const std::vector<std::pair<int, PhysicalRect>> scales = {
        {DesktopSession::kScale, {80, 48, 720, 312}}, {1, {40, 24, 360, 156}},
        {DesktopSession::kScale, {80, 48, 720, 312}}};
    // Going back to the original scale after 1 checks that the shape is rebuilt on every scale
    // change, not just on the first.
    for (const auto& [scale, shape] : scales) {
      driver.on_main([scale](const AppHandle&) {
        // This changes the scale of the display's windows from the main thread. The widget's scale
        // factor is then polled until it reports the new value.
        gdk_x11_display_set_window_scale(gdk_display_get_default(), scale);
      });
      EXPECT_TRUE(driver.wait_until([scale](const AppHandle& app) {
        return gtk_widget_get_scale_factor(widget_of(app, "main")) == scale;
      })) << "scale " << scale;
      EXPECT_EQ(driver.on_main([](const AppHandle& app) {
        return x_input_shape(widget_of(app, "main"));
      }),
                std::vector<PhysicalRect>{shape})
          << "scale " << scale;
    }
    const auto whole = driver.on_main([](const AppHandle& app) {
      EXPECT_TRUE(app.get_window("main")->set_input_region(std::nullopt));
      return x_input_shape(widget_of(app, "main"));
    });
    // Clearing the region restores the whole window. The last loop entry left the scale at kScale,
    // so 440 x 236 logical becomes 880 x 472.
    EXPECT_EQ(whole, (std::vector<PhysicalRect>{{0, 0, 880, 472}}));
  });
}

// A GDK_DELETE event stands in for the window manager's close button. The hook prevents the close
// of "main" and lets the close of "other" through to destruction.
TEST(GtkWindow, CloseRequestsCanBePreventedOrLetThrough) {
  GtkHarness harness;
  std::vector<std::string> seen;
  harness.builder().on_window_event([&](const Window& window, WindowEvent& event) {
    if (event.kind() == WindowEventKind::kCloseRequested) {
      seen.push_back("close " + window.label());
      if (window.label() == "main") event.prevent_close();
    }
    if (event.kind() == WindowEventKind::kDestroyed) seen.push_back("destroyed " + window.label());
  });
  harness.run(plain_context(), [&](GtkHarness::Driver& driver) {
    driver.on_main([](const AppHandle& app) {
      WindowAttributes other = popover_attributes();
      other.label = "other";
      ASSERT_TRUE(app.create_window(popover_attributes()));
      ASSERT_TRUE(app.create_window(other));
      // What the window manager's close button does.
      for (const char* label : {"main", "other"}) {
        GtkWidget* widget = widget_of(app, label);
        // Realizing gives the widget a GdkWindow for the event to target without showing it.
        gtk_widget_realize(widget);
        GdkEvent* event = gdk_event_new(GDK_DELETE);
        // gdk_event_free drops the event's reference on its window, so one is taken here to
        // balance it.
        event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
        // gtk_main_do_event delivers the event synchronously, so both outcomes can be checked
        // right after the loop.
        gtk_main_do_event(event);
        gdk_event_free(event);
      }
      EXPECT_TRUE(app.get_window("main"));
      EXPECT_FALSE(app.get_window("other"));
    });
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"close main", "close other", "destroyed other"}));
}

// The web view outlives its window's destroy handlers (the container disposes it afterwards, and
// anyone may hold a reference): by then none of the backend's handlers may still point at the
// window's entry, which is gone.
TEST(GtkWindow, ViewHandlersGoWithTheWindow) {
  // The test connects its own destroy handler to the web view and checks, when it runs, that none
  // of the backend's handlers on the view are left.
  GtkHarness harness;
  struct Seen {
    bool destroyed = false;
    guint load_handlers = 0;
    guint policy_handlers = 0;
  } seen;
  harness.run(plain_context(), [&](GtkHarness::Driver& driver) {
    driver.on_main([&](const AppHandle& app) {
      ASSERT_TRUE(app.create_window(popover_attributes()));
      // The window's single child is the web view.
      GtkWidget* view = gtk_bin_get_child(GTK_BIN(widget_of(app, "main")));
      ASSERT_TRUE(WEBKIT_IS_WEB_VIEW(view));
      // Runs when the view is destroyed, after the window's own destroy handlers.
      g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                         auto* seen = static_cast<Seen*>(data);
                         seen->destroyed = true;
                         // Counted by blocking and unblocking every handler of the signal.
                         const auto count = [widget](const char* name) {
                           // g_signal_handlers_block_matched returns how many handlers match the
                           // signal id, and unblocking restores them. The result is the number
                           // still connected at this point.
                           const guint id = g_signal_lookup(name, WEBKIT_TYPE_WEB_VIEW);
                           const guint found = g_signal_handlers_block_matched(
                               widget, G_SIGNAL_MATCH_ID, id, 0, nullptr, nullptr, nullptr);
                           g_signal_handlers_unblock_matched(widget, G_SIGNAL_MATCH_ID, id, 0,
                                                             nullptr, nullptr, nullptr);
                           return found;
                         };
                         seen->load_handlers = count("load-changed");
                         seen->policy_handlers = count("decide-policy");
                         // A late load of the dying view reaches nothing that is gone.
                         g_signal_emit_by_name(widget, "load-changed", WEBKIT_LOAD_COMMITTED);
                       }),
                       &seen);
      // Destroying the GTK window directly, without the app, must still remove the app's entry for
      // "main".
      gtk_widget_destroy(widget_of(app, "main"));
      EXPECT_FALSE(app.get_window("main"));
    });
  });
  EXPECT_TRUE(seen.destroyed);
  // No handler of any kind may remain on load-changed or decide-policy once the window is gone.
  EXPECT_EQ(seen.load_handlers, 0u);
  EXPECT_EQ(seen.policy_handlers, 0u);
}

// The desktop has exactly one monitor. Its bounds are kWidth x kHeight at the origin, and its work
// area is kWorkArea read as x, y, width and height. The casts are there because the rect has a
// signed origin and an unsigned size.
TEST(GtkMonitors, TheXvfbScreenWithItsScaleAndWorkArea) {
  GtkHarness harness;
  harness.run(plain_context(), [&](GtkHarness::Driver& driver) {
    driver.on_main([](const AppHandle& app) {
      auto monitors = app.available_monitors();
      ASSERT_TRUE(monitors);
      ASSERT_EQ(monitors->size(), 1u);
      const Monitor& monitor = monitors->front();
      EXPECT_EQ(monitor.bounds,
                (PhysicalRect{0, 0, DesktopSession::kWidth, DesktopSession::kHeight}));
      EXPECT_EQ(monitor.scale_factor, DesktopSession::kScale);
      EXPECT_EQ(monitor.work_area,
                (PhysicalRect{static_cast<std::int32_t>(DesktopSession::kWorkArea[0]),
                              static_cast<std::int32_t>(DesktopSession::kWorkArea[1]),
                              static_cast<std::uint32_t>(DesktopSession::kWorkArea[2]),
                              static_cast<std::uint32_t>(DesktopSession::kWorkArea[3])}));
      auto primary = app.primary_monitor();
      // primary_monitor returns a result that wraps an optional, and both layers must hold a
      // value.
      ASSERT_TRUE(primary && primary->has_value());
      EXPECT_EQ(**primary, monitor);
    });
  });
}

TEST(GtkLoop, QueueRunsAfterSetupInOrderAndDropsAtExit) {
  GtkHarness harness;
  std::vector<std::string> order;  // main thread only
  // The sentinel's only owner moves into the job posted after the exit request. watch expiring
  // then shows that the job was destroyed without running.
  auto sentinel = std::make_shared<int>(1);
  std::weak_ptr<int> watch = sentinel;
  bool dropped_job_ran = false;
  bool window_at_exit = false;
  std::thread::id main_thread;
  harness.builder().setup([&](AppHandle& app) -> std::expected<void, Error> {
    main_thread = std::this_thread::get_id();
    EXPECT_TRUE(app.create_window(popover_attributes()));
    // Jobs posted during setup are only queued: they run after setup returns, so "setup returns"
    // is order[0].
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(app.run_on_main_thread([&, i] { order.push_back("setup job " + std::to_string(i)); }));
    }
    // The thread gets its own copy of the handle. The join makes its job be posted before setup
    // returns, which places it at order[4], right after the three setup jobs.
    std::thread([&, app] {
      EXPECT_TRUE(app.run_on_main_thread([&] { order.push_back("thread job"); }));
    }).join();
    order.push_back("setup returns");
    return {};
  });
  const int code = harness.run(
      plain_context(),
      [&](GtkHarness::Driver& driver) {
        // Each of the 20 jobs must run on the thread that ran setup, in posting order, filling
        // order[5] through order[24].
        for (int i = 0; i < 20; ++i) {
          ASSERT_TRUE(driver.app().run_on_main_thread([&, i] {
            EXPECT_EQ(std::this_thread::get_id(), main_thread);
            order.push_back("driver job " + std::to_string(i));
          }));
        }
        driver.on_main([&](const AppHandle& app) {
          app.exit(5);
          // Posted after the exit request: the loop ends first, so it never runs and goes
          // with what it holds.
          ASSERT_TRUE(app.run_on_main_thread(
              [&dropped_job_ran, held = std::move(sentinel)] { dropped_job_ran = true; }));
        });
        // Only the first exit code counts, so run returns 5 and this 6 is ignored.
        driver.exit(6);  // the first code stands
      },
      [&](const AppHandle& app, const RunEvent& event) {
        // The run-event callback records the exit code and whether the "main" window still exists
        // when the exit event arrives.
        if (event.kind == RunEventKind::kExit) {
          order.push_back("exit " + std::to_string(event.exit_code));
          window_at_exit = app.get_window("main").has_value();
        }
      });
  EXPECT_EQ(code, 5);
  // The minimum is 26 entries: 1 "setup returns", 3 setup jobs, 1 thread job, 20 driver jobs and
  // the "exit" entry.
  ASSERT_GE(order.size(), 26u);
  EXPECT_EQ(order[0], "setup returns");
  EXPECT_EQ(order[1], "setup job 0");
  EXPECT_EQ(order[3], "setup job 2");
  EXPECT_EQ(order[4], "thread job");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[5 + i], "driver job " + std::to_string(i));
  EXPECT_EQ(order.back(), "exit 5");
  EXPECT_FALSE(dropped_job_ran);
  EXPECT_TRUE(watch.expired());
  // The exit event comes before the shell's own exit work.
  EXPECT_TRUE(window_at_exit);
}

// A setup error ends run with a FatalError whose message prefixes "Failed to setup app: ". The
// driver body must never run.
TEST(GtkLoop, SetupErrorEndsTheRunWithTheFatalMessage) {
  GtkHarness harness;
  harness.builder().setup([](AppHandle&) -> std::expected<void, Error> {
    return std::unexpected(Error{"the window \"main\" cannot be created"});
  });
  try {
    harness.run(plain_context(), [](GtkHarness::Driver&) { ADD_FAILURE() << "ran after a failed setup"; });
    ADD_FAILURE() << "no fatal error";
  } catch (const vornix_base::FatalError& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to setup app: the window \"main\" cannot be created");
  }
}

TEST(GtkPaths, ConfigFolderAndLanguagesFollowTheEnvironment) {
  GtkHarness harness;
  harness.run(plain_context(), [&](GtkHarness::Driver& driver) {
    driver.on_main([](const AppHandle& app) {
      // A null value unsets the variable. An empty string is set as an empty value, which some
      // cases below rely on.
      const auto put = [](const char* name, const char* value) {
        if (value != nullptr) {
          setenv(name, value, 1);
        } else {
          unsetenv(name);
        }
      };
      const std::string saved_config = std::getenv("XDG_CONFIG_HOME");
      const char* saved_home = std::getenv("HOME");
      const std::string home = saved_home != nullptr ? saved_home : "";
      struct Folder {
        const char* xdg;
        const char* home;
        std::optional<std::string> expected;
      };
      // XDG_CONFIG_HOME is used only when it is absolute; unset, empty or relative values fall
      // back to HOME/.config. With no HOME, or an empty one, there is no folder. The context
      // identifier is appended in every case.
      const std::vector<Folder> folders = {
          {"/x/config", "/home/u", "/x/config/com.example.shelltest"},
          {nullptr, "/home/u", "/home/u/.config/com.example.shelltest"},
          {"", "/home/u", "/home/u/.config/com.example.shelltest"},
          {"relative/config", "/home/u", "/home/u/.config/com.example.shelltest"},
          {nullptr, nullptr, std::nullopt},
          {nullptr, "", std::nullopt},
      };
      for (const auto& f : folders) {
        put("XDG_CONFIG_HOME", f.xdg);
        put("HOME", f.home);
        const auto dir = app.app_config_dir();
        EXPECT_EQ(dir ? std::optional<std::string>(dir->string()) : std::nullopt, f.expected)
            << (f.xdg ? f.xdg : "(unset)") << " " << (f.home ? f.home : "(unset)");
      }
      // The saved values are put back before the language cases, and HOME is unset again if it was
      // unset at the start.
      put("XDG_CONFIG_HOME", saved_config.c_str());
      put("HOME", saved_home != nullptr ? home.c_str() : nullptr);
      struct Case {
        const char* language;
        const char* lc_all;
        const char* lang;
        std::vector<std::string> first;  // the list starts with these
      };
      // LANGUAGE's colon list comes first, even with LANG=C. Each locale also yields its less
      // specific forms, so de_AT.UTF-8 adds de_AT, de.UTF-8 and de. LC_ALL outranks LANG, and a C
      // or POSIX locale yields an empty list.
      const std::vector<Case> cases = {
          {"es_ES:en", nullptr, "C", {"es_ES", "es", "en"}},
          {nullptr, nullptr, "de_AT.UTF-8", {"de_AT.UTF-8", "de_AT", "de.UTF-8", "de"}},
          {nullptr, "fr_CA", "de_AT", {"fr_CA", "fr"}},
          {nullptr, nullptr, "C", {}},
          {nullptr, nullptr, "POSIX", {}},
      };
      for (const auto& c : cases) {
        put("LANGUAGE", c.language);
        put("LC_ALL", c.lc_all);
        // LC_MESSAGES is cleared in every case so that a value left in the environment cannot
        // change the result.
        put("LC_MESSAGES", nullptr);
        put("LANG", c.lang);
        const auto languages = app.preferred_languages();
        // Only the front of the list is compared, since more entries may follow. C and POSIX must
        // not appear anywhere in the list.
        ASSERT_GE(languages.size(), c.first.size());
        EXPECT_TRUE(std::equal(c.first.begin(), c.first.end(), languages.begin()))
            << (c.language ? c.language : "") << " / " << (c.lang ? c.lang : "");
        for (const auto& language : languages) {
          EXPECT_NE(language, "C");
          EXPECT_NE(language, "POSIX");
        }
        if (c.first.empty()) {
          EXPECT_TRUE(languages.empty());
        }
      }
    });
  });
}

// With the opener plugin, the URI must reach the default handler as a single unchanged argument,
// despite its quotes, semicolon and $( ). The desktop session records each handled URI in a file,
// which is polled for up to 500 x 20 ms, about 10 seconds.
TEST(GtkOpener, HandsTheUriToTheDesktopsDefaultHandler) {
  GtkHarness harness;
  harness.builder().plugin_opener();
  harness.run(plain_context(), [&](GtkHarness::Driver& driver) {
    const std::string uri = "vornix-test:page?a=1&b=it's \"quoted\"; $(touch /tmp/x)";
    driver.on_main([&](const AppHandle& app) {
      ASSERT_TRUE(app.open_url(uri)) << "the handler was not started";
      // A scheme with no handler makes open_url return an error.
      EXPECT_FALSE(app.open_url("no-such-scheme-here:x").has_value());
    });
    const auto file = DesktopSession::start().opened_uris();
    std::string line;
    for (int i = 0; i < 500 && line.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::ifstream in(file);
      std::getline(in, line);
    }
    // Passed as one argument, untouched by any shell.
    EXPECT_EQ(line, uri);
  });
}

// Without plugin_opener on the builder, open_url is refused with a fixed message before any
// handler is started.
TEST(GtkOpener, RefusedWithoutThePlugin) {
  GtkHarness harness;
  harness.run(plain_context(), [&](GtkHarness::Driver& driver) {
    driver.on_main([](const AppHandle& app) {
      const auto opened = app.open_url("vornix-test:x");
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().message, "the URL opener plugin is not registered");
    });
  });
}

}  // namespace
}  // namespace vornix_shell
