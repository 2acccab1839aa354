// The status-bar menu on the shell's test double: what each entry does, and the texts of both
// states with the icon refreshed from the engine's status.

#include "vornix/tray/tray.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/program_rig.hpp"
#include "vornix/app_context/images.hpp"
#include "vornix/commands/commands.hpp"

namespace vornix {
namespace {

using test_support::ProgramRig;

// The main window is hidden first, so "open" is seen making it visible, and "nothing" is seen
// leaving it hidden without asking to exit.
TEST(TrayMenu, EachEntryDoesItsOneThing) {
  ProgramRig program;
  program.start();
  ASSERT_TRUE(program.pump_until([&] { return program.shell.window("main")->visible; }));
  program.shell.wait_reply(program.shell.invoke("main", "hide"));

  program.shell.activate_menu_item("about");
  EXPECT_EQ(program.shell.opened_urls(),
            (std::vector<std::string>{std::string(commands::kProductPage)}));
  program.shell.activate_menu_item("nothing");
  EXPECT_FALSE(program.shell.window("main")->visible);
  EXPECT_FALSE(program.shell.exit_requested());

  // The first toggle turns the engine on, and the label changes later, so the test pumps until it
  // reads "Turn off".
  program.shell.activate_menu_item("toggle");
  ASSERT_TRUE(program.turned_on());
  ASSERT_TRUE(program.pump_until(
      [&] { return program.handle().state<tray::ToggleItem>().item.text() == "Turn off"; }));
  // The second toggle stops the engine, and the test waits for both the snapshot and the label to
  // show the off state.
  program.shell.activate_menu_item("toggle");
  EXPECT_TRUE(program.pump_until([&] { return !program.engine().snapshot().running; }));
  EXPECT_TRUE(program.pump_until(
      [&] { return program.handle().state<tray::ToggleItem>().item.text() == "Turn on"; }));

  program.shell.activate_menu_item("open");
  EXPECT_TRUE(program.shell.window("main")->visible);

  // "quit" asks the shell to exit, and the program then ends with status 0.
  program.shell.activate_menu_item("quit");
  EXPECT_TRUE(program.shell.exit_requested());
  EXPECT_EQ(program.finish(), 0);
}

TEST(TrayMenu, RefreshIgnoresFailuresAndStillRetitles) {
  ProgramRig program;
  program.start();
  // Each of the shell's icon and tooltip calls is set to fail twice, so only the third refresh
  // reaches the shell.
  program.shell.fail("set_tray_icon", "panel gone", 2);
  program.shell.fail("set_tray_tooltip", "panel gone", 2);
  // The menu label follows the running flag even while the shell calls fail.
  tray::refresh_tray(program.handle(), true);
  EXPECT_EQ(program.handle().state<tray::ToggleItem>().item.text(), "Turn off");
  EXPECT_EQ(program.shell.tray("main")->tooltip,
            "Vornix - Off");  // the failed call changed nothing
  tray::refresh_tray(program.handle(), true);
  EXPECT_EQ(program.shell.tray("main")->tooltip, "Vornix - Off");
  tray::refresh_tray(program.handle(), true);
  EXPECT_EQ(program.shell.tray("main")->tooltip, "Vornix - On");
  EXPECT_EQ(program.shell.tray("main")->icon, tray::decode_icon(app_context::TRAY_ICON_ON));
}

// Both embedded tray PNGs must decode to 40 by 36 RGBA pixels.
TEST(TrayImages, DecodeToFortyByThirtySixBlackPixels) {
  for (const auto png : {app_context::TRAY_ICON_OFF, app_context::TRAY_ICON_ON}) {
    const auto image = tray::decode_icon(png);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 40u);
    EXPECT_EQ(image->height, 36u);
    ASSERT_EQ(image->rgba.size(), 40u * 36u * 4u);
    std::size_t drawn = 0;
    for (std::size_t i = 0; i < image->rgba.size(); i += 4) {
      // The OR of red, green and blue is zero only when all three are zero, and i is printed on
      // failure.
      EXPECT_EQ(image->rgba[i] | image->rgba[i + 1] | image->rgba[i + 2], 0) << i;
      drawn += image->rgba[i + 3] != 0 ? 1 : 0;
    }
    // More than 100 visible pixels shows that each image draws something.
    EXPECT_GT(drawn, 100u);
  }
  EXPECT_NE(tray::decode_icon(app_context::TRAY_ICON_OFF),
            tray::decode_icon(app_context::TRAY_ICON_ON));
  // An empty byte span decodes to no image.
  EXPECT_FALSE(tray::decode_icon(std::span<const std::uint8_t>()).has_value());
}

}  // namespace
}  // namespace vornix
