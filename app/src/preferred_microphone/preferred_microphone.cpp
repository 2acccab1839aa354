#include "vornix/preferred_microphone/preferred_microphone.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <expected>
#include <system_error>
#include <utility>

#include "store.hpp"
#include "vornix/base/log.hpp"
#include "vornix/base/utf8.hpp"

namespace vornix::preferred_microphone {
namespace {

using vornix_base::utf8::decode_at;

constexpr std::string_view kLogTarget = "vornix::preferred_microphone";
// A microphone's name is short; anything longer is not a name this program wrote.
constexpr std::size_t kMaxFileSize = 64 * 1024;
// As many links as the kernel follows in one path.
constexpr int kMaxLinkHops = 40;

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// A descriptor closed when it goes out of scope.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int get() const { return fd_; }
  // Closes now; false when closing reports an error (a write that did not reach the file).
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

std::string error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The file's bytes when it is a regular file of at most kMaxFileSize bytes. It is opened without
// blocking: opening a FIFO for reading would otherwise wait for a writer, and start-up with it.
std::optional<std::string> read_small_regular_file(const std::filesystem::path& file) {
  OpenFile fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got > 0) {
      content.append(buffer, static_cast<std::size_t>(got));
      if (content.size() > kMaxFileSize) return std::nullopt;
    } else if (got == 0) {
      return content;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

// The file that `file` names once every symbolic link on the way is followed (the file itself
// may be missing), so that a store replaces the link's target and the link stays.
std::expected<std::filesystem::path, std::string> link_target(std::filesystem::path file) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(file, error);
    if (error && status.type() != std::filesystem::file_type::not_found) {
      return std::unexpected(fmt::format("reading {}: {}", file.string(), error.message()));
    }
    if (status.type() != std::filesystem::file_type::symlink) return file;
    const std::filesystem::path target = std::filesystem::read_symlink(file, error);
    if (error) {
      return std::unexpected(
          fmt::format("reading the link {}: {}", file.string(), error.message()));
    }
    file = target.is_absolute() ? target : file.parent_path() / target;
  }
  return std::unexpected(fmt::format("following {}: {}", file.string(), error_text(ELOOP)));
}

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
  const std::optional<std::string> content = read_small_regular_file(*file);
  if (!content || !vornix_base::utf8::is_valid(*content)) return std::nullopt;
  const std::string_view name = trim_white_space(*content);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

void store(const std::optional<std::filesystem::path>& file,
           const std::optional<std::string_view>& name) {
  if (!file) return;
  if (const auto stored = detail::store_or_fail(*file, name); !stored) {
    vornix_base::log::warn(kLogTarget, "the preferred microphone was not remembered in {}: {}",
                           file->string(), stored.error());
  }
}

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

std::expected<void, std::string> store_or_fail(const std::filesystem::path& file,
                                               const std::optional<std::string_view>& name) {
  if (!name) {
    // The link's target goes and the link stays, ready for the next store. Only a file:
    // std::filesystem::remove would also take away an empty folder of that name.
    const auto target = link_target(file);
    if (!target) return std::unexpected(target.error());
    if (::unlink(target->c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(fmt::format("removing {}: {}", target->string(), error_text(errno)));
    }
    return {};
  }
  if (file.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) {
      return std::unexpected(
          fmt::format("creating the folder {}: {}", file.parent_path().string(), error.message()));
    }
  }
  const auto target = link_target(file);
  if (!target) return std::unexpected(target.error());
  return replace_file(*target, *name, [] {});
}

std::expected<void, std::string> replace_file(const std::filesystem::path& file,
                                              std::string_view name,
                                              const std::function<void()>& before_rename) {
  // A name of our own in the same folder (so that the rename stays on one file system), made
  // with the mode an ordinary new file gets (0666 before the file-creation mask).
  static std::atomic<unsigned> serial{0};
  std::filesystem::path temporary;
  int created = -1;
  for (int attempt = 0; attempt < 16 && created < 0; ++attempt) {
    temporary = file;
    temporary.replace_filename(fmt::format(".{}.{}-{}.tmp", file.filename().string(), ::getpid(),
                                           serial.fetch_add(1, std::memory_order_relaxed)));
    created = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (created < 0 && errno != EEXIST) break;
  }
  if (created < 0) {
    return std::unexpected(fmt::format("creating a temporary file in {}: {}",
                                       file.parent_path().string(), error_text(errno)));
  }
  OpenFile fd(created);
  // The data reach the disk before the rename, so that a crash never leaves an empty file under
  // the final name.
  const auto fail = [&](std::string_view step) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(fmt::format("{} {}: {}", step, temporary.string(), error_text(error)));
  };
  if (!write_all(fd.get(), name) || ::fsync(fd.get()) != 0) return fail("writing");
  if (!fd.close()) return fail("writing");
  before_rename();
  if (::rename(temporary.c_str(), file.c_str()) != 0) return fail("renaming");
  return {};
}

}  // namespace detail

}  // namespace vornix::preferred_microphone
