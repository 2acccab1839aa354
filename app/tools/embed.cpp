#include "embed.hpp"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "catalog_json.hpp"
#include "vornix/config/images.hpp"

namespace vornix::embed {
namespace {

std::string_view as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A C++ string literal for a short text (keys, hash sources, catalog codes).
std::string cpp_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      out += fmt::format("\\{:03o}", byte);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// An array definition holding `bytes`, 20 numbers a line.
std::string byte_array(std::string_view name, std::string_view bytes) {
  std::string out = fmt::format("alignas(16) constexpr std::uint8_t {}[{}] = {{", name,
                                std::max<std::size_t>(bytes.size(), 1));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out += (i % 20 == 0) ? "\n    " : " ";
    out += fmt::format("{},", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  if (bytes.empty()) out += "0";
  return out + "\n};\n";
}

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

std::expected<Bytes, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}: cannot be opened", path.string()));
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(fmt::format("{}: cannot be read", path.string()));
  return bytes;
}

std::expected<void, std::string> check_catalogs(const std::vector<NamedFile>& catalogs) {
  std::vector<std::string> reference_keys;
  std::string reference_name;
  for (const NamedFile& catalog : catalogs) {
    const std::string name = catalog.path.filename().string();
    const auto bytes = read_file(catalog.path);
    if (!bytes) return std::unexpected(bytes.error());
    const auto members = i18n::detail::read_catalog_members(as_text(*bytes));
    if (!members) return std::unexpected(fmt::format("{}: {}", name, members.error()));

    std::vector<std::string> keys;
    std::set<std::string_view> seen;
    for (const auto& [key, text] : *members) {
      if (!seen.insert(key).second) {
        return std::unexpected(fmt::format("{}: key \"{}\" appears more than once", name, key));
      }
      keys.push_back(key);
    }
    if (reference_name.empty()) {
      reference_name = name;
      reference_keys = std::move(keys);
      continue;
    }
    for (std::size_t i = 0; i < std::max(keys.size(), reference_keys.size()); ++i) {
      if (i >= keys.size()) {
        return std::unexpected(fmt::format("{}: key \"{}\" of {} is missing", name,
                                           reference_keys[i], reference_name));
      }
      if (i >= reference_keys.size()) {
        return std::unexpected(
            fmt::format("{}: key \"{}\" is not in {}", name, keys[i], reference_name));
      }
      if (keys[i] != reference_keys[i]) {
        return std::unexpected(fmt::format("{}: key \"{}\" stands where {} has \"{}\" (member {})",
                                           name, keys[i], reference_name, reference_keys[i],
                                           i + 1));
      }
    }
  }
  return {};
}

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
  out += "#include <cstdint>\n#include <span>\n\n#include \"vornix/config/asset_table.hpp\"\n\n";
  out += "namespace vornix::config {\nnamespace {\n\n";
  out += arrays;
  out += "\n";
  out += span_of("AssetEntry", "entries", entries);
  out += span_of("HashSource", "every_page", every_page);
  out += page_lists;
  out += span_of("PageHashes", "per_page", pages);
  out += "\n}  // namespace\n\n";
  out += "constinit const AssetTable ASSET_TABLE{entries, every_page, per_page};\n\n";
  out += "}  // namespace vornix::config\n";
  return out;
}

std::expected<std::string, std::string> catalog_table_source(
    const std::vector<NamedFile>& catalogs) {
  if (auto checked = check_catalogs(catalogs); !checked) return std::unexpected(checked.error());
  std::string arrays;
  std::string table;
  for (std::size_t i = 0; i < catalogs.size(); ++i) {
    const auto bytes = read_file(catalogs[i].path);
    if (!bytes) return std::unexpected(bytes.error());
    arrays += byte_array(fmt::format("catalog_{}", i), as_text(*bytes));
    table += fmt::format(
        "    CatalogSource{{{}, std::string_view(reinterpret_cast<const char*>(catalog_{}), "
        "{})}},\n",
        cpp_literal(catalogs[i].name), i, bytes->size());
  }
  std::string out;
  out += "// Generated by vornix_embed from app/locales when the program is built. Do not edit.\n";
  out += "#include <array>\n#include <cstdint>\n#include <string_view>\n\n";
  out += "#include \"vornix/i18n/catalogs.hpp\"\n\n";
  out += "namespace vornix::i18n {\nnamespace {\n\n" + arrays + "\n}  // namespace\n\n";
  out += fmt::format("const std::array<CatalogSource, {}> CATALOG_TABLE{{{{\n{}}}}};\n\n",
                     catalogs.size(), table);
  out += "}  // namespace vornix::i18n\n";
  return out;
}

namespace {

// The permissions of the shell's event bridge: each admits one command, and its default set
// admits all four.
const std::map<std::string, std::vector<std::string>, std::less<>>& event_permissions() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> permissions = {
      {"event:allow-emit", {"event|emit"}},
      {"event:allow-emit-to", {"event|emit_to"}},
      {"event:allow-listen", {"event|listen"}},
      {"event:allow-unlisten", {"event|unlisten"}},
      {"event:default", {"event|listen", "event|unlisten", "event|emit", "event|emit_to"}},
  };
  return permissions;
}

}  // namespace

std::expected<std::vector<GrantItem>, std::string> resolve_capability(
    const std::filesystem::path& capability) {
  const std::string name = capability.filename().string();
  const auto bytes = read_file(capability);
  if (!bytes) return std::unexpected(bytes.error());
  const auto json = nlohmann::json::parse(as_text(*bytes), nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return std::unexpected(fmt::format("{}: not a JSON object", name));
  }
  const auto windows = json.find("windows");
  if (windows == json.end() || !windows->is_array() || windows->empty()) {
    return std::unexpected(fmt::format("{}: \"windows\" is not a list of window patterns", name));
  }
  const auto local = json.find("local");
  if (local != json.end() && *local != true) {
    return std::unexpected(fmt::format("{}: only pages from the asset table may be granted", name));
  }
  if (json.contains("remote") || json.contains("webviews") || json.contains("platforms")) {
    return std::unexpected(
        fmt::format("{}: remote origins, web-view patterns and platforms are not used", name));
  }
  const auto permissions = json.find("permissions");
  if (permissions == json.end() || !permissions->is_array()) {
    return std::unexpected(fmt::format("{}: \"permissions\" is not a list", name));
  }
  std::set<std::pair<std::string, std::string>> items;
  for (const auto& permission : *permissions) {
    if (!permission.is_string()) {
      return std::unexpected(
          fmt::format("{}: a permission is not a name: {}", name, permission.dump()));
    }
    const auto found = event_permissions().find(permission.get<std::string>());
    if (found == event_permissions().end()) {
      return std::unexpected(
          fmt::format("{}: unknown permission \"{}\"", name, permission.get<std::string>()));
    }
    for (const auto& window : *windows) {
      if (!window.is_string() || window.get<std::string>().empty()) {
        return std::unexpected(
            fmt::format("{}: a window pattern is not a text: {}", name, window.dump()));
      }
      for (const std::string& command : found->second)
        items.emplace(command, window.get<std::string>());
    }
  }
  std::vector<GrantItem> grant;
  for (const auto& [command, pattern] : items) grant.push_back({command, pattern});
  return grant;
}

std::expected<std::string, std::string> grant_source(
    const std::vector<std::filesystem::path>& capabilities) {
  std::set<std::pair<std::string, std::string>> items;
  for (const auto& capability : capabilities) {
    const auto resolved = resolve_capability(capability);
    if (!resolved) return std::unexpected(resolved.error());
    for (const GrantItem& item : *resolved) items.emplace(item.command, item.window_pattern);
  }
  std::string table;
  for (const auto& [command, pattern] : items) {
    table += fmt::format("    {{{}, {}}},\n", cpp_literal(command), cpp_literal(pattern));
  }
  std::string out;
  out += "// Generated by vornix_embed from app/config when the program is built. Do not edit.\n";
  out += "#include <span>\n\n#include \"grant.hpp\"\n\n";
  out += "namespace vornix::config::detail {\nnamespace {\n\n";
  out += table.empty() ? "constexpr std::span<const CompiledGrant> grant;\n"
                       : "constexpr CompiledGrant grant[] = {\n" + table + "};\n";
  out += "\n}  // namespace\n\nconstinit const std::span<const CompiledGrant> GRANT{grant};\n\n";
  out += "}  // namespace vornix::config::detail\n";
  return out;
}

std::expected<std::string, std::string> images_source(const std::filesystem::path& tray_off,
                                                      const std::filesystem::path& tray_on,
                                                      const std::filesystem::path& window_icon) {
  const auto off = read_file(tray_off);
  if (!off) return std::unexpected(off.error());
  const auto on = read_file(tray_on);
  if (!on) return std::unexpected(on.error());
  const auto icon_png = read_file(window_icon);
  if (!icon_png) return std::unexpected(icon_png.error());
  const auto icon = config::decode_png(*icon_png);
  if (!icon) return std::unexpected(fmt::format("{}: {}", window_icon.string(), icon.error()));

  std::string out;
  out += "// Generated by vornix_embed from app/icons when the program is built. Do not edit.\n";
  out += "#include <cstdint>\n#include <span>\n\n#include \"vornix/config/images.hpp\"\n\n";
  out += "namespace vornix::config {\nnamespace {\n\n";
  out += byte_array("tray_off", as_text(*off));
  out += byte_array("tray_on", as_text(*on));
  out += fmt::format("// {}, decoded\n", window_icon.filename().string());
  out += byte_array("window_icon", as_text(icon->rgba));
  out += "\n}  // namespace\n\n";
  out +=
      fmt::format("constinit const std::span<const std::uint8_t> TRAY_ICON_OFF{{tray_off, {}}};\n",
                  off->size());
  out += fmt::format("constinit const std::span<const std::uint8_t> TRAY_ICON_ON{{tray_on, {}}};\n",
                     on->size());
  out += fmt::format("constinit const RgbaView WINDOW_ICON{{{}, {}, {{window_icon, {}}}}};\n\n",
                     icon->width, icon->height, icon->rgba.size());
  out += "}  // namespace vornix::config\n";
  return out;
}

}  // namespace vornix::embed
