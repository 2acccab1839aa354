/*
 * Serves page assets from ASSET_TABLE, whose entries are sorted by key and each hold one brotli
 * stream, and decodes them with the brotli library's streaming decoder. get binary-searches the
 * table and decompresses one asset per call into a buffer that doubles until the whole output
 * fits. list returns the stored bytes as they are, and csp_hashes maps the page's own hash
 * sources, followed by those of every page, into the shell's CSP hash type. asset_provider exposes
 * the static table without owning it.
 */
#include "vornix/config/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "vornix/base/fatal.hpp"

namespace vornix::config {
namespace {

std::vector<std::uint8_t> decompress(std::span<const std::uint8_t> stored) {
  const auto destroy = [](BrotliDecoderState* state) { BrotliDecoderDestroyInstance(state); };
  std::unique_ptr<BrotliDecoderState, decltype(destroy)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), destroy);
  // A null state means the decoder could not be created, which is fatal.
  if (!state) vornix_base::fatal("brotli decoder state");
  // Text compresses about threefold here; the buffer grows when that is not enough.
  std::vector<std::uint8_t> out(std::max<std::size_t>(stored.size() * 4, 256));
  const std::uint8_t* next_in = stored.data();
  std::size_t available_in = stored.size();
  std::size_t written = 0;
  for (;;) {
    // next_out is recomputed on every pass because a resize below may move the buffer.
    std::uint8_t* next_out = out.data() + written;
    std::size_t available_out = out.size() - written;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // available_out was measured from the old offset, so this gives the total produced so far
    // across all passes.
    written = out.size() - available_out;
    // Success with input left over means bytes follow the stream's end. That case,
    // NEEDS_MORE_INPUT for a truncated stream and ERROR all fall through to fatal.
    if (result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0) break;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      // Doubling from the current size goes, for example, 256 → 512 → 1024, and decoding resumes
      // at the written offset.
      out.resize(out.size() * 2);
      continue;
    }
    vornix_base::fatal("page assets are one brotli stream each");
  }
  // Trims the unused tail left by the last enlargement.
  out.resize(written);
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  const auto found = std::ranges::lower_bound(entries_, key, {}, &AssetEntry::key);
  // lower_bound needs entries_ sorted by key. A key that is not present returns none, never a
  // neighbouring entry.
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
  // The aliasing constructor with an empty owner points at the static table, and the table is
  // never freed through it.
  return {std::shared_ptr<const void>{}, &ASSET_TABLE};
}

std::vector<HashSource> AssetTable::hash_sources(std::string_view key) const {
  std::vector<HashSource> sources;
  const auto page = std::ranges::find(per_page_, key, &PageHashes::page);
  if (page != per_page_.end()) sources.assign(page->sources.begin(), page->sources.end());
  // A key with no per_page_ entry still receives the sources shared by every page.
  sources.insert(sources.end(), every_page_.begin(), every_page_.end());
  return sources;
}

}  // namespace vornix::config
