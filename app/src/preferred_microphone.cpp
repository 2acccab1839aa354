/*
 * Keeps one microphone name in a file in the app's config folder. Reading takes the whole file,
 * rejects invalid UTF-8, trims white space at both ends and treats an empty result as no name.
 * Storing a name creates the folder, then goes through replace_file, which writes a uniquely named
 * temporary file, syncs it and renames it over the target. Storing no name unlinks the file.
 * Neither path reports a failure to its caller: read gives nullopt and store returns nothing.
 */
#include "vornix/preferred_microphone/preferred_microphone.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "preferred_microphone_store.hpp"
#include "vornix/base/utf8.hpp"

namespace vornix::preferred_microphone {
namespace {

using vornix_base::utf8::decode_at;
using vornix_base::utf8::kInvalid;

// The code points that trim_white_space strips from a name's ends: tab through carriage return,
// space, and the listed Unicode spaces and separators.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Reads until read returns 0 and retries on EINTR; a failed open or any other read error gives
// nullopt, and the descriptor is closed on both paths.
std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      content.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return content;
}

// Loops because write may take fewer bytes than asked; each partial write drops that many bytes
// from the front, and EINTR retries the same bytes.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

}  // namespace

// Steps one decoded sequence at a time, so an empty view counts as valid.
bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const auto [code, length] = decode_at(bytes, at);
    if (code == kInvalid) return false;
    at += length;
  }
  return true;
}

// The front is trimmed by decoding forward. The back is trimmed by stepping back over continuation
// bytes (10xxxxxx) to the lead byte of the last sequence, never below begin. Example:
// "\xC2\xA0Mic\n" decodes 0xA0 at the front (begin = 2) and 0x0A at the back, leaving "Mic".
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [code, length] = decode_at(text, begin);
    if (!is_white_space(code)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto [code, length] = decode_at(text, start);
    if (!is_white_space(code)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::filesystem::path> path_in(
    const std::optional<std::filesystem::path>& config_folder) {
  if (!config_folder) return std::nullopt;
  return *config_folder / FILE_NAME;
}

std::optional<std::string> read(const std::optional<std::filesystem::path>& file) {
  if (!file) return std::nullopt;
  const std::optional<std::string> content = read_whole_file(*file);
  // Unreadable, invalid and blank content all read as no preferred microphone.
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  const std::string_view name = trim_white_space(*content);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

void store(const std::optional<std::filesystem::path>& file,
           const std::optional<std::string_view>& name) {
  if (!file) return;
  if (!name) {
    // Only a file: std::filesystem::remove would also take away an empty folder of that name.
    ::unlink(file->c_str());
    return;
  }
  // Errors from creating the folder are ignored, and so is the result of replace_file, so a failed
  // store is silent.
  std::error_code ignored;
  if (file->has_parent_path()) std::filesystem::create_directories(file->parent_path(), ignored);
  detail::replace_file(*file, *name, [] {});
}

// Empty when the shell gives the app no config folder.
std::optional<std::filesystem::path> preferred_microphone_path(const vornix_shell::AppHandle& app) {
  auto folder = app.app_config_dir();
  if (!folder) return std::nullopt;
  return path_in(*folder);
}

std::optional<std::string> read_preferred_microphone(const vornix_shell::AppHandle& app) {
  return read(preferred_microphone_path(app));
}

void store_preferred_microphone(const vornix_shell::AppHandle& app,
                                const std::optional<std::string_view>& name) {
  store(preferred_microphone_path(app), name);
}

namespace detail {

bool replace_file(const std::filesystem::path& file, std::string_view name,
                  const std::function<void()>& before_rename) {
  // A name of our own in the same folder (so that the rename stays on one file system), made
  // with the mode an ordinary new file gets (0666 before the file-creation mask).
  static std::atomic<unsigned> serial{0};
  std::filesystem::path temporary;
  int fd = -1;
  // Up to 16 names are tried. Only EEXIST moves on to the next serial; any other open error
  // returns false at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = file;
    // Example: for a file named "mic", process 4242 and serial 7, the temporary name is
    // ".mic.4242-7.tmp" in the same folder.
    temporary.replace_filename(fmt::format(".{}.{}-{}.tmp", file.filename().string(), ::getpid(),
                                           serial.fetch_add(1, std::memory_order_relaxed)));
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  // The data reach the disk before the rename, so that a crash never leaves an empty file under
  // the final name.
  const bool written = write_all(fd, name) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(temporary.c_str());
    return false;
  }
  // Runs only once the temporary file is complete and closed, so a caller that stops here leaves
  // the old file untouched.
  before_rename();
  // rename replaces the target in one step. If it fails, the temporary file is removed and the old
  // file stays as it was.
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace detail

}  // namespace vornix::preferred_microphone
