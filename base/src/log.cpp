/*
 * Holds one process-wide logger pointer and level filter. A message passes only when a logger is
 * installed and its level is within the filter, which starts Off.
 */
#include "vornix/base/log.hpp"

namespace vornix_base::log {
namespace {

std::atomic<Logger*> installed{nullptr};
std::atomic<LevelFilter> maximum{LevelFilter::Off};

}  // namespace

// The release store pairs with the acquire loads, so a thread that sees the pointer also sees the
// logger's setup.
void set_logger(Logger* logger) noexcept { installed.store(logger, std::memory_order_release); }

void set_max_level(LevelFilter filter) noexcept {
  maximum.store(filter, std::memory_order_relaxed);
}

LevelFilter max_level() noexcept { return maximum.load(std::memory_order_relaxed); }

bool enabled(Level level) noexcept {
  return static_cast<int>(level) <= static_cast<int>(max_level()) &&
         installed.load(std::memory_order_acquire) != nullptr;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (Logger* logger = installed.load(std::memory_order_acquire)) {
    logger->write(level, target, message);
  }
}

}  // namespace vornix_base::log
