#pragma once

// The build-time side of the compiled-in data: checking the catalogs, compressing and hashing the
// page files, decoding the window icon, and writing all of it as C++ sources for vornix_app_core.
// Used by the vornix_embed tool that the build runs, and by the tests of that tool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vornix::embed {

using Bytes = std::vector<std::uint8_t>;

struct NamedFile {
  std::string name;  // the catalog's code, or the asset's key
  std::filesystem::path path;
};

std::expected<Bytes, std::string> read_file(const std::filesystem::path& path);

// Checks that every catalog is one JSON object of strings without repeated keys, and that all
// hold the keys of the first one in the same order. The error names the file and the key.
std::expected<void, std::string> check_catalogs(const std::vector<NamedFile>& catalogs);

// The content-security-policy hash source of `bytes`: 'sha256-<Base64 of the SHA-256 digest>'.
std::string sha256_hash_source(std::string_view bytes);

enum class InlineKind { Script, Style };

struct InlineCode {
  InlineKind kind;
  std::string text;  // exactly the characters between the start tag and the end tag
};

// The code written inline in an HTML page: the contents of its script elements without a src
// attribute and of its style elements, in document order. Comments are skipped.
std::vector<InlineCode> inline_code(std::string_view html);

// One brotli stream (RFC 7932) at the highest quality.
Bytes brotli_compress(std::string_view bytes, std::string_view key);

// The page's files: every regular file below each folder (keyed by `prefix` + relative path with
// "/" separators) but those below the `excluded` subfolders (relative paths, such as "tests"),
// and each single file (keyed by its name); sorted by key. Two files with the same key are an
// error.
std::expected<std::vector<NamedFile>, std::string> collect_assets(
    const std::vector<NamedFile>& folders, const std::vector<NamedFile>& files,
    const std::vector<std::string>& excluded = {});

// The C++ source that defines vornix::app_context::ASSET_TABLE from the given files.
std::expected<std::string, std::string> asset_table_source(const std::vector<NamedFile>& assets);

// The C++ source that defines vornix::i18n::CATALOG_TABLE (after checking the catalogs).
std::expected<std::string, std::string> catalog_table_source(
    const std::vector<NamedFile>& catalogs);

struct GrantItem {
  std::string command;         // full bridge name, "event|listen"
  std::string window_pattern;  // glob pattern of window labels
};

// Resolves a window capability (JSON: "windows": [patterns], "local": true, "permissions":
// [permission or set names]) into the commands it admits, sorted by command and then pattern.
// Only local capabilities and the event bridge's permissions exist; anything else is an error
// naming the file and the entry.
std::expected<std::vector<GrantItem>, std::string> resolve_capability(
    const std::filesystem::path& capability);

// The C++ source that defines vornix::app_context::GRANT from the capabilities.
std::expected<std::string, std::string> grant_source(
    const std::vector<std::filesystem::path>& capabilities);

// The C++ source that defines the tray images (PNG bytes) and WINDOW_ICON (decoded pixels).
std::expected<std::string, std::string> images_source(const std::filesystem::path& tray_off,
                                                      const std::filesystem::path& tray_on,
                                                      const std::filesystem::path& window_icon);

}  // namespace vornix::embed
