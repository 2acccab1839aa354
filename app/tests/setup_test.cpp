// Start-up on the shell's test double: what setup leaves behind, in which order, each failure that
// ends it (and that nothing of the menu or icon is left after a window failure), the remembered
// microphone reaching the engine, and quitting while the model still loads.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/program_rig.hpp"
#include "vornix/app_context/images.hpp"
#include "vornix/base/fatal.hpp"
#include "vornix/i18n/catalogs.hpp"
#include "vornix/meter/meter.hpp"
#include "vornix/popover/popover.hpp"
#include "vornix/tray/tray.hpp"

namespace vornix {
namespace {

using namespace std::chrono_literals;
using test_support::ProgramRig;

std::size_t position_of(const std::vector<std::string>& calls, const std::string& prefix) {
  const auto found =
      std::ranges::find_if(calls, [&](const auto& c) { return c.starts_with(prefix); });
  return static_cast<std::size_t>(found - calls.begin());
}

TEST(Setup, LeavesAHiddenPopoverAnOffIconAndTheMenu) {
  ProgramRig program;
  program.start();
  const auto& shell = program.shell;

  EXPECT_EQ(shell.activation_policy(), vornix_shell::ActivationPolicy::kAccessory);
  const auto window = shell.window("main");
  ASSERT_TRUE(window.has_value());
  const auto& attributes = window->attributes;
  EXPECT_EQ(attributes.url, "index.html");
  EXPECT_EQ(attributes.title, "Vornix");
  EXPECT_EQ(attributes.inner_size, (vornix_shell::LogicalSize{40 + 360 + 40, 24 + 156 + 56}));
  EXPECT_FALSE(attributes.resizable || attributes.minimizable || attributes.maximizable ||
               attributes.decorations || attributes.visible);
  EXPECT_TRUE(attributes.always_on_top && attributes.visible_on_all_workspaces &&
              attributes.focused && attributes.shadow);
  EXPECT_EQ(attributes.initialization_script, startup::page_startup_script(program.handle()));
  EXPECT_TRUE(attributes.initialization_script.starts_with(
      "window.__VORNIX__ = { platform: \"linux\", language: \"en\", virtualMic: \"Vornix "
      "Microphone\", messages: {\n"));
  EXPECT_FALSE(window->visible);

  const auto tray = shell.tray("main");
  ASSERT_TRUE(tray.has_value());
  const auto off = tray::decode_icon(app_context::TRAY_ICON_OFF);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(tray->icon, off);
  EXPECT_TRUE(tray->icon_as_template);
  EXPECT_EQ(tray->tooltip, "Vornix - Off");
  EXPECT_FALSE(tray->menu_on_left_click);
  ASSERT_TRUE(tray->menu.has_value());
  std::vector<std::string> entries;
  for (const auto& item : shell.menu_entries(*tray->menu)) {
    entries.push_back(item.separator ? "---" : item.id + ":" + item.text);
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"about:About Vornix", "toggle:Turn on",
                                               "open:Show full view", "---", "quit:Quit Vornix"}));

  // The window before the menu, the items in creation order, the icon last.
  const auto calls = shell.calls();
  std::vector<std::size_t> order;
  for (const char* step : {"create_window main", "create_menu_item toggle",
                           "create_menu_item about", "create_menu_item open", "create_separator",
                           "create_menu_item quit", "create_menu about", "build_tray main"}) {
    order.push_back(position_of(calls, step));
    EXPECT_LT(order.back(), calls.size()) << step;
  }
  EXPECT_TRUE(std::ranges::is_sorted(order));

  // Managed state, and cleaning off.
  const auto app = program.handle();
  EXPECT_NE(app.try_state<popover::LastHidden>(), nullptr);
  ASSERT_NE(app.try_state<meter::Meter>(), nullptr);
  EXPECT_FALSE(app.state<meter::Meter>().visible.load());
  ASSERT_NE(app.try_state<tray::ToggleItem>(), nullptr);
  EXPECT_EQ(app.state<tray::ToggleItem>().item.id(), "toggle");
  program.pump_for(200ms);
  EXPECT_FALSE(program.engine().snapshot().running);
  EXPECT_EQ(program.census.builds->load(), 0);
}

struct FailureCase {
  const char* operation;
  // What must not have happened after the failure.
  std::vector<const char*> absent;
  friend void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.operation; }
};

class SetupFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SetupFailureTest, EndsStartUpWithTheError) {
  ProgramRig program;
  program.shell.fail(GetParam().operation, "no display");
  try {
    program.start();
    FAIL() << "setup went on after " << GetParam().operation << " failed";
  } catch (const vornix_base::FatalError& error) {
    EXPECT_STREQ(error.what(), "Failed to setup app: no display");
  }
  for (const char* step : GetParam().absent) {
    EXPECT_EQ(program.count_calls(step), 0u) << step;
  }
  EXPECT_FALSE(program.shell.tray("main").has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SetupFailureTest,
    ::testing::Values(
        FailureCase{"create_window",
                    {"create_menu_item", "create_separator", "create_menu", "build_tray"}},
        FailureCase{"create_menu_item", {"create_separator", "create_menu ", "build_tray"}},
        FailureCase{"create_separator", {"create_menu_item quit", "create_menu ", "build_tray"}},
        FailureCase{"create_menu", {"build_tray"}}, FailureCase{"build_tray", {}}),
    [](const auto& info) { return std::string(info.param.operation); });

struct FrameCase {
  const char* name;
  bool compositing;
  vornix_shell::LogicalSize window;
  std::optional<vornix_shell::LogicalRect> input_region;
  // Where the launch reveal puts the window: the card's corner 8 points from the right of the
  // work area and 6 below its top, less the margin.
  vornix_shell::PhysicalPosition position;
  friend void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.name; }
};

const FrameCase kFrames[] = {
    // A see-through margin for the shadow, 40 points left and right, 24 above, 56 below; only
    // the card takes presses.
    FrameCase{"compositing",
              true,
              {440, 236},
              vornix_shell::LogicalRect{40, 24, 360, 156},
              {1920 - 8 - 360 - 40, 32 + 6 - 24}},
    // The margin would be painted opaque: the window is the card.
    FrameCase{"no_compositor", false, {360, 156}, std::nullopt, {1920 - 8 - 360, 32 + 6}},
};

class CardFrameTest : public ::testing::TestWithParam<FrameCase> {};

// The frame chosen at start, then the other one when the desktop starts or stops compositing
// while the card is shown: the card stays where it was.
TEST_P(CardFrameTest, FollowsWhetherTheDesktopComposites) {
  const FrameCase& c = GetParam();
  ProgramRig program;
  program.shell.set_compositing(c.compositing);
  program.start();
  ASSERT_TRUE(program.pump_until([&] { return program.shell.window("main")->visible; }));
  auto window = program.shell.window("main");
  EXPECT_EQ(window->attributes.inner_size, c.window);
  EXPECT_EQ(window->input_region, c.input_region);
  EXPECT_EQ(window->position, c.position);

  for (const FrameCase& next : {kFrames[c.compositing ? 1 : 0], c}) {
    SCOPED_TRACE(next.name);
    program.shell.set_compositing(next.compositing);
    program.shell.fire_window_event(
        "main", vornix_shell::WindowEvent(vornix_shell::WindowEventKind::kCompositingChanged));
    window = program.shell.window("main");
    EXPECT_EQ(window->attributes.inner_size, next.window);
    EXPECT_EQ(window->input_region, next.input_region);
    EXPECT_EQ(window->position, next.position);
    EXPECT_TRUE(window->visible);
  }
}

INSTANTIATE_TEST_SUITE_P(Desktops, CardFrameTest, ::testing::ValuesIn(kFrames),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Setup, SkipsTheNativeLookSilentlyWithoutANativeWindow) {
  ProgramRig program;
  program.start();  // the double has no native window unless given one
  EXPECT_EQ(program.count_calls("native_window main"), 1u);
  EXPECT_TRUE(program.shell.window("main").has_value());
}

// Whether a thread of this process bears `name`, as the kernel keeps it.
bool thread_named(std::string_view name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string found;
    if (std::getline(comm, found) && found == name) return true;
  }
  return false;
}

TEST(Setup, StartsTheLaunchThreadThroughTheProjectsThreadEntry) {
  ProgramRig program;
  program.start();
  // The launch thread waits for its first attempt, which this test (the main thread) holds back.
  // Meanwhile it shows under the name that the entry of every project thread gives it.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!thread_named("launch") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(thread_named("launch"));
  // The reveal shows the card and the thread ends.
  EXPECT_TRUE(program.pump_until([&] { return program.shell.window("main")->visible; }));
  EXPECT_TRUE(program.pump_until([] { return !thread_named("launch"); }));
}

struct RememberedCase {
  const char* name;
  std::optional<std::string> file;
  std::string preferred;  // as the status record writes it
  friend void PrintTo(const RememberedCase& c, std::ostream* out) { *out << c.name; }
};

class RememberedMicrophoneTest : public ::testing::TestWithParam<RememberedCase> {};

TEST_P(RememberedMicrophoneTest, ReachesTheEngineAndTheFirstStatus) {
  ProgramRig program;
  if (GetParam().file) program.remember(*GetParam().file);
  program.start();
  const auto reply = program.shell.wait_reply(program.shell.invoke("main", "status"));
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_TRUE(reply.text.ends_with(",\"preferred\":" + GetParam().preferred + "}")) << reply.text;
}

INSTANTIATE_TEST_SUITE_P(Files, RememberedMicrophoneTest,
                         ::testing::Values(RememberedCase{"absent", std::nullopt, "null"},
                                           RememberedCase{"empty", "", "null"},
                                           RememberedCase{"blank", " \n\t", "null"},
                                           RememberedCase{"named", "Headset", "\"Headset\""},
                                           RememberedCase{"trimmed", "  Headset\n", "\"Headset\""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Exit, QuittingWhileTheModelLoadsEndsWithinThreeSeconds) {
  ProgramRig program;
  program.hold_model_loading();
  program.start();
  program.shell.activate_menu_item("toggle");
  ASSERT_TRUE(program.pump_until([&] { return program.engine().snapshot().turning_on; }));
  program.shell.activate_menu_item("quit");
  EXPECT_TRUE(program.shell.exit_requested());
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(program.finish(), 0);
  const auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(waited, 2900ms);  // the engine is busy and cannot confirm
  EXPECT_LT(waited, 3800ms);  // the 3 s wait, and the rest of the exit on a busy machine
}

TEST(Exit, QuittingWhileIdleShutsTheEngineDownAtOnce) {
  ProgramRig program;
  program.start();
  program.shell.activate_menu_item("quit");
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(program.finish(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
}

}  // namespace
}  // namespace vornix
