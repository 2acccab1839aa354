/*
 * Serves page assets from ASSET_TABLE, each stored as one brotli stream, to the shell through the
 * AssetProvider interface. get finds one entry by key and decompresses it on every call. list
 * hands out the keys with their stored, still compressed bytes. csp_hashes converts the page's own
 * hash sources, followed by the ones shared by every page, into the shell's CSP hash type.
 */
#include "vornix/app_context/asset_table.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "vornix/base/brotli.hpp"
#include "vornix/base/fatal.hpp"

namespace vornix::app_context {
namespace {

std::vector<std::uint8_t> decompress(std::span<const std::uint8_t> stored) {
  auto plain = vornix_base::brotli_decompress(stored);
  // A stream that fails to decompress ends the program instead of returning none, so none from get
  // can only mean an unknown key.
  if (!plain) vornix_base::fatal("page assets are one brotli stream each");
  return std::move(*plain);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  // lower_bound needs entries_ sorted by key. The equality test below turns "first key not less
  // than key" into an exact match.
  const auto found = std::ranges::lower_bound(entries_, key, {}, &AssetEntry::key);
  if (found == entries_.end() || found->key != key) return std::nullopt;
  return decompress(found->stored);
}

std::vector<vornix_shell::StoredAsset> AssetTable::list() const {
  std::vector<vornix_shell::StoredAsset> assets;
  assets.reserve(entries_.size());
  for (const AssetEntry& entry : entries_) assets.push_back({std::string(entry.key), entry.stored});
  return assets;
}

std::vector<vornix_shell::CspHash> AssetTable::csp_hashes(std::string_view key) const {
  std::vector<vornix_shell::CspHash> hashes;
  for (const HashSource& source : hash_sources(key)) {
    hashes.push_back({source.kind == HashKind::Script ? vornix_shell::CspHashKind::kScript
                                                      : vornix_shell::CspHashKind::kStyle,
                      std::string(source.source)});
  }
  return hashes;
}

std::shared_ptr<const vornix_shell::AssetProvider> asset_provider() {
  // The aliasing constructor with an empty owner points at the static table without owning it, so
  // nothing is ever deleted through this pointer.
  return {std::shared_ptr<const void>{}, &ASSET_TABLE};
}

std::vector<HashSource> AssetTable::hash_sources(std::string_view key) const {
  std::vector<HashSource> sources;
  const auto page = std::ranges::find(per_page_, key, &PageHashes::page);
  if (page != per_page_.end()) sources.assign(page->sources.begin(), page->sources.end());
  // Shared sources always follow the page's own. A key with no per_page_ entry still gets
  // every_page_.
  sources.insert(sources.end(), every_page_.begin(), every_page_.end());
  return sources;
}

}  // namespace vornix::app_context
