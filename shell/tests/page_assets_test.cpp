// How the asset scheme turns request paths into keys and types, merges hash sources into the
// policy, and decodes stored assets.

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "page_assets.hpp"
#include "vornix/shell/brotli.hpp"

namespace vornix_shell {
namespace {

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
  for (const auto& c : cases) EXPECT_EQ(assets::key_for_path(c.path), c.key) << c.path;
}

TEST(PageAssets, TypesComeFromTheExtension) {
  struct Case {
    const char* key;
    const char* type;
  };
  const std::vector<Case> cases = {
      {"/index.html", "text/html"},         {"/main.js", "text/javascript"},
      {"/style.css", "text/css"},           {"/fonts/a.woff2", "font/woff2"},
      {"/fonts/OFL.txt", "text/plain"},     {"/icon.SVG", "image/svg+xml"},
      {"/pixel.png", "image/png"},          {"/data.json", "application/json"},
      {"/noextension", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(assets::mime_type_for(c.key), c.type) << c.key;
}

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
      {policy, {script, script2, script}, policy + "; script-src 'self' 'sha256-AAA=' 'sha256-BBB='"},
      // A hash would switch 'unsafe-inline' off, so a style-src allowing inline code stays.
      {policy, {style}, policy},
      {"default-src 'none'; script-src 'self'", {script, style},
       "default-src 'none'; script-src 'self' 'sha256-AAA='; style-src 'none' 'sha256-CCC='"},
      {"img-src data:", {script}, "img-src data:; script-src 'sha256-AAA='"},
      {"  default-src  'self' ;; ", {script}, "default-src 'self'; script-src 'self' 'sha256-AAA='"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assets::policy_with_hashes(c.policy, c.hashes), c.expected) << c.policy;
  }
}

std::vector<std::uint8_t> compress(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

TEST(PageAssets, BrotliStreamsDecodeWholeOrFail) {
  std::string large;
  for (int i = 0; i < 20000; ++i) large += "line " + std::to_string(i) + "\n";
  for (const std::string& text : {std::string(), std::string("<!doctype html>"), large}) {
    const auto decoded = brotli_decompress(compress(text));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), text);
  }
  auto stored = compress(large);
  auto truncated = stored;
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(brotli_decompress(truncated).has_value());
  auto trailing = stored;
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decompress(trailing).has_value());
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x01};
  EXPECT_FALSE(brotli_decompress(garbage).has_value());
}

}  // namespace
}  // namespace vornix_shell
