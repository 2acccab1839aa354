#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vornix/config/app_context.hpp"

namespace vornix::config {
namespace {

TEST(AppContext, IdentityAndPolicy) {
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
  EXPECT_EQ(context.default_window_icon.rgba.data(), WINDOW_ICON.rgba.data());
  EXPECT_EQ(context.default_window_icon.width, 32u);
}

TEST(AppContext, BundleIconsExist) {
  // Relative to app/, the folder of the configuration.
  for (const auto& icon : build_context(ASSET_TABLE).configuration.bundle_icons) {
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(VORNIX_SOURCE_DIR) / "app" / icon))
        << icon;
  }
}

TEST(AppContext, PackageInformation) {
  const PackageInfo package = build_context(ASSET_TABLE).package;
  EXPECT_EQ(package.name, "Vornix");
  EXPECT_EQ(package.version, (SemanticVersion{1, 0, 0, "", ""}));
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description, "");
  EXPECT_EQ(package.package_name, "vornix");
}

TEST(AppContext, GrantAdmitsTheFourEventCommandsForTheMainWindowOnly) {
  const auto grant = build_context(ASSET_TABLE).grant;
  const std::vector<std::string> commands = {"event|emit", "event|emit_to", "event|listen",
                                             "event|unlisten"};
  ASSERT_EQ(grant.size(), commands.size());
  for (std::size_t i = 0; i < grant.size(); ++i) {
    SCOPED_TRACE(commands[i]);
    EXPECT_EQ(grant[i].command, commands[i]);
    ASSERT_EQ(grant[i].rules.size(), 1u);
    EXPECT_EQ(grant[i].rules[0].window_pattern, "main");
    EXPECT_EQ(grant[i].rules[0].webview_pattern, std::nullopt);
    EXPECT_TRUE(grant[i].rules[0].local);
  }
}

TEST(SemanticVersion, ParsesAndRefuses) {
  struct Case {
    std::string_view text;
    std::optional<SemanticVersion> version;
  };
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
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, *c.version);
    } else {
      EXPECT_FALSE(parsed.has_value());
    }
  }
}

}  // namespace
}  // namespace vornix::config
