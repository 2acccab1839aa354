/*
 * Chooses the interface catalog from the compiled-in CATALOG_TABLE: the first preferred language
 * whose language part matches a catalog code wins, with "en" as the fallback. The chosen and
 * fallback catalogs are parsed into maps once per process. translate tries the key with a platform
 * suffix and then plain, first in the chosen catalog and then in the fallback. When all of these
 * miss, it returns the key itself.
 */
#include "vornix/i18n/catalogs.hpp"

#include <algorithm>

#include "catalog_json.hpp"
#include "vornix/base/fatal.hpp"

namespace vornix::i18n {
namespace {

constexpr std::string_view FALLBACK_CODE = "en";

const CatalogSource& catalog_source(std::string_view code) {
  const auto found = std::ranges::find(CATALOG_TABLE, code, &CatalogSource::code);
  // Callers pass codes taken from CATALOG_TABLE itself or FALLBACK_CODE, so a miss is fatal.
  if (found == CATALOG_TABLE.end()) vornix_base::fatal("picked from the catalogs");
  return *found;
}

// The language part of a tag, ASCII lower-cased; empty when the tag starts with a separator.
std::string language_part(std::string_view tag) {
  // For example, "pt_BR.UTF-8" gives "pt" and "De-AT" gives "de". A tag with no separator is kept
  // whole, and "-x" gives an empty part.
  std::string part(tag.substr(0, tag.find_first_of("-.@_")));
  for (char& c : part) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return part;
}

std::string_view find_in(const CatalogMap& map, std::string_view key) {
  const auto found = map.find(key);
  // A missing key returns a view with null data, which callers can tell apart from a present but
  // empty text.
  return found == map.end() ? std::string_view{} : std::string_view(found->second);
}

}  // namespace

CatalogMap parse_catalog(std::string_view json) {
  auto members = detail::read_catalog_members(json);
  if (!members) vornix_base::fatal("catalogs are validated at build time");
  CatalogMap map;
  // insert_or_assign lets a later duplicate key replace an earlier one.
  for (auto& [key, text] : *members) map.insert_or_assign(std::move(key), std::move(text));
  return map;
}

std::string_view choose_language(std::span<const std::string> preferred_languages) {
  for (const std::string& tag : preferred_languages) {
    const std::string part = language_part(tag);
    // Tags that start with a separator are skipped.
    if (part.empty()) continue;
    const auto found = std::ranges::find(CATALOG_TABLE, part, &CatalogSource::code);
    if (found != CATALOG_TABLE.end()) return found->code;
  }
  return FALLBACK_CODE;
}

Catalogs build_catalogs(std::span<const std::string> preferred_languages) {
  // Both lookups are resolved before parsing, so a bad code fails before any work is done.
  const CatalogSource& chosen = catalog_source(choose_language(preferred_languages));
  const CatalogSource& fallback = catalog_source(FALLBACK_CODE);
  return Catalogs{
      .language = chosen.code,
      .text = chosen.text,
      .chosen = parse_catalog(chosen.text),
      .fallback = parse_catalog(fallback.text),
  };
}

const Catalogs& load_catalogs(const vornix_shell::AppHandle& app) {
  // A function-local static: built once, and concurrent first callers wait for it.
  static const Catalogs catalogs = build_catalogs(app.preferred_languages());
  return catalogs;
}

std::string_view translate(const vornix_shell::AppHandle& app, std::string_view key) {
  return translate_in(load_catalogs(app), key, PLATFORM);
}

std::string_view translate_in(const Catalogs& catalogs, std::string_view key,
                              std::string_view platform) {
  std::string platform_key;
  platform_key.reserve(key.size() + 1 + platform.size());
  platform_key.append(key).append(".").append(platform);
  for (const CatalogMap* map : {&catalogs.chosen, &catalogs.fallback}) {
    // With key "quit" and platform "linux", the order is quit.linux and then quit in the chosen
    // catalog, then the same two in the fallback.
    for (std::string_view candidate : {std::string_view(platform_key), key}) {
      // Testing data() rather than empty() lets an empty translation still count as found.
      if (const std::string_view text = find_in(*map, candidate); text.data() != nullptr)
        return text;
    }
  }
  // With no text anywhere, the key itself is shown.
  return key;
}

}  // namespace vornix::i18n
