/*
 * Holds test files brotli-compressed, in the order they were added, and serves them through the
 * AssetProvider interface. Adding a key that ends in ".js" also records a CSP script hash of its
 * uncompressed bytes. Lookup decompresses on demand, list hands out the compressed bytes, and
 * csp_hashes returns the same list whatever page is asked for.
 */
#pragma once

// An asset provider for tests built the way the program's table is: every file brotli-compressed,
// the SHA-256 hash source of every script listed for every page.

#include <brotli/encode.h>
#include <glib.h>

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vornix/base/brotli.hpp"
#include "vornix/shell/context.hpp"

namespace vornix_test {

// "'sha256-<Base64 of the digest>'"
inline std::string sha256_source(const std::string& bytes) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(bytes.data()),
                    static_cast<gssize>(bytes.size()));
  guint8 digest[32];
  gsize length = sizeof(digest);
  // length goes in as the buffer's size and comes back as the digest's length, 32 for SHA-256.
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* base64 = g_base64_encode(digest, length);
  std::string source = "'sha256-" + std::string(base64) + "'";
  g_free(base64);
  return source;
}

class TestAssets final : public vornix_shell::AssetProvider {
 public:
  void add(std::string key, const std::string& bytes) {
    // Sized to the encoder's worst case plus slack so a one-shot compress has room; size is
    // in-out, comes back as the bytes written, and the buffer is trimmed to it.
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                               &size, out.data())) {
      throw std::runtime_error("brotli cannot compress " + key);
    }
    out.resize(size);
    if (key.ends_with(".js")) {
      every_page_.push_back({vornix_shell::CspHashKind::kScript, sha256_source(bytes)});
    }
    stored_.emplace_back(std::move(key), std::move(out));
  }

  void prepare() const override {}

  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override {
    // Linear search: when a key was added twice, the first copy wins, and a copy that fails to
    // decompress yields nullopt, just as an unknown key does.
    for (const auto& [stored_key, bytes] : stored_) {
      if (stored_key == key) {
        auto plain = vornix_base::brotli_decompress(bytes);
        if (!plain) return std::nullopt;
        return std::move(*plain);
      }
    }
    return std::nullopt;
  }

  std::vector<vornix_shell::StoredAsset> list() const override {
    std::vector<vornix_shell::StoredAsset> entries;
    for (const auto& [key, bytes] : stored_) entries.push_back({key, bytes});
    return entries;
  }

  std::vector<vornix_shell::CspHash> csp_hashes(std::string_view) const override {
    return every_page_;
  }

 private:
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> stored_;
  std::vector<vornix_shell::CspHash> every_page_;
};

}  // namespace vornix_test
