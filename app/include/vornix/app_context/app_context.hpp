#pragma once

// The application configuration: identity and version, the page's content-security policy, the
// page asset table, the default window icon, the package information, the page scripts that the
// shell runs in every page, and the permission grant of the window "main". All of it is compiled
// in; nothing is read from a file at run time and nothing is written back.
//
// Threads: `build_context` runs once at start (on any thread) and its result is handed to the
// shell's builder; afterwards the record is read-only.
//
//   auto app = std::move(builder).build(vornix::app_context::shell_context(
//       vornix::app_context::build_context(vornix::app_context::ASSET_TABLE)));

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/app_context/asset_table.hpp"
#include "vornix/app_context/images.hpp"
#include "vornix/shell/context.hpp"
#include "vornix/shell/page_api.hpp"

namespace vornix::app_context {

inline constexpr std::string_view PRODUCT_NAME = "Vornix";
inline constexpr std::string_view MAIN_BINARY_NAME = "vornix";
inline constexpr std::string_view VERSION_TEXT = "1.0.0";
// Reverse-DNS; also the name of the per-user configuration folder and of the desktop entry.
inline constexpr std::string_view IDENTIFIER = "com.kestovar.vornix";
inline constexpr std::string_view PACKAGE_NAME = "vornix";
// Scripts, fonts and the rest only from the page's origin (no inline scripts); styles also
// inline; images also from data URLs; connections only to the bridge, whose HTTP origin (where
// the web view cannot use the bridge's own scheme) is the shell's.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src ipc: http://bridge.localhost";
static_assert(CONTENT_SECURITY_POLICY.ends_with(vornix_shell::kBridgeOrigin),
              "the policy's last directive names the shell's bridge origin");
// Relative to app/, the folder of the configuration.
inline constexpr std::string_view PAGE_FOLDER = "../ui";
inline constexpr std::array<std::string_view, 5> BUNDLE_ICONS = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
    "icons/icon.ico"};
// The label of the popover window, which the capability in app/capabilities/main.json names.
inline constexpr std::string_view MAIN_WINDOW = "main";

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // without its '-'; empty when there is none
  std::string build;        // without its '+'; empty when there is none

  bool operator==(const SemanticVersion&) const = default;
};

// Parses "MAJOR.MINOR.PATCH[-PRE-RELEASE][+BUILD]" (Semantic Versioning 2.0.0): numbers without
// leading zeros, dot-separated identifiers of [0-9A-Za-z-], numeric pre-release identifiers
// without leading zeros. The error says what is wrong.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;  // the product name
  SemanticVersion version;
  std::string authors;      // empty
  std::string description;  // empty
  std::string package_name;
};

// One rule of the grant: the windows whose label matches `window_pattern` (a glob pattern),
// pages served from the asset table (local), no web-view pattern and no scope.
struct GrantRule {
  std::string window_pattern;
  std::optional<std::string> webview_pattern;
  bool local = true;
};

struct GrantEntry {
  std::string command;  // the full bridge name, e.g. "event|listen"
  std::vector<GrantRule> rules;
};

struct Configuration {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::string content_security_policy;
  bool global_page_api = true;  // the shell runs the global page scripts in every page
  std::string page_folder;
  std::vector<std::string> bundle_icons;
};

struct AppContext {
  Configuration configuration;
  const AssetTable* assets = nullptr;  // static data
  RgbaView default_window_icon;
  PackageInfo package;
  std::vector<GrantEntry> grant;  // in order; exactly the commands the window "main" may call
  std::vector<std::string_view> global_page_scripts;  // in the order the shell runs them
};

// The complete configuration around `assets` (ASSET_TABLE in the program, which lives for the
// whole process; the record refers to it without owning it).
AppContext build_context(const AssetTable& assets);

// What the shell's builder takes: identity, policy, asset provider, the grant as the shell's
// rules, the global page scripts and a copy of the window icon.
vornix_shell::Context shell_context(const AppContext& context);

}  // namespace vornix::app_context
