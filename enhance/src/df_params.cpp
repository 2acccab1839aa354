/*
 * Unpacks a model archive held in memory, a gzip-compressed tar, into a DfParams. from_bytes opens
 * the bytes with libarchive and walks the entries once, sorting each by the last part of its path.
 * The three ONNX network files are appended to their byte vectors, config.ini is checked as UTF-8
 * and parsed into an IniConfig, version.txt is logged, and any other entry draws a warning. Errors
 * come back as Result with context added. default_model runs the same steps on the built-in
 * model_archive and makes any failure fatal.
 */
#include "vornix/enhance/df_params.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "vornix/base/fatal.hpp"
#include "vornix/base/log.hpp"
#include "vornix/base/model_archive.hpp"
#include "vornix/base/utf8.hpp"

namespace vornix_enhance {
namespace {

namespace log = vornix_base::log;
constexpr std::string_view kLogTarget = "vornix_enhance::df_params";

struct ArchiveCloser {
  // Frees the reader on every return path, including the early error returns.
  void operator()(archive* reader) const { archive_read_free(reader); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveCloser>;

// libarchive may have no message to give, so a fixed text stands in.
std::string archive_error(archive* reader) {
  const char* text = archive_error_string(reader);
  return text != nullptr ? text : "unknown archive error";
}

enum class Member { Encoder, ErbDecoder, DfDecoder, Config, Version, Other };

// Only the part after the last slash is compared, so "model/enc.onnx" and "enc.onnx" both count as
// the encoder.
Member classify(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "enc.onnx") return Member::Encoder;
  if (name == "erb_dec.onnx") return Member::ErbDecoder;
  if (name == "df_dec.onnx") return Member::DfDecoder;
  if (name == "config.ini") return Member::Config;
  if (name == "version.txt") return Member::Version;
  return Member::Other;
}

// Appends the current member's bytes to `out`, reading straight into the vector (the networks
// are megabytes: no bounce buffer, and one allocation when the header gives the size).
Result<void> read_member(archive* reader, archive_entry* entry, std::vector<std::byte>& out) {
  // A damaged header may claim any size; it only sizes the first allocation, up to a bound.
  constexpr la_int64_t kLargestReservation = 64 << 20;
  // The claimed size is capped, e.g. a header claiming 10 GB reserves only 64 MiB, and reading
  // then grows the vector as needed.
  if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0) {
    out.reserve(out.size() +
                static_cast<std::size_t>(std::min(archive_entry_size(entry), kLargestReservation)));
  }
  constexpr std::size_t kMinimumRead = 64 * 1024;
  for (;;) {
    const std::size_t filled = out.size();
    // Each round grows the vector to its capacity or 64 KiB past the filled part, whichever is
    // larger, reads into that tail, then trims back to the bytes actually read.
    out.resize(std::max(out.capacity(), filled + kMinimumRead));
    const la_ssize_t got = archive_read_data(reader, out.data() + filled, out.size() - filled);
    out.resize(filled + static_cast<std::size_t>(std::max<la_ssize_t>(got, 0)));
    // Trimming comes before the error check, so on failure out holds only real bytes.
    if (got < 0) return fail(archive_error(reader));
    // A read of zero bytes marks the end of this entry.
    if (got == 0) return {};
  }
}

Result<std::string> read_member_text(archive* reader, archive_entry* entry) {
  std::vector<std::byte> bytes;
  if (auto read = read_member(reader, entry, bytes); !read) return std::unexpected(read.error());
  // The bytes are validated as UTF-8 before the text is handed to a parser or logger.
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!vornix_base::utf8::is_valid(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

Result<ArchiveReader> open_gzip_tar(std::span<const std::byte> bytes) {
  ArchiveReader reader(archive_read_new());
  // Both gzip decoding and tar parsing must register, or nothing can be read.
  if (!reader || archive_read_support_filter_gzip(reader.get()) != ARCHIVE_OK ||
      archive_read_support_format_tar(reader.get()) != ARCHIVE_OK) {
    return fail("Could not extract models from tar file.");
  }
  // Opening already looks at the first bytes: a failure here is a failure of the data.
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(
        Error(archive_error(reader.get())).context("Could not open model tar entry."));
  }
  // The reader would also take a bare tar; the archive is a gzip stream or nothing.
  if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return std::unexpected(Error("not a gzip stream").context("Could not open model tar entry."));
  }
  return reader;
}

}  // namespace

Result<DfParams> DfParams::from_bytes(std::span<const std::byte> archive_bytes) {
  auto opened = open_gzip_tar(archive_bytes);
  if (!opened) return std::unexpected(std::move(opened.error()));
  archive* reader = opened->get();
  DfParams params;
  for (;;) {
    archive_entry* entry = nullptr;
    // ARCHIVE_WARN counts as success; any other status besides OK and EOF aborts the whole load.
    const int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      return std::unexpected(
          Error(archive_error(reader)).context("Could not open model tar entry."));
    }
    const char* raw_path = archive_entry_pathname(entry);
    // Falls back to the UTF-8 name, and an entry with no name becomes an empty path, which
    // classifies as Other.
    if (raw_path == nullptr) raw_path = archive_entry_pathname_utf8(entry);
    const std::string path = raw_path != nullptr ? raw_path : "";
    switch (classify(path)) {
      case Member::Encoder:
      case Member::ErbDecoder:
      case Member::DfDecoder: {
        const Member member = classify(path);
        // read_member appends, so a repeated network entry adds its bytes after the earlier copy.
        std::vector<std::byte>& target = member == Member::Encoder      ? params.encoder_onnx
                                         : member == Member::ErbDecoder ? params.erb_decoder_onnx
                                                                        : params.df_decoder_onnx;
        if (auto read = read_member(reader, entry, target); !read)
          return std::unexpected(read.error());
        break;
      }
      case Member::Config: {
        auto text = read_member_text(reader, entry);
        // A read failure, a UTF-8 failure and a parse failure all get the same context.
        auto config = text ? IniConfig::parse(*text) : std::unexpected(std::move(text.error()));
        if (!config) {
          return std::unexpected(
              std::move(config.error()).context("Could not load config from tar file."));
        }
        // A later config.ini replaces an earlier one.
        params.config = std::move(*config);
        break;
      }
      case Member::Version: {
        auto text = read_member_text(reader, entry);
        // An unreadable version.txt ends the program rather than returning an error.
        if (!text) vornix_base::fatal("Could not read version.txt: " + text.error().describe());
        log::info(kLogTarget, "Loading model with id: {}", *text);
        break;
      }
      // The entry is not read; the next header read skips past its data.
      case Member::Other:
        log::warn(kLogTarget, "Found non-matching item in model tar file: \"{}\"",
                  vornix_base::utf8::lossy(path));
        break;
    }
  }
  // Entries that never appeared leave their fields default-constructed; nothing here checks for
  // them.
  return params;
}

// The built-in archive is expected to load, so any error is fatal instead of being returned.
DfParams DfParams::default_model() {
  log::debug(kLogTarget, "Loading model DeepFilterNet3_onnx.tar.gz");
  auto params = from_bytes(vornix_base::model_archive());
  if (!params) vornix_base::fatal("Could not load model config: " + params.error().describe());
  return std::move(*params);
}

}  // namespace vornix_enhance
