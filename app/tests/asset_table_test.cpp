/*
 * Checks ASSET_TABLE against the files on disk: it must list exactly the page files outside the
 * excluded folder plus three font files, and find each by exact key with its original bytes. It
 * also checks the page's CSP hash sources. Further tests build small tables from streams
 * compressed here with brotli to test decompression of any size and the fatal error on damaged
 * streams.
 */
#include "vornix/app_context/asset_table.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"
#include "vornix/base/fatal.hpp"

namespace vornix::app_context {
namespace {

using vornix::testing::read_file;

// Both folders come from build-time definitions.
const std::filesystem::path PAGE_FOLDER = std::filesystem::path(VORNIX_SOURCE_DIR) / "ui";
const std::filesystem::path FONTS_FOLDER = VORNIX_FONTS_DIR;

// Key to file: every file of the page folder but its browser tests, and the three font files.
std::map<std::string, std::filesystem::path> expected_files() {
  // std::map keeps the keys sorted, which the listing test relies on when it compares against its
  // sorted list.
  std::map<std::string, std::filesystem::path> files;
  // Without a page folder only the three fonts are expected.
  if (std::filesystem::is_directory(PAGE_FOLDER)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(PAGE_FOLDER)) {
      if (entry.is_regular_file()) {
        // generic_string gives forward slashes on every platform, e.g. "sub/a.css" then becomes
        // "/sub/a.css" below.
        std::string key = entry.path().lexically_relative(PAGE_FOLDER).generic_string();
        // The excluded name is a string literal joined with "/" at compile time, so only files
        // inside that folder are skipped, not a file whose name merely starts with it.
        if (key.starts_with(VORNIX_PAGE_EXCLUDED "/")) continue;
        key.insert(key.begin(), '/');
        files[key] = entry.path();
      }
    }
  }
  for (const char* font :
       {"inter-tight-latin-400.woff2", "inter-tight-latin-600.woff2", "OFL.txt"}) {
    files[std::string("/fonts/") + font] = FONTS_FOLDER / font;
  }
  return files;
}

// Reinterprets the bytes as characters without any check, for comparisons with file text.
std::string as_string(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// SHA-256 through OpenSSL's one-shot digest, written as a hash source.
std::string sha256_source_of(const std::string& bytes) {
  // SHA-256 gives 32 bytes.
  unsigned char digest[32];
  unsigned int size = 0;
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value; on failure a string is still returned.
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(size, 32u);
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string base64;
  // Hand-written base64: 32 bytes make 11 groups of three. The last group, at i = 30, has only two
  // bytes, so it ends in one '=' and the text is 44 characters long.
  for (std::size_t i = 0; i < 32; i += 3) {
    // Packs up to three bytes big-endian into 24 bits, with missing bytes as zero; each 6-bit
    // slice then picks one alphabet character.
    const unsigned chunk = (digest[i] << 16) | (i + 1 < 32 ? digest[i + 1] << 8 : 0) |
                           (i + 2 < 32 ? digest[i + 2] : 0);
    base64 += alphabet[(chunk >> 18) & 63];
    base64 += alphabet[(chunk >> 12) & 63];
    base64 += i + 1 < 32 ? alphabet[(chunk >> 6) & 63] : '=';
    base64 += i + 2 < 32 ? alphabet[chunk & 63] : '=';
  }
  // The digest is wrapped in quotes with the sha256- prefix, the form a CSP hash source takes.
  return "'sha256-" + base64 + "'";
}

std::vector<std::uint8_t> compress(const std::string& bytes) {
  // Allocates the worst-case size, then trims to the size the encoder reports having written.
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

TEST(AssetTable, HoldsEveryPageFileAndTheFonts) {
  const auto files = expected_files();
  std::vector<std::string> listed;
  const auto stored = ASSET_TABLE.list();
  // list and entries agree in length and order, and list hands out the stored compressed bytes
  // themselves, as the data pointer check shows.
  ASSERT_EQ(stored.size(), ASSET_TABLE.entries().size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    listed.push_back(stored[i].key);
    EXPECT_EQ(stored[i].key, ASSET_TABLE.entries()[i].key);
    EXPECT_EQ(stored[i].bytes.data(), ASSET_TABLE.entries()[i].stored.data());
  }
  std::vector<std::string> expected;
  for (const auto& [key, path] : files) expected.push_back(key);
  // Only the listed keys need sorting; the map already gave the expected keys in order.
  std::ranges::sort(listed);
  EXPECT_EQ(listed, expected);
}

TEST(AssetTable, LooksUpExactKeysAndReturnsTheFiles) {
  std::size_t stored = 0;
  std::size_t original = 0;
  for (const auto& [key, path] : expected_files()) {
    SCOPED_TRACE(key);
    const auto bytes = ASSET_TABLE.get(key);
    ASSERT_TRUE(bytes.has_value());
    const std::string file = read_file(path);
    EXPECT_EQ(as_string(*bytes), file);
    original += file.size();
    // Without the leading slash, or in another case, nothing is found.
    EXPECT_EQ(ASSET_TABLE.get(key.substr(1)), std::nullopt);
    std::string upper = key;
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
    if (upper != key) {
      EXPECT_EQ(ASSET_TABLE.get(upper), std::nullopt);
    }
  }
  for (const AssetEntry& entry : ASSET_TABLE.entries()) stored += entry.stored.size();
  // Compression must shrink the table overall: stored bytes across all entries stay below the
  // original file sizes.
  EXPECT_LT(stored, original);
  // The empty key, the root, folder keys, a trailing or doubled slash and an unknown name all find
  // nothing.
  for (const char* missing :
       {"", "/", "/fonts", "/fonts/", "/index.html/", "//index.html", "/zzz"}) {
    EXPECT_EQ(ASSET_TABLE.get(missing), std::nullopt) << missing;
  }
}

TEST(AssetTable, ScriptHashIsTheSha256OfMainJsForEveryPage) {
  // Skipped when the page has no main.js, since no script hash could be checked.
  if (!std::filesystem::exists(PAGE_FOLDER / "main.js")) GTEST_SKIP() << "the page has no main.js";
  const std::string expected = sha256_source_of(read_file(PAGE_FOLDER / "main.js"));
  const auto stored_script = ASSET_TABLE.get("/main.js");
  ASSERT_TRUE(stored_script.has_value());
  // The served script must hash the same as the file on disk.
  EXPECT_EQ(sha256_source_of(as_string(*stored_script)), expected);
  // A page missing from the table still gets the every-page script hash.
  for (const char* page : {"/index.html", "/no-such-page.html"}) {
    SCOPED_TRACE(page);
    // index.html holds no inline code: only the page script's hash.
    const auto hashes = asset_provider()->csp_hashes(page);
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0].kind, vornix_shell::CspHashKind::kScript);
    EXPECT_EQ(hashes[0].source, expected);
  }
}

TEST(AssetTable, PageSourcesComeBeforeTheSourcesForEveryPage) {
  static constexpr HashSource every[] = {{HashKind::Script, "'sha256-script'"}};
  static constexpr HashSource inline_index[] = {{HashKind::Style, "'sha256-style'"},
                                                {HashKind::Script, "'sha256-inline'"}};
  static constexpr PageHashes pages[] = {{"/index.html", inline_index}, {"/plain.html", {}}};
  // The arguments are the entries, the sources for every page, and the per-page sources.
  const AssetTable table({}, every, pages);
  struct Case {
    std::string_view page;
    std::vector<std::string_view> sources;
  };
  // A page's own sources come first, in their order, then the every-page ones; an unlisted page or
  // an empty list gets only the every-page sources.
  const Case cases[] = {
      {"/index.html", {"'sha256-style'", "'sha256-inline'", "'sha256-script'"}},
      {"/plain.html", {"'sha256-script'"}},
      {"/other.html", {"'sha256-script'"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> got;
    for (const HashSource& source : table.hash_sources(c.page)) got.push_back(source.source);
    EXPECT_EQ(got, c.sources) << c.page;
  }
  // csp_hashes keeps the same order and maps each kind to the shell's kind.
  const auto hashes = table.csp_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 3u);
  EXPECT_EQ(hashes[0],
            (vornix_shell::CspHash{vornix_shell::CspHashKind::kStyle, "'sha256-style'"}));
  EXPECT_EQ(hashes[1].kind, vornix_shell::CspHashKind::kScript);
}

TEST(AssetTable, DecompressesEntriesOfAnySize) {
  // 3 << 20 is 3,145,728 zero bytes, which compress to a few bytes, so the output size cannot be
  // judged from the stored size.
  const std::string zeros(3 << 20, '\0');  // stored in a few bytes: the buffer has to grow
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  const std::string empty;
  const auto zeros_stored = compress(zeros);
  const auto text_stored = compress(text);
  // An empty input still compresses to a stream, which must decode to an empty vector rather than
  // to nullopt.
  const auto empty_stored = compress(empty);
  const AssetEntry entries[] = {
      {"/empty", empty_stored}, {"/text", text_stored}, {"/zeros", zeros_stored}};
  const AssetTable table(entries, {}, {});
  EXPECT_EQ(table.get("/zeros").value(), std::vector<std::uint8_t>(zeros.begin(), zeros.end()));
  EXPECT_EQ(as_string(table.get("/text").value()), text);
  EXPECT_EQ(table.get("/empty").value(), std::vector<std::uint8_t>{});
}

TEST(AssetTable, DamagedStreamIsABrokenInvariant) {
  const auto good = compress("some page text");
  // truncated drops the stream's last byte, trailing adds a byte after its end, and garbage is not
  // a brotli stream at all.
  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 1);
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  const std::vector<std::uint8_t> garbage = {0xFF, 0xFF, 0xFF, 0xFF};
  const AssetEntry entries[] = {
      {"/garbage", garbage}, {"/trailing", trailing}, {"/truncated", truncated}};
  const AssetTable table(entries, {}, {});
  for (const AssetEntry& entry : entries) {
    SCOPED_TRACE(entry.key);
    // get must throw FatalError with this message for each entry; returning at all counts as a
    // failure.
    try {
      table.get(entry.key);
      ADD_FAILURE() << "decompressed";
    } catch (const vornix_base::FatalError& error) {
      EXPECT_STREQ(error.what(), "page assets are one brotli stream each");
    }
  }
}

}  // namespace
}  // namespace vornix::app_context
