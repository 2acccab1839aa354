// The page's commands on the shell's test double with the engine on the simulated audio system:
// replies, the "select_microphone" argument rules (refusals leave the file and the engine as they
// were), and the status callback's events, tray refreshes and meter wakes.

#include "vornix/commands/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/program_rig.hpp"
#include "vornix/app_context/images.hpp"
#include "vornix/commands/status_record.hpp"
#include "vornix/meter/meter.hpp"
#include "vornix/popover/popover.hpp"
#include "vornix/tray/tray.hpp"

namespace vornix {
namespace {

using namespace std::chrono_literals;
using test_support::ProgramRig;
using test_support::read_file;
using vornix_engine::engine::Snapshot;

TEST(Commands, AnswerStatusTogglePickerAndUnknownNames) {
  ProgramRig program;
  program.start();
  auto& shell = program.shell;

  // The idle engine resolves the microphone it would use and publishes it.
  ASSERT_TRUE(
      program.pump_until([&] { return program.engine().snapshot().microphone.has_value(); }));
  auto status = shell.wait_reply(shell.invoke("main", "status"));
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(
      status.text,
      R"({"running":false,"turningOn":false,"issue":null,"microphone":"Desk","preferred":null})");

  // The virtual device is never offered.
  auto microphones = shell.wait_reply(shell.invoke("main", "microphones"));
  ASSERT_TRUE(microphones.ok) << microphones.text;
  EXPECT_EQ(microphones.text, R"(["Desk","Headset"])");

  auto unknown = shell.wait_reply(shell.invoke("main", "statu"));
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.text, "Command statu not found");

  auto toggle = shell.wait_reply(shell.invoke("main", "toggle"));
  ASSERT_TRUE(toggle.ok);
  EXPECT_EQ(toggle.text, "null");
  ASSERT_TRUE(program.turned_on());
  status = shell.wait_reply(shell.invoke("main", "status"));
  EXPECT_EQ(
      status.text,
      R"({"running":true,"turningOn":false,"issue":null,"microphone":"Desk","preferred":null})");
}

TEST(Commands, OpenCommandsReplyNullAndOnlyTheDriverPageOpensSomething) {
  ProgramRig program;
  program.start();
  auto& shell = program.shell;
  const auto privacy = shell.wait_reply(shell.invoke("main", "open_privacy_settings"));
  EXPECT_TRUE(privacy.ok);
  EXPECT_EQ(privacy.text, "null");
  EXPECT_TRUE(shell.opened_urls().empty());
  const auto driver = shell.wait_reply(shell.invoke("main", "open_driver_download"));
  EXPECT_EQ(driver.text, "null");
  EXPECT_EQ(shell.opened_urls(), (std::vector<std::string>{std::string(commands::kProductPage)}));
  // A failing opener is not the page's concern.
  shell.fail("open_url", "no browser");
  EXPECT_TRUE(shell.wait_reply(shell.invoke("main", "open_driver_download")).ok);
}

TEST(Commands, HideHidesTheWindowAndStopsTheMeterButLeavesTheReopenGuard) {
  ProgramRig program;
  program.start();
  program.handle().state<meter::Meter>().visible.store(true);
  ASSERT_TRUE(program.shell.handle().get_window("main")->show());
  const auto reply = program.shell.wait_reply(program.shell.invoke("main", "hide"));
  EXPECT_EQ(reply.text, "null");
  EXPECT_FALSE(program.shell.window("main")->visible);
  EXPECT_FALSE(program.handle().state<meter::Meter>().visible.load());
  EXPECT_FALSE(program.handle().state<popover::LastHidden>().hidden.lock_or_fatal()->has_value());
}

// Only the popover's own page, served from the asset table, may turn cleaning on or pick the
// microphone: another window or another page is refused and the engine never hears of it.
TEST(Commands, RefusedOutsideThePopoversPage) {
  ProgramRig program;
  program.remember("Desk");
  program.start();
  struct Case {
    const char* label;
    bool from_asset_page;
  };
  for (const Case c : {Case{"other", true}, Case{"main", false}}) {
    for (const char* command : {"toggle", "select_microphone"}) {
      const auto reply = program.shell.wait_reply(
          program.shell.invoke(c.label, command, {{"name", "Headset"}}, c.from_asset_page));
      EXPECT_FALSE(reply.ok) << c.label << " " << command;
      EXPECT_EQ(reply.text, std::string(command) + " not allowed for window \"" + c.label + "\"");
    }
  }
  // The engine handles commands in order and sends the page each change of its status: once the
  // status of a later command (choosing the system default) arrived, that of a command that got
  // through would have arrived before it.
  program.engine().select_microphone(std::nullopt);
  ASSERT_TRUE(program.pump_until([&] {
    const auto events = program.events("status");
    const Snapshot now = program.engine().snapshot();
    return !now.preferred.has_value() && !events.empty() &&
           events.back().payload == commands::serialize_snapshot(now);
  }));
  for (const auto& event : program.events("status")) {
    const auto status = nlohmann::json::parse(event.payload);
    EXPECT_FALSE(status["running"].get<bool>()) << event.payload;
    EXPECT_FALSE(status["turningOn"].get<bool>()) << event.payload;
    EXPECT_NE(status["preferred"], "Headset") << event.payload;
  }
  EXPECT_EQ(read_file(program.microphone_file()), "Desk");
}

struct SelectCase {
  const char* name;
  nlohmann::json args;
  bool ok;
  std::optional<std::string> file;       // the preferred-microphone file afterwards
  std::optional<std::string> preferred;  // the engine's preference afterwards
  std::string error_start = {};
  std::string error_end = {};
  friend void PrintTo(const SelectCase& c, std::ostream* out) { *out << c.name; }
};

class SelectMicrophoneTest : public ::testing::TestWithParam<SelectCase> {};

// Before each call, "Desk" is remembered and preferred; a refused call must leave both.
TEST_P(SelectMicrophoneTest, StoresAndSelectsOrRefuses) {
  const SelectCase& c = GetParam();
  ProgramRig program;
  program.remember("Desk");
  program.start();
  const auto reply =
      program.shell.wait_reply(program.shell.invoke("main", "select_microphone", c.args));
  EXPECT_EQ(reply.ok, c.ok) << reply.text;
  if (c.ok) {
    EXPECT_EQ(reply.text, "null");
  } else {
    EXPECT_TRUE(reply.text.starts_with(c.error_start)) << reply.text;
    EXPECT_TRUE(reply.text.ends_with(c.error_end)) << reply.text;
  }
  EXPECT_EQ(read_file(program.microphone_file()), c.file);
  // The engine handles commands in order: once a later command's effect shows, this one's has.
  program.engine().check();
  program.pump_for(100ms);
  EXPECT_EQ(program.engine().snapshot().preferred, c.preferred);
}

const std::string kRefused = "invalid args `name` for command `select_microphone`: ";

INSTANTIATE_TEST_SUITE_P(
    Arguments, SelectMicrophoneTest,
    ::testing::Values(
        SelectCase{"name", {{"name", "Headset"}}, true, "Headset", "Headset"},
        SelectCase{"untrimmed", {{"name", " Headset "}}, true, " Headset ", " Headset "},
        SelectCase{"empty_name", {{"name", ""}}, true, "", ""},
        SelectCase{"unknown_device", {{"name", "Nowhere"}}, true, "Nowhere", "Nowhere"},
        SelectCase{"null", {{"name", nullptr}}, true, std::nullopt, std::nullopt},
        SelectCase{"missing", nlohmann::json::object(), true, std::nullopt, std::nullopt},
        SelectCase{"not_an_object", nlohmann::json::array({"Headset"}), true, std::nullopt,
                   std::nullopt},
        SelectCase{"number",
                   {{"name", 5}},
                   false,
                   "Desk",
                   "Desk",
                   kRefused,
                   "invalid type: integer `5`, expected a string"},
        SelectCase{"boolean",
                   {{"name", true}},
                   false,
                   "Desk",
                   "Desk",
                   kRefused,
                   "invalid type: boolean `true`, expected a string"},
        SelectCase{"array",
                   {{"name", {"Headset"}}},
                   false,
                   "Desk",
                   "Desk",
                   kRefused,
                   "invalid type: sequence, expected a string"},
        SelectCase{"object",
                   {{"name", {{"a", 1}}}},
                   false,
                   "Desk",
                   "Desk",
                   kRefused,
                   "invalid type: map, expected a string"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SelectMicrophone, RefusesRawBytesAndLeavesFileAndEngine) {
  ProgramRig program;
  program.remember("Desk");
  program.start();
  const auto reply =
      program.shell.wait_reply(program.shell.invoke_raw("main", "select_microphone", {'H', 'i'}));
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(reply.text.starts_with(kRefused)) << reply.text;
  EXPECT_EQ(read_file(program.microphone_file()), "Desk");
  program.engine().check();
  program.pump_for(100ms);
  EXPECT_EQ(program.engine().snapshot().preferred, "Desk");
}

TEST(SelectMicrophone, ReachesTheEngineWhenTheFileCannotBeWritten) {
  ProgramRig program;
  program.start();
  // A file where the configuration folder should be.
  std::ofstream(program.config_folder()) << "in the way";
  const auto reply = program.shell.wait_reply(
      program.shell.invoke("main", "select_microphone", {{"name", "Headset"}}));
  EXPECT_TRUE(reply.ok);
  program.engine().check();
  program.pump_for(100ms);
  EXPECT_EQ(program.engine().snapshot().preferred, "Headset");
}

// The status callback on its own, fed a sequence of snapshots: which of them post a tray refresh.
TEST(EngineStatus, RefreshesTheTrayOnlyWhenRunningChanges) {
  ProgramRig program;
  program.start();
  program.pump_for(100ms);
  auto callback = commands::on_engine_status(program.handle());
  program.shell.clear_calls();
  program.shell.clear_sent_events();

  struct Step {
    Snapshot snapshot;
    std::size_t refreshes;  // tooltip changes so far
    const char* tooltip;
    const char* toggle;
  };
  const Snapshot off{};
  const Snapshot turning{false, true, std::nullopt, "Desk", std::nullopt};
  const Snapshot on{true, false, std::nullopt, "Desk", std::nullopt};
  const Snapshot on_other{true, false, std::nullopt, "Headset", "Headset"};
  const Snapshot failed{false, false, vornix_engine::engine::Issue::DeviceFailure, "Desk",
                        std::nullopt};
  const std::vector<Step> steps = {
      {off, 0, "Vornix - Off", "Turn on"},  // running stays false: nothing to refresh
      {turning, 0, "Vornix - Off", "Turn on"},
      {on, 1, "Vornix - On", "Turn off"},        // the first running status
      {on_other, 1, "Vornix - On", "Turn off"},  // still running
      {on, 1, "Vornix - On", "Turn off"},
      {failed, 2, "Vornix - Off", "Turn on"},
      {off, 2, "Vornix - Off", "Turn on"},
  };
  std::size_t sent = 0;
  for (const auto& step : steps) {
    callback(step.snapshot);
    program.shell.run_main_queue();
    EXPECT_EQ(program.count_calls("set_tray_tooltip main"), step.refreshes);
    EXPECT_EQ(program.count_calls("set_menu_item_text toggle"), step.refreshes);
    EXPECT_EQ(program.shell.tray("main")->tooltip, step.tooltip);
    EXPECT_EQ(program.handle().state<tray::ToggleItem>().item.text(), step.toggle);
    // Every snapshot goes to the page, written as the status record.
    const auto events = program.events("status");
    ASSERT_EQ(events.size(), ++sent);
    EXPECT_EQ(events.back().target, "main");
    EXPECT_EQ(events.back().payload, commands::serialize_snapshot(step.snapshot));
  }
}

TEST(EngineStatus, TheRunningIconIsTheOnImage) {
  ProgramRig program;
  program.start();
  program.shell.activate_menu_item("toggle");
  ASSERT_TRUE(program.turned_on());
  ASSERT_TRUE(
      program.pump_until([&] { return program.shell.tray("main")->tooltip == "Vornix - On"; }));
  EXPECT_EQ(program.shell.tray("main")->icon, tray::decode_icon(app_context::TRAY_ICON_ON));
  EXPECT_TRUE(program.shell.tray("main")->icon_as_template);
  program.shell.activate_menu_item("toggle");
  ASSERT_TRUE(
      program.pump_until([&] { return program.shell.tray("main")->tooltip == "Vornix - Off"; }));
  EXPECT_EQ(program.shell.tray("main")->icon, tray::decode_icon(app_context::TRAY_ICON_OFF));
}

}  // namespace
}  // namespace vornix
