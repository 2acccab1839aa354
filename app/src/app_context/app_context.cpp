/*
 * Parses the compiled-in version text, assembles the `AppContext` record and turns it into the
 * shell's `Context`. `parse_semantic_version` cuts off build metadata at the first '+', then the
 * pre-release at the first '-' of what remains, and then splits the rest into exactly three
 * numbers. Each error names the part that failed. `build_context` groups the compiled grant rows
 * into one entry per command and points at the asset table without owning it. `shell_context`
 * flattens that grant back into one shell rule per command and window pattern, and copies the
 * window icon's pixels.
 */
#include "vornix/app_context/app_context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "grant.hpp"
#include "vornix/base/fatal.hpp"

namespace vornix::app_context {
namespace {

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Only digits reach `from_chars`, so it never sees a sign or an empty text, and "0" alone passes
// the leading-zero check. After that, the only way `from_chars` can fail is overflow above 2^64-1,
// as with "18446744073709551616", which is reported as too large.
std::expected<std::uint64_t, std::string> parse_number(std::string_view text,
                                                       std::string_view what) {
  if (!is_digits(text)) return std::unexpected(fmt::format("the {} is not a number", what));
  if (text.size() > 1 && text.front() == '0') {
    return std::unexpected(fmt::format("the {} has a leading zero", what));
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::unexpected(fmt::format("the {} is too large", what));
  }
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones without leading zeros
// when `numeric_rule` holds (pre-release, not build metadata).
std::expected<void, std::string> check_identifiers(std::string_view text, std::string_view what,
                                                   bool numeric_rule) {
  // Walks the text part by part. With `numeric_rule`, "rc.01" passes "rc" and then refuses "01".
  // "1..2", a trailing dot and an empty text each yield an empty part, so "1.0.0-" and "1.0.0+"
  // are rejected.
  for (std::size_t begin = 0;;) {
    const std::size_t dot = text.find('.', begin);
    const std::string_view part =
        text.substr(begin, dot == std::string_view::npos ? dot : dot - begin);
    if (part.empty()) return std::unexpected(fmt::format("the {} has an empty identifier", what));
    if (!std::ranges::all_of(part, is_identifier_char)) {
      return std::unexpected(fmt::format("the {} has a character outside [0-9A-Za-z-]", what));
    }
    // A part mixing digits and letters, such as "0a", is not numeric, so its leading zero is
    // allowed.
    if (numeric_rule && is_digits(part) && part.size() > 1 && part.front() == '0') {
      return std::unexpected(fmt::format("the {} has a number with a leading zero", what));
    }
    if (dot == std::string_view::npos) return {};
    begin = dot + 1;
  }
}

std::vector<GrantEntry> resolve_grant() {
  // One entry per command, its rules in pattern order (the compiled grant is sorted that way).
  // Every rule is for pages from the asset table, with no web-view pattern and no scope.
  std::vector<GrantEntry> grant;
  for (const detail::CompiledGrant& item : detail::GRANT) {
    // Only adjacent rows with the same command are merged. If GRANT listed one command's rows
    // apart, that command would get two entries.
    if (grant.empty() || grant.back().command != item.command) {
      grant.push_back(GrantEntry{.command = std::string(item.command), .rules = {}});
    }
    grant.back().rules.push_back(GrantRule{
        .window_pattern = std::string(item.window_pattern), .webview_pattern = {}, .local = true});
  }
  return grant;
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::string_view core = text;
  // '+' is handled first so that a '-' inside build metadata is not taken as the pre-release
  // start. For example, "1.0.0-rc.1+build-7" gives the build "build-7" and the pre-release "rc.1".
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    const std::string_view build = core.substr(plus + 1);
    if (auto checked = check_identifiers(build, "build metadata", false); !checked) {
      return std::unexpected(checked.error());
    }
    version.build = build;
    core = core.substr(0, plus);
  }
  if (const std::size_t minus = core.find('-'); minus != std::string_view::npos) {
    const std::string_view pre_release = core.substr(minus + 1);
    if (auto checked = check_identifiers(pre_release, "pre-release", true); !checked) {
      return std::unexpected(checked.error());
    }
    version.pre_release = pre_release;
    core = core.substr(0, minus);
  }
  const std::size_t first = core.find('.');
  const std::size_t second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (second == std::string_view::npos || core.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected("a version is three numbers separated by dots");
  }
  const auto major = parse_number(core.substr(0, first), "major version");
  if (!major) return std::unexpected(major.error());
  const auto minor = parse_number(core.substr(first + 1, second - first - 1), "minor version");
  if (!minor) return std::unexpected(minor.error());
  const auto patch = parse_number(core.substr(second + 1), "patch version");
  if (!patch) return std::unexpected(patch.error());
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

AppContext build_context(const AssetTable& assets) {
  auto version = parse_semantic_version(VERSION_TEXT);
  // `build_context` has no error result, so a version text that does not parse goes to `fatal`
  // instead of producing a record.
  if (!version) vornix_base::fatal("the version is a semantic version");
  AppContext context{
      .configuration =
          Configuration{
              .product_name = std::string(PRODUCT_NAME),
              .main_binary_name = std::string(MAIN_BINARY_NAME),
              .version = std::string(VERSION_TEXT),
              .identifier = std::string(IDENTIFIER),
              .content_security_policy = std::string(CONTENT_SECURITY_POLICY),
              .global_page_api = true,
              .page_folder = std::string(PAGE_FOLDER),
              .bundle_icons = {BUNDLE_ICONS.begin(), BUNDLE_ICONS.end()},
          },
      .assets = &assets,
      .default_window_icon = WINDOW_ICON,
      .package =
          PackageInfo{
              .name = std::string(PRODUCT_NAME),
              .version = std::move(*version),
              .authors = {},
              .description = {},
              .package_name = std::string(PACKAGE_NAME),
          },
      .grant = resolve_grant(),
      .global_page_scripts = {vornix_shell::page_api_script(),
                              vornix_shell::opener_page_api_script()},
  };
  return context;
}

vornix_shell::Context shell_context(const AppContext& context) {
  // The `assets` field uses the aliasing constructor with an empty owner. The pointer holds no
  // reference count and deletes nothing, so the table must outlive every copy of this `Context`.
  vornix_shell::Context shell{
      .product_name = context.configuration.product_name,
      .identifier = context.configuration.identifier,
      .version = context.configuration.version,
      .csp = context.configuration.content_security_policy,
      // The table is static data: the pointer owns nothing.
      .assets = std::shared_ptr<const vornix_shell::AssetProvider>(std::shared_ptr<const void>{},
                                                                   context.assets),
      .grant = {},
      // The program's own page commands come from the popover's page alone.
      .command_windows = {std::string(MAIN_WINDOW)},
      .global_scripts = {context.global_page_scripts.begin(), context.global_page_scripts.end()},
      .window_icon =
          vornix_shell::Image{
              .rgba = {context.default_window_icon.rgba.begin(),
                       context.default_window_icon.rgba.end()},
              .width = context.default_window_icon.width,
              .height = context.default_window_icon.height,
          },
  };
  // Each pattern of a command becomes its own shell rule repeating that command. `webview_pattern`
  // and `local` are not passed on, since every rule has the same values for them.
  for (const GrantEntry& entry : context.grant) {
    for (const GrantRule& rule : entry.rules) {
      shell.grant.push_back({.command = entry.command, .window_pattern = rule.window_pattern});
    }
  }
  return shell;
}

}  // namespace vornix::app_context
