// The page files: compressed, their script and style hash sources taken, then compiled in as
// vornix::app_context::ASSET_TABLE.

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>

#include "cpp_source.hpp"
#include "embed.hpp"

namespace vornix::embed {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_html(std::string_view key) {
  const std::string lower = lower_ascii(key);
  return lower.ends_with(".html") || lower.ends_with(".htm");
}

bool is_script(std::string_view key) {
  return lower_ascii(key).ends_with(".js");
}

}  // namespace

std::string sha256_hash_source(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &digest_size, EVP_sha256(), nullptr) !=
      1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  // Base64 of 32 bytes: 44 characters and a terminating NUL.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> base64{};
  const int length = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest_size));
  return fmt::format("'sha256-{}'", std::string_view(reinterpret_cast<const char*>(base64.data()),
                                                     static_cast<std::size_t>(length)));
}

std::vector<InlineCode> inline_code(std::string_view html) {
  std::vector<InlineCode> found;
  const std::string lower = lower_ascii(html);
  std::size_t at = 0;
  while ((at = lower.find('<', at)) != std::string::npos) {
    if (lower.compare(at, 4, "<!--") == 0) {
      const std::size_t end = lower.find("-->", at + 4);
      if (end == std::string::npos) break;
      at = end + 3;
      continue;
    }
    InlineKind kind;
    std::string_view name;
    if (lower.compare(at, 7, "<script") == 0) {
      kind = InlineKind::Script;
      name = "script";
    } else if (lower.compare(at, 6, "<style") == 0) {
      kind = InlineKind::Style;
      name = "style";
    } else {
      ++at;
      continue;
    }
    const std::size_t after_name = at + 1 + name.size();
    // "<scripts>" or "<style-x>" are other elements.
    if (after_name < lower.size() && !std::isspace(static_cast<unsigned char>(lower[after_name])) &&
        lower[after_name] != '>' && lower[after_name] != '/') {
      at = after_name;
      continue;
    }
    const std::size_t tag_end = lower.find('>', after_name);
    if (tag_end == std::string::npos) break;
    const std::string_view attributes(lower.data() + after_name, tag_end - after_name);
    const std::size_t close = lower.find(fmt::format("</{}", name), tag_end + 1);
    const std::size_t content_end = close == std::string::npos ? lower.size() : close;
    const bool external =
        kind == InlineKind::Script && (attributes.find(" src") != std::string_view::npos ||
                                       attributes.find("\tsrc") != std::string_view::npos ||
                                       attributes.find("\nsrc") != std::string_view::npos);
    if (!external) {
      found.push_back({kind, std::string(html.substr(tag_end + 1, content_end - tag_end - 1))});
    }
    at = content_end;
  }
  return found;
}

Bytes brotli_compress(std::string_view bytes, std::string_view key) {
  const std::string lower = lower_ascii(key);
  const BrotliEncoderMode mode = lower.ends_with(".woff2")  ? BROTLI_MODE_FONT
                                 : lower.ends_with(".png")  ? BROTLI_MODE_GENERIC
                                 : lower.ends_with(".woff") ? BROTLI_MODE_GENERIC
                                                            : BROTLI_MODE_TEXT;
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;  // the bound is not known for very large inputs
  Bytes out(size);
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, bytes.size(),
                            reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                            out.data()) == BROTLI_FALSE) {
    throw std::runtime_error(fmt::format("brotli cannot compress {}", key));
  }
  out.resize(size);
  return out;
}

std::expected<std::vector<NamedFile>, std::string> collect_assets(
    const std::vector<NamedFile>& folders, const std::vector<NamedFile>& files,
    const std::vector<std::string>& excluded) {
  std::vector<NamedFile> assets;
  for (const NamedFile& folder : folders) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator walk(folder.path, error);
    if (error) {
      return std::unexpected(fmt::format("{}: {}", folder.path.string(), error.message()));
    }
    for (const auto& entry : walk) {
      if (!entry.is_regular_file()) continue;
      const std::string relative = entry.path().lexically_relative(folder.path).generic_string();
      const bool skipped = std::ranges::any_of(excluded, [&](const std::string& subfolder) {
        return relative.starts_with(subfolder + "/");
      });
      if (!skipped) assets.push_back({folder.name + relative, entry.path()});
    }
  }
  assets.insert(assets.end(), files.begin(), files.end());
  std::ranges::sort(assets, {}, &NamedFile::name);
  const auto twin = std::ranges::adjacent_find(assets, {}, &NamedFile::name);
  if (twin != assets.end()) {
    return std::unexpected(fmt::format("two files for the key {}: {} and {}", twin->name,
                                       twin->path.string(), std::next(twin)->path.string()));
  }
  return assets;
}

std::expected<std::string, std::string> asset_table_source(const std::vector<NamedFile>& assets) {
  std::string arrays;
  std::string entries;
  std::string every_page;
  std::string page_lists;
  std::string pages;
  std::size_t stored_total = 0;
  std::size_t source_total = 0;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const NamedFile& asset = assets[i];
    const auto bytes = read_file(asset.path);
    if (!bytes) return std::unexpected(bytes.error());
    const std::string_view text = as_text(*bytes);
    const Bytes stored = brotli_compress(text, asset.name);
    stored_total += stored.size();
    source_total += bytes->size();
    arrays += fmt::format("// {}: {} bytes, {} stored\n", asset.name, bytes->size(), stored.size());
    arrays += byte_array(fmt::format("stored_{}", i), as_text(stored));
    entries +=
        fmt::format("    {{{}, {{stored_{}, {}}}}},\n", cpp_literal(asset.name), i, stored.size());
    if (is_script(asset.name)) {
      every_page +=
          fmt::format("    {{HashKind::Script, {}}},\n", cpp_literal(sha256_hash_source(text)));
    }
    if (is_html(asset.name)) {
      std::string list;
      for (const InlineCode& code : inline_code(text)) {
        list += fmt::format("    {{HashKind::{}, {}}},\n",
                            code.kind == InlineKind::Script ? "Script" : "Style",
                            cpp_literal(sha256_hash_source(code.text)));
      }
      if (list.empty()) {
        pages += fmt::format("    {{{}, {{}}}},\n", cpp_literal(asset.name));
      } else {
        page_lists += fmt::format("constexpr HashSource inline_{}[] = {{\n{}}};\n", i, list);
        pages += fmt::format("    {{{}, inline_{}}},\n", cpp_literal(asset.name), i);
      }
    }
  }
  // Empty arrays are not C++; an empty span stands for an empty list.
  const auto span_of = [](std::string_view type, std::string_view name, const std::string& items) {
    if (items.empty()) return fmt::format("constexpr std::span<const {}> {};\n", type, name);
    return fmt::format("constexpr {} {}[] = {{\n{}}};\n", type, name, items);
  };
  std::string out;
  out += "// Generated by vornix_embed from the page folder and the fonts when the program is\n";
  out += fmt::format("// built: {} files, {} bytes stored for {} bytes. Do not edit.\n",
                     assets.size(), stored_total, source_total);
  out +=
      "#include <cstdint>\n#include <span>\n\n#include \"vornix/app_context/asset_table.hpp\"\n\n";
  out += "namespace vornix::app_context {\nnamespace {\n\n";
  out += arrays;
  out += "\n";
  out += span_of("AssetEntry", "entries", entries);
  out += span_of("HashSource", "every_page", every_page);
  out += page_lists;
  out += span_of("PageHashes", "per_page", pages);
  out += "\n}  // namespace\n\n";
  out += "constinit const AssetTable ASSET_TABLE{entries, every_page, per_page};\n\n";
  out += "}  // namespace vornix::app_context\n";
  return out;
}

}  // namespace vornix::embed
