#pragma once

// Keeps the diagnostic records of a level and above written while it lives: it installs itself
// as the logger and lets those levels through, and uninstalls itself when dropped. One at a time.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/log.hpp"

namespace vornix_test {

class LogRecorder final : public vornix_base::log::Logger {
 public:
  explicit LogRecorder(vornix_base::log::LevelFilter level) {
    vornix_base::log::set_logger(this);
    vornix_base::log::set_max_level(level);
  }
  ~LogRecorder() override {
    vornix_base::log::set_max_level(vornix_base::log::LevelFilter::Off);
    vornix_base::log::set_logger(nullptr);
  }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  void write(vornix_base::log::Level, std::string_view, std::string_view message) override {
    std::lock_guard hold(mutex_);
    messages_.emplace_back(message);
  }

  std::vector<std::string> messages() const {
    std::lock_guard hold(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

}  // namespace vornix_test
