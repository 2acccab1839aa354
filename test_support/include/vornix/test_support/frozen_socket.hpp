#pragma once

// A sound server that is frozen, for tests: its socket takes connections and never answers, as a
// stopped daemon's does (or a socket-activated unit's whose service keeps failing). Closing it
// lets every client of it go.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace vornix_test {

class FrozenSocket {
 public:
  // Listens at `path`; throws std::runtime_error when it cannot.
  explicit FrozenSocket(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd_, 64) != 0) {
      close();
      throw std::runtime_error("cannot listen at " + path_.string());
    }
  }
  ~FrozenSocket() { close(); }
  FrozenSocket(const FrozenSocket&) = delete;
  FrozenSocket& operator=(const FrozenSocket&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace vornix_test
