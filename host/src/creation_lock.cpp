/*
 * Takes an exclusive file lock, retrying without blocking, and releases it by closing the
 * descriptor on destruction.
 */
#include "creation_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace vornix_host {
namespace {

constexpr int kAttempts = 500;
constexpr std::chrono::milliseconds kPause{10};

}  // namespace

CreationLock::CreationLock() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string path = std::string(runtime != nullptr && *runtime != '\0' ? runtime : "/tmp") +
                           "/vornix-virtual-mic.lock";
  fd_ = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  // Unopenable file: no lock, nothing to close.
  if (fd_ < 0) return;
  // 500 tries 10 ms apart: after about five seconds the constructor returns without holding the
  // lock.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    std::this_thread::sleep_for(kPause);
  }
}

CreationLock::~CreationLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace vornix_host
