/*
 * Tests that build_context yields the expected configuration, package data and command grant, and
 * that shell_context passes them to the shell. Further tests check that a fake app's shell admits
 * only the granted commands from the main window's asset page and serves pages from the asset
 * table. The last test runs parse_semantic_version over a table of accepted and refused version
 * texts.
 */
#include "vornix/app_context/app_context.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_app.hpp"
#include "vornix/shell/page_api.hpp"

namespace vornix::app_context {
namespace {

TEST(AppContext, IdentityAndPolicy) {
  // The context points at ASSET_TABLE rather than holding a copy, which the pointer comparison
  // further down checks.
  const AppContext context = build_context(ASSET_TABLE);
  const Configuration& c = context.configuration;
  EXPECT_EQ(c.product_name, "Vornix");
  EXPECT_EQ(c.main_binary_name, "vornix");
  EXPECT_EQ(c.version, "1.0.0");
  EXPECT_EQ(c.identifier, "com.kestovar.vornix");
  EXPECT_EQ(c.content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src ipc: http://bridge.localhost");
  EXPECT_TRUE(c.global_page_api);
  EXPECT_EQ(c.page_folder, "../ui");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));
  EXPECT_EQ(context.assets, &ASSET_TABLE);
  // Equal data pointers show the default window icon shares WINDOW_ICON's pixel storage instead of
  // holding its own buffer.
  EXPECT_EQ(context.default_window_icon.rgba.data(), WINDOW_ICON.rgba.data());
  EXPECT_EQ(context.default_window_icon.width, 32u);
}

TEST(AppContext, BundleIconsExist) {
  // Relative to app/, the folder of the configuration.
  for (const auto& icon : build_context(ASSET_TABLE).configuration.bundle_icons) {
    // Each icon path is resolved under the source tree's app folder; streaming the name makes a
    // failure say which icon is missing.
    EXPECT_TRUE(
        std::filesystem::is_regular_file(std::filesystem::path(VORNIX_SOURCE_DIR) / "app" / icon))
        << icon;
  }
}

TEST(AppContext, PackageInformation) {
  const PackageInfo package = build_context(ASSET_TABLE).package;
  EXPECT_EQ(package.name, "Vornix");
  // Pre-release and build fields come out empty for a plain three-part version.
  EXPECT_EQ(package.version, (SemanticVersion{1, 0, 0, "", ""}));
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description, "");
  EXPECT_EQ(package.package_name, "vornix");
}

TEST(AppContext, GrantAdmitsTheFourEventCommandsForTheMainWindowOnly) {
  const auto grant = build_context(ASSET_TABLE).grant;
  const std::vector<std::string> commands = {"event|emit", "event|emit_to", "event|listen",
                                             "event|unlisten"};
  // The grant must list the four commands in exactly this order, since entries are compared index
  // by index.
  ASSERT_EQ(grant.size(), commands.size());
  for (std::size_t i = 0; i < grant.size(); ++i) {
    SCOPED_TRACE(commands[i]);
    EXPECT_EQ(grant[i].command, commands[i]);
    ASSERT_EQ(grant[i].rules.size(), 1u);
    EXPECT_EQ(grant[i].rules[0].window_pattern, "main");
    // Each rule names the main window, no web view pattern, and local origin only.
    EXPECT_EQ(grant[i].rules[0].webview_pattern, std::nullopt);
    EXPECT_TRUE(grant[i].rules[0].local);
  }
}

TEST(AppContext, WhatTheShellTakes) {
  const vornix_shell::Context shell = shell_context(build_context(ASSET_TABLE));
  EXPECT_EQ(shell.product_name, "Vornix");
  EXPECT_EQ(shell.identifier, "com.kestovar.vornix");
  EXPECT_EQ(shell.version, "1.0.0");
  EXPECT_EQ(shell.csp, CONTENT_SECURITY_POLICY);
  EXPECT_EQ(shell.assets.get(), &ASSET_TABLE);
  // The shell's grant reduces each command's single rule to the command and its window pattern, in
  // the same order.
  EXPECT_EQ(shell.grant, (std::vector<vornix_shell::GrantRule>{{"event|emit", "main"},
                                                               {"event|emit_to", "main"},
                                                               {"event|listen", "main"},
                                                               {"event|unlisten", "main"}}));
  EXPECT_EQ(shell.global_scripts,
            (std::vector<std::string>{std::string(vornix_shell::page_api_script()),
                                      std::string(vornix_shell::opener_page_api_script())}));
  // Guards against both scripts being empty and so comparing equal trivially.
  EXPECT_FALSE(shell.global_scripts[0].empty());
  EXPECT_EQ(shell.window_icon.width, 32u);
  EXPECT_EQ(shell.window_icon.height, 32u);
  EXPECT_TRUE(std::ranges::equal(shell.window_icon.rgba, WINDOW_ICON.rgba));
}

TEST(AppContext, ShellAdmitsOnlyTheGrantedCommandsFromTheMainWindow) {
  vornix::testing::FakeApp app;
  // label is the invoking window, from_asset_page says whether the calling page came from the
  // asset table, and admitted is the expected outcome.
  struct Case {
    std::string label;
    std::string command;
    nlohmann::json args;
    bool from_asset_page;
    bool admitted;
  };
  // Granted event commands pass only from main on an asset page; the same commands from another
  // window or a foreign page are refused, as are opener, window and tray commands. The program's
  // own commands are checked only where they are refused: from another window or from a page
  // outside the assets.
  const Case cases[] = {
      {"main", "event|listen", {{"event", "status"}}, true, true},
      {"main", "event|listen", {{"event", "level"}}, true, true},
      {"main", "event|emit", {{"event", "ping"}}, true, true},
      {"main", "event|emit_to", {{"target", "main"}, {"event", "ping"}}, true, true},
      {"other", "event|listen", {{"event", "status"}}, true, false},
      {"main", "event|listen", {{"event", "status"}}, false, false},
      {"main", "opener|open_url", {{"url", "https://example.com"}}, true, false},
      {"main", "opener|open_path", {{"path", "/tmp"}}, true, false},
      {"main", "opener|reveal_item_in_dir", {{"paths", {"/tmp"}}}, true, false},
      {"main", "window|hide", nlohmann::json::object(), true, false},
      {"main", "tray|set_icon", nlohmann::json::object(), true, false},
      // The program's own commands: from the popover's page alone.
      {"other", "toggle", nlohmann::json::object(), true, false},
      {"main", "toggle", nlohmann::json::object(), false, false},
      {"other", "select_microphone", {{"name", "Headset"}}, true, false},
      {"main", "select_microphone", {{"name", "Headset"}}, false, false},
  };
  // wait_reply blocks until the invoked command answers, and every refusal's text must contain
  // "not allowed".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + " " + c.command);
    const auto reply =
        app.shell().wait_reply(app.shell().invoke(c.label, c.command, c.args, c.from_asset_page));
    ASSERT_TRUE(reply.answered);
    EXPECT_EQ(reply.ok, c.admitted) << reply.text;
    if (!c.admitted) {
      EXPECT_NE(reply.text.find("not allowed"), std::string::npos) << reply.text;
    }
  }
  // An admitted unlisten ends a subscription that listen made.
  const auto listened =
      app.shell().wait_reply(app.shell().invoke("main", "event|listen", {{"event", "status"}}));
  // The listen reply's text is parsed as JSON and handed back as eventId, so unlisten ends the
  // very subscription listen created.
  ASSERT_TRUE(listened.ok);
  const auto unlistened = app.shell().wait_reply(
      app.shell().invoke("main", "event|unlisten",
                         {{"event", "status"}, {"eventId", nlohmann::json::parse(listened.text)}}));
  EXPECT_TRUE(unlistened.ok) << unlistened.text;
}

TEST(AppContext, ShellServesThePageFromTheTable) {
  vornix::testing::FakeApp app;
  // The shell's assets are reached through the handle's context and must answer exactly as
  // ASSET_TABLE does.
  const auto& assets = app.handle().context().assets;
  ASSERT_NE(assets, nullptr);
  EXPECT_EQ(assets->get("/fonts/OFL.txt"), ASSET_TABLE.get("/fonts/OFL.txt"));
  EXPECT_TRUE(assets->get("/fonts/OFL.txt").has_value());
  // Keys need their leading slash; the same path without it finds nothing.
  EXPECT_EQ(assets->get("fonts/OFL.txt"), std::nullopt);
}

TEST(SemanticVersion, ParsesAndRefuses) {
  struct Case {
    std::string_view text;
    std::optional<SemanticVersion> version;
  };
  // Leading zeros in version numbers or numeric pre-release parts, empty or doubled identifiers,
  // underscores, a second plus and surrounding text are refused. A number at the largest 64-bit
  // unsigned value parses, and one above it is refused rather than wrapping.
  const Case cases[] = {
      {"1.0.0", SemanticVersion{1, 0, 0, "", ""}},
      {"0.0.0", SemanticVersion{0, 0, 0, "", ""}},
      {"10.20.30", SemanticVersion{10, 20, 30, "", ""}},
      {"1.2.3-alpha.1", SemanticVersion{1, 2, 3, "alpha.1", ""}},
      {"1.2.3-0.3.7", SemanticVersion{1, 2, 3, "0.3.7", ""}},
      {"1.2.3+build.007", SemanticVersion{1, 2, 3, "", "build.007"}},
      {"1.2.3-rc-1+sha.5114f85", SemanticVersion{1, 2, 3, "rc-1", "sha.5114f85"}},
      {"18446744073709551615.0.0", SemanticVersion{18446744073709551615u, 0, 0, "", ""}},
      {"", std::nullopt},
      {"1", std::nullopt},
      {"1.0", std::nullopt},
      {"1.0.0.0", std::nullopt},
      {"01.0.0", std::nullopt},
      {"1.00.0", std::nullopt},
      {"1.0.-1", std::nullopt},
      {"v1.0.0", std::nullopt},
      {" 1.0.0", std::nullopt},
      {"1.0.0-", std::nullopt},
      {"1.0.0-01", std::nullopt},
      {"1.0.0-a..b", std::nullopt},
      {"1.0.0-a_b", std::nullopt},
      {"1.0.0+", std::nullopt},
      {"1.0.0+a+b", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto parsed = parse_semantic_version(c.text);
    if (c.version) {
      // The error text is streamed so a refused valid version says why it was refused.
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, *c.version);
    } else {
      EXPECT_FALSE(parsed.has_value());
    }
  }
}

}  // namespace
}  // namespace vornix::app_context
