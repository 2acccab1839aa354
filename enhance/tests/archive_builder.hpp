/*
 * Writes through libarchive into a growing byte vector, with an optional gzip filter, the pax tar
 * format and one regular file per member. It also defines kFullConfig, a complete configuration
 * text that tests edit line by line.
 */
#pragma once

// Builds small model archives in memory for the tests: gzip over a pax tar, or a bare tar.

#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornix_enhance::testing {

struct Member {
  std::string path;
  std::string bytes;
};

inline std::vector<std::byte> build_archive(const std::vector<Member>& members, bool gzip = true) {
  std::vector<std::byte> out;
  // Frees the writer when the function leaves, including when an exception is thrown.
  struct WriterFree {
    void operator()(archive* writer) const { archive_write_free(writer); }
  };
  std::unique_ptr<archive, WriterFree> writer(archive_write_new());
  if (gzip) archive_write_add_filter_gzip(writer.get());
  archive_write_set_format_pax(writer.get());
  // By default libarchive pads the last block of its output; 1 keeps the output at its actual
  // length.
  archive_write_set_bytes_in_last_block(writer.get(), 1);
  // Write callback: appends every chunk to the vector passed as user data and reports the chunk as
  // fully written.
  const auto append = [](archive*, void* user, const void* data, std::size_t size) -> la_ssize_t {
    auto* target = static_cast<std::vector<std::byte>*>(user);
    const auto* bytes = static_cast<const std::byte*>(data);
    target->insert(target->end(), bytes, bytes + size);
    return static_cast<la_ssize_t>(size);
  };
  if (archive_write_open(writer.get(), &out, nullptr, append, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(writer.get()));
  }
  for (const Member& member : members) {
    // Every entry gets the same metadata (a regular file, mode 0644 and one fixed modification
    // time), so members differ only in path and bytes.
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, member.path.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(member.bytes.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_mtime(entry, 1700000000, 0);
    archive_write_header(writer.get(), entry);
    archive_write_data(writer.get(), member.bytes.data(), member.bytes.size());
    archive_entry_free(entry);
  }
  // Closing flushes the remaining data and the end-of-archive blocks, so `out` is complete only
  // after this call.
  archive_write_close(writer.get());
  return out;
}

// A configuration with every key the enhancer reads, at the built-in model's values.
inline const char* const kFullConfig =
    "[train]\nmodel = deepfilternet3\n\n"
    "[df]\nsr = 48000\nfft_size = 960\nhop_size = 480\nnb_erb = 32\nnb_df = 96\nnorm_tau = 1\n"
    "min_nb_erb_freqs = 2\ndf_order = 5\ndf_lookahead = 2\n\n"
    "[deepfilternet]\nconv_lookahead = 2\nconv_ch = 64\n";

}  // namespace vornix_enhance::testing
