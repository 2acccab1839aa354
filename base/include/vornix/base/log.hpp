#pragma once

// Levelled diagnostic records. Nothing is written unless a logger is installed and the maximum
// level lets the record through; by default there is no logger and the maximum level is Off, and
// the program never changes that. Arguments are formatted only for records that pass.

#include <fmt/format.h>

#include <atomic>
#include <string_view>

namespace vornix_base::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };
enum class LevelFilter { Off = 0, Error, Warn, Info, Debug, Trace };

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Installs `logger` (owned by the caller, alive until uninstalled with nullptr).
void set_logger(Logger* logger) noexcept;
void set_max_level(LevelFilter filter) noexcept;
LevelFilter max_level() noexcept;
bool enabled(Level level) noexcept;
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void record(Level level, std::string_view target, fmt::format_string<Args...> format,
            Args&&... args) {
  if (!enabled(level)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  record(Level::Trace, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  record(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  record(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  record(Level::Warn, target, format, std::forward<Args>(args)...);
}

}  // namespace vornix_base::log
