// The card's window as the screen shows it: the program's own start-up on the real gtk backend,
// in a private Xvfb desktop at scale 2 painted a plain blue, with the simulated audio system
// behind the engine, with and without a compositing manager (xcompmgr). What the screen shows from
// the moment the card maps until its page has painted, and the card following a compositor that
// starts and stops while the program runs. Screenshots are kept in VORNIX_CARD_SHOTS for a person
// to look at.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../../engine/tests/support/sim_rig.hpp"
#include "support/gtk_harness.hpp"
#include "vornix/app_context/app_context.hpp"
#include "vornix/app_context/asset_table.hpp"
#include "vornix/startup/startup.hpp"

// After the test framework, whose names Xlib's macros (None, Bool, Status) would otherwise replace.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace vornix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vornix_test::DesktopSession;
using vornix_test::GtkHarness;

constexpr int kScale = DesktopSession::kScale;
// Without an icon the card opens at the work area's top-right corner, 8 points from its right
// edge and 6 below its top: (0, 64, 2560, 1536) at scale 2.
constexpr int kCardX = DesktopSession::kWidth - 8 * kScale - 360 * kScale;
constexpr int kCardY = 64 + 6 * kScale;
constexpr int kCardWidth = 360 * kScale;
constexpr int kCardHeight = 156 * kScale;
// With a compositor the window holds a see-through margin around the card.
constexpr int kMarginLeft = 40 * kScale;
constexpr int kMarginTop = 24 * kScale;
constexpr int kFramedWidth = (40 + 360 + 40) * kScale;
constexpr int kFramedHeight = (24 + 156 + 56) * kScale;

struct Rgb {
  int r = 0, g = 0, b = 0;
};

constexpr Rgb kDesktop{0x30, 0x50, 0xa0};
constexpr Rgb kSurface{0x14, 0x14, 0x13};

bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

std::string describe(Rgb c) {
  return "rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Rect& r) {
    return out << "(" << r.x << ", " << r.y << ", " << r.width << " x " << r.height << ")";
  }
};

// A part of the screen as it was at one moment.
class Frame {
 public:
  Frame(Rect area, std::vector<Rgb> pixels) : area_(area), pixels_(std::move(pixels)) {}

  // The pixel at screen coordinates inside the area.
  Rgb at(int x, int y) const {
    x -= area_.x;
    y -= area_.y;
    if (x < 0 || y < 0 || x >= area_.width || y >= area_.height) return {};
    return pixels_[static_cast<std::size_t>(y) * area_.width + x];
  }

  // The share of pixels that are white or nearly so: the card's texts are a few per cent.
  double white_share() const {
    std::size_t white = 0;
    for (const Rgb& p : pixels_) white += (p.r >= 0xe0 && p.g >= 0xe0 && p.b >= 0xe0) ? 1 : 0;
    return pixels_.empty() ? 0.0 : static_cast<double>(white) / pixels_.size();
  }

  void save(const std::string& name) const {
    const auto folder = std::filesystem::path(VORNIX_CARD_SHOTS);
    std::filesystem::create_directories(folder);
    std::vector<guchar> rgb;
    rgb.reserve(pixels_.size() * 3);
    for (const Rgb& p : pixels_) {
      rgb.push_back(static_cast<guchar>(p.r));
      rgb.push_back(static_cast<guchar>(p.g));
      rgb.push_back(static_cast<guchar>(p.b));
    }
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, area_.width,
                                 area_.height, area_.width * 3, nullptr, nullptr);
    const std::string path = (folder / (name + ".png")).string();
    gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
  }

 private:
  Rect area_;
  std::vector<Rgb> pixels_;
};

// The test's own connection to the X server: the desktop's colour, screen grabs, window
// geometry and input shapes, a window of its own that catches presses, and maps as they happen.
// Used by one thread at a time.
class XScreen {
 public:
  explicit XScreen(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
    if (x_ == nullptr) throw std::runtime_error("cannot open " + display);
    root_ = DefaultRootWindow(x_);
  }
  ~XScreen() { XCloseDisplay(x_); }
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;

  // A plain desktop in a colour of its own, so that anything see-through or left over shows: the
  // root window's background, and the root pixmap that compositors paint the desktop from.
  void paint_desktop(Rgb colour) {
    const unsigned long pixel = (static_cast<unsigned long>(colour.r) << 16) |
                                (static_cast<unsigned long>(colour.g) << 8) | colour.b;
    const int depth = DefaultDepth(x_, DefaultScreen(x_));
    const Pixmap tile = XCreatePixmap(x_, root_, 1, 1, static_cast<unsigned>(depth));
    GC gc = XCreateGC(x_, tile, 0, nullptr);
    XSetForeground(x_, gc, pixel);
    XFillRectangle(x_, tile, gc, 0, 0, 1, 1);
    XFreeGC(x_, gc);
    XChangeProperty(x_, root_, XInternAtom(x_, "_XROOTPMAP_ID", False), XA_PIXMAP, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&tile), 1);
    XSetWindowBackground(x_, root_, pixel);
    XClearWindow(x_, root_);
    XSync(x_, False);
  }

  // From now on every window mapped on the screen is reported to `next_map`.
  void watch_maps() {
    XSelectInput(x_, root_, SubstructureNotifyMask);
    XSync(x_, False);
  }

  // The next top-level window mapped by someone else; none after `limit`.
  std::optional<::Window> next_map(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      XEvent event;
      while (XCheckTypedWindowEvent(x_, root_, MapNotify, &event)) {
        if (event.xmap.window != catcher_ && !event.xmap.override_redirect) {
          return event.xmap.window;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

  // The part of `area` that lies on the screen (the framed window reaches past its right edge).
  Frame grab(Rect area) {
    area.width = std::min(area.width, DesktopSession::kWidth - area.x);
    area.height = std::min(area.height, DesktopSession::kHeight - area.y);
    std::vector<Rgb> pixels(static_cast<std::size_t>(area.width) * area.height);
    XImage* image = XGetImage(x_, root_, area.x, area.y, static_cast<unsigned>(area.width),
                              static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    if (image != nullptr) {
      for (int y = 0; y < area.height; ++y) {
        for (int x = 0; x < area.width; ++x) {
          const unsigned long p = XGetPixel(image, x, y);
          pixels[static_cast<std::size_t>(y) * area.width + x] =
              Rgb{static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
                  static_cast<int>(p & 0xff)};
        }
      }
      XDestroyImage(image);
    }
    return Frame(area, std::move(pixels));
  }

  // Where a mapped window is on the screen and how large; none while it is not viewable.
  std::optional<Rect> geometry(::Window window) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(x_, window, &attributes) == 0 || attributes.map_state != IsViewable) {
      return std::nullopt;
    }
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(x_, window, root_, 0, 0, &x, &y, &child);
    return Rect{x, y, attributes.width, attributes.height};
  }

  // The rectangles of the window's input shape, in pixels from its corner.
  std::vector<Rect> input_shape(::Window window) {
    int count = 0, ordering = 0;
    XRectangle* shape = XShapeGetRectangles(x_, window, ShapeInput, &count, &ordering);
    std::vector<Rect> rects;
    for (int i = 0; i < count; ++i) {
      rects.push_back(Rect{shape[i].x, shape[i].y, shape[i].width, shape[i].height});
    }
    if (shape != nullptr) XFree(shape);
    return rects;
  }

  // A window of the test's own that records pointer presses; mapped before the program's, so
  // the program's windows lie above it.
  void place_catcher(Rect area) {
    catcher_ = XCreateSimpleWindow(x_, root_, area.x, area.y, static_cast<unsigned>(area.width),
                                   static_cast<unsigned>(area.height), 0, 0, 0x808080);
    XSelectInput(x_, catcher_, ButtonPressMask);
    XMapWindow(x_, catcher_);
    XSync(x_, False);
  }

  // Whether a press at screen point (x, y) reaches the catcher within `limit`.
  bool press_reaches_catcher(int x, int y, std::chrono::milliseconds limit) {
    const std::string press =
        "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1";
    return std::system(press.c_str()) == 0 && catcher_pressed(limit);
  }

  // Whether the catcher got a press within `limit`.
  bool catcher_pressed(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      XEvent event;
      if (XCheckWindowEvent(x_, catcher_, ButtonPressMask, &event)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  bool composited() { return XGetSelectionOwner(x_, XInternAtom(x_, "_NET_WM_CM_S0", False)) != 0; }

 private:
  Display* x_;
  ::Window root_ = 0;
  ::Window catcher_ = 0;
};

// xcompmgr on the test's display, from `start` until `stop` (or the end of the test program).
class Compositor {
 public:
  ~Compositor() { stop(); }

  void start() {
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("cannot start xcompmgr");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      execlp("xcompmgr", "xcompmgr", static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// The program's start-up and handlers on the gtk backend, the engine on a simulated system with
// a microphone and the virtual device.
class ProgramOnScreen {
 public:
  ProgramOnScreen() {
    rig_.add_virtual_device();
    rig_.add_microphone("Desk", 48000, true);
    startup::register_handlers(harness_.builder(), [this]() {
      return std::expected<vornix_engine::engine::EngineEnvironment, std::string>(
          vornix_engine::engine::EngineEnvironment{
              rig_.environment(vornix_engine::test_support::pass_through_factory(census_)),
              std::chrono::hours(1)});
    });
  }

  void run(std::function<void(GtkHarness::Driver&)> scenario) {
    harness_.run(app_context::shell_context(app_context::build_context(app_context::ASSET_TABLE)),
                 std::move(scenario), startup::on_run_event);
  }

  static const std::string& display() { return DesktopSession::start().display(); }

  // The card window's X id.
  static ::Window card_window(GtkHarness::Driver& driver) {
    return driver.on_main([](const vornix_shell::AppHandle& app) -> ::Window {
      const auto window = app.get_window("main");
      if (!window) return 0;
      const auto native = window->native_window();
      GdkWindow* gdk = native ? gtk_widget_get_window(GTK_WIDGET(*native)) : nullptr;
      return gdk != nullptr ? GDK_WINDOW_XID(gdk) : 0;
    });
  }

 private:
  GtkHarness harness_;
  vornix_engine::test_support::SimRig rig_;
  vornix_engine::test_support::WorkerCensus census_;
};

// A point of the card that shows its surface once the page painted: left of the power button's
// ring, clear of the hairline.
Rgb surface_point(const Frame& frame) {
  return frame.at(kCardX + 8 * kScale, kCardY + 78 * kScale);
}

// The card painted with its texts (the surface alone is what the window shows before).
bool card_painted(const Frame& frame) {
  return near(surface_point(frame), kSurface, 6) && frame.white_share() > 0.002;
}

class CardLaunchTest : public ::testing::TestWithParam<bool> {};

// Every frame from the moment the card's window maps until a second after its page painted: never
// the toolkit's or the web view's white where the card will be. With a compositor the card then
// lies in a margin that shows the desktop and lets presses through to the window below.
TEST_P(CardLaunchTest, NoFrameFromTheMapOnShowsAWhiteBlock) {
  const bool composited = GetParam();
  const std::string form = composited ? "compositor" : "no-compositor";
  XScreen screen(ProgramOnScreen::display());
  screen.paint_desktop(kDesktop);
  Compositor compositor;
  if (composited) {
    compositor.start();
    ASSERT_TRUE(eventually([&] { return screen.composited(); })) << "xcompmgr did not start";
  }
  const Rect window =
      composited ? Rect{kCardX - kMarginLeft, kCardY - kMarginTop, kFramedWidth, kFramedHeight}
                 : Rect{kCardX, kCardY, kCardWidth, kCardHeight};
  // Below the margin left of the card, clear of the margin's corner.
  if (composited) screen.place_catcher({window.x - 20, kCardY + 20, kMarginLeft, 200});
  screen.watch_maps();
  ProgramOnScreen program;
  program.run([&](GtkHarness::Driver&) {
    const auto mapped = screen.next_map(30s);
    ASSERT_TRUE(mapped.has_value()) << "the card never mapped";
    std::vector<Frame> frames;
    frames.push_back(screen.grab(window));  // as the window maps
    std::optional<Clock::time_point> painted;
    const auto start = Clock::now();
    while (Clock::now() - start < 20s && (!painted || Clock::now() - *painted < 1s)) {
      frames.push_back(screen.grab(window));
      if (!painted && card_painted(frames.back())) painted = Clock::now();
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(screen.geometry(*mapped), window);
    std::size_t worst = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].white_share() > frames[worst].white_share()) worst = i;
    }
    frames.front().save("launch-" + form + "-at-map");
    frames[worst].save("launch-" + form + "-whitest");
    frames.back().save("launch-" + form + "-painted");
    ASSERT_TRUE(painted.has_value())
        << "the card never painted: " << describe(surface_point(frames.back()));
    EXPECT_LT(frames[worst].white_share(), 0.05)
        << "frame " << worst << " of " << frames.size() << " is "
        << frames[worst].white_share() * 100 << " % white";
    ::testing::Test::RecordProperty("frames", std::to_string(frames.size()));
    ::testing::Test::RecordProperty("whitest_share", std::to_string(frames[worst].white_share()));
    if (!composited) return;
    // A card launched opaque at the framed size would have passed all of the above.
    const Rgb margin = frames.back().at(window.x + 4, window.y + 4);
    EXPECT_TRUE(near(margin, kDesktop, 24)) << "the margin shows " << describe(margin);
    EXPECT_TRUE(screen.press_reaches_catcher(window.x + 20, kCardY + 100, 5s))
        << "the press in the margin did not reach below";
  });
}

INSTANTIATE_TEST_SUITE_P(Desktops, CardLaunchTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "Compositor" : "NoCompositor";
                         });

// A compositor that starts while the card is shown gives the window its see-through margin, with
// only the card taking presses (a press in the margin reaches the window below); one that stops
// takes the margin away again, the card staying where it was.
TEST(CardWindow, FollowsACompositorThatComesAndGoes) {
  XScreen screen(ProgramOnScreen::display());
  screen.paint_desktop(kDesktop);
  // Below the margin left of the card.
  const Rect catcher{kCardX - kMarginLeft - 20, kCardY + 20, kMarginLeft, 200};
  screen.place_catcher(catcher);
  const Rect card{kCardX, kCardY, kCardWidth, kCardHeight};
  const Rect framed{kCardX - kMarginLeft, kCardY - kMarginTop, kFramedWidth, kFramedHeight};
  const Rect area{framed.x - 20, framed.y, framed.width + 40, framed.height + 20};
  Compositor compositor;
  ProgramOnScreen program;
  program.run([&](GtkHarness::Driver& driver) {
    ::Window window = 0;
    ASSERT_TRUE(eventually([&] {
      window = ProgramOnScreen::card_window(driver);
      return window != 0 && screen.geometry(window) == card;
    })) << "the card did not show as the window";
    std::optional<Frame> shot;
    EXPECT_TRUE(eventually([&] { return card_painted(*(shot = screen.grab(area))); }))
        << "card " << describe(surface_point(*shot));
    shot->save("follow-1-no-compositor");
    EXPECT_EQ(screen.input_shape(window), (std::vector<Rect>{{0, 0, kCardWidth, kCardHeight}}));

    compositor.start();
    ASSERT_TRUE(eventually([&] { return screen.composited(); })) << "xcompmgr did not start";
    EXPECT_TRUE(eventually([&] { return screen.geometry(window) == framed; }))
        << "the window did not take its margin: " << screen.geometry(window).value_or(Rect{});
    EXPECT_EQ(screen.input_shape(window),
              (std::vector<Rect>{{kMarginLeft, kMarginTop, kCardWidth, kCardHeight}}));
    // The margin shows the desktop through, the card its surface.
    EXPECT_TRUE(eventually([&] {
      shot = screen.grab(area);
      return near(shot->at(framed.x + 4, framed.y + 4), kDesktop, 24) &&
             near(surface_point(*shot), kSurface, 6);
    })) << "margin "
        << describe(shot->at(framed.x + 4, framed.y + 4)) << ", card "
        << describe(surface_point(*shot));
    shot->save("follow-2-compositor-started");
    // A press in the margin reaches the window below it, and the card stays.
    EXPECT_TRUE(screen.press_reaches_catcher(framed.x + 20, kCardY + 100, 5s))
        << "the press in the margin did not reach below";
    EXPECT_TRUE(screen.geometry(window).has_value()) << "the press in the margin hid the card";

    compositor.stop();
    EXPECT_TRUE(eventually([&] { return !screen.composited(); }));
    EXPECT_TRUE(eventually([&] { return screen.geometry(window) == card; }))
        << "the window kept its margin: " << screen.geometry(window).value_or(Rect{});
    EXPECT_EQ(screen.input_shape(window), (std::vector<Rect>{{0, 0, kCardWidth, kCardHeight}}));
    // No frame left where the margin was, and the card square to its corner.
    EXPECT_TRUE(eventually([&] {
      shot = screen.grab(area);
      return near(shot->at(framed.x + 4, framed.y + 4), kDesktop, 8) &&
             near(shot->at(kCardX + 4, kCardY + 4), kSurface, 6) &&
             near(surface_point(*shot), kSurface, 6);
    })) << "where the margin was "
        << describe(shot->at(framed.x + 4, framed.y + 4)) << ", the card's corner "
        << describe(shot->at(kCardX + 4, kCardY + 4));
    shot->save("follow-3-compositor-stopped");
  });
}

}  // namespace
}  // namespace vornix
