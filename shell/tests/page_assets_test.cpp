// How the asset scheme turns request paths into keys and types and merges hash sources into the
// policy.

#include "page_assets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornix_shell {
namespace {

// Each case pairs a request path with the key expected from assets::key_for_path, or nullopt where
// the path must be rejected. Empty and "/" map to "/index.html", and a missing leading slash is
// added. Escapes are decoded before checking. Malformed escapes, an encoded NUL and any ".."
// segment, even spelled "%2e%2e", give no key.
TEST(PageAssets, RequestPathsBecomeKeys) {
  struct Case {
    std::string path;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"/index.html", "/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"main.js", "/main.js"},
      {"/fonts/inter-tight-latin-400.woff2", "/fonts/inter-tight-latin-400.woff2"},
      {"/fonts/OFL%2Etxt", "/fonts/OFL.txt"},
      {"/a%20b.css", "/a b.css"},
      {"/Index.html", "/Index.html"},  // keys are case-sensitive: no folding here
      {"/%zz.js", std::nullopt},
      {"/bad%2", std::nullopt},
      {"/nul%00.js", std::nullopt},
      {"/../secret", std::nullopt},
      {"/fonts/../index.html", std::nullopt},
      {"/%2e%2e/index.html", std::nullopt},
  };
  // Streaming the path into the failure message names the failing entry, which the loop would
  // otherwise hide.
  for (const auto& c : cases) EXPECT_EQ(assets::key_for_path(c.path), c.key) << c.path;
}

// By these cases, the type follows the last segment's extension, matched without regard to case
// ("/icon.SVG" gives image/svg+xml). A key without an extension, or whose only dot is in a
// directory such as "/dir.js/file", falls back to application/octet-stream.
TEST(PageAssets, TypesComeFromTheExtension) {
  struct Case {
    const char* key;
    const char* type;
  };
  const std::vector<Case> cases = {
      {"/index.html", "text/html"},
      {"/main.js", "text/javascript"},
      {"/style.css", "text/css"},
      {"/fonts/a.woff2", "font/woff2"},
      {"/fonts/OFL.txt", "text/plain"},
      {"/icon.SVG", "image/svg+xml"},
      {"/pixel.png", "image/png"},
      {"/data.json", "application/json"},
      {"/noextension", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(assets::mime_type_for(c.key), c.type) << c.key;
}

// Several rules show here. No hashes leaves the policy unchanged. A repeated hash appears once, in
// first-seen order. A new directive is appended at the end. A directive without default-src holds
// just the hashes. Stray spaces and empty directives are dropped from the output.
TEST(PageAssets, HashSourcesJoinThePolicy) {
  const std::string policy =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
      "connect-src ipc: http://bridge.localhost";
  const CspHash script{CspHashKind::kScript, "'sha256-AAA='"};
  const CspHash script2{CspHashKind::kScript, "'sha256-BBB='"};
  const CspHash style{CspHashKind::kStyle, "'sha256-CCC='"};
  struct Case {
    std::string policy;
    std::vector<CspHash> hashes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {policy, {}, policy},
      // No script-src: one made from default-src's sources, which it replaces for scripts.
      {policy,
       {script, script2, script},
       policy + "; script-src 'self' 'sha256-AAA=' 'sha256-BBB='"},
      // A hash would switch 'unsafe-inline' off, so a style-src allowing inline code stays.
      {policy, {style}, policy},
      {"default-src 'none'; script-src 'self'",
       {script, style},
       "default-src 'none'; script-src 'self' 'sha256-AAA='; style-src 'none' 'sha256-CCC='"},
      {"img-src data:", {script}, "img-src data:; script-src 'sha256-AAA='"},
      {"  default-src  'self' ;; ",
       {script},
       "default-src 'self'; script-src 'self' 'sha256-AAA='"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assets::policy_with_hashes(c.policy, c.hashes), c.expected) << c.policy;
  }
}

}  // namespace
}  // namespace vornix_shell
