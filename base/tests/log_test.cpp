/*
 * Checks that logging stays silent until both a logger and a level are set, and that arguments are
 * formatted only for messages that pass.
 */
#include "vornix/base/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornix_base::log {
namespace {

struct Collect : Logger {
  std::vector<std::string> lines;
  void write(Level, std::string_view, std::string_view message) override {
    lines.emplace_back(message);
  }
};

struct Counted {
  int* formatted;
};

}  // namespace
}  // namespace vornix_base::log

// Each format bumps the counter and prints it, so the counter shows how many times arguments were
// actually formatted.
template <>
struct fmt::formatter<vornix_base::log::Counted> : fmt::formatter<int> {
  auto format(const vornix_base::log::Counted& counted, format_context& context) const {
    ++*counted.formatted;
    return fmt::formatter<int>::format(*counted.formatted, context);
  }
};

namespace vornix_base::log {
namespace {

TEST(Log, SilentByDefaultAndFormatsOnlyWhatPasses) {
  EXPECT_EQ(max_level(), LevelFilter::Off);
  int formatted = 0;
  Collect collect;
  debug("test", "value {}", Counted{&formatted});  // no logger, level off
  set_logger(&collect);
  debug("test", "value {}", Counted{&formatted});  // logger, level still off
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(collect.lines.empty());

  set_max_level(LevelFilter::Info);
  // Debug is finer than the Info filter, so it is dropped; only the info and warn lines are
  // collected.
  debug("test", "hidden {}", 1);
  info("test", "Init {}", "encoder");
  warn("test", "clipping");
  // Restores the process-wide defaults so later tests start silent.
  set_logger(nullptr);
  set_max_level(LevelFilter::Off);
  EXPECT_EQ(collect.lines, (std::vector<std::string>{"Init encoder", "clipping"}));
}

}  // namespace
}  // namespace vornix_base::log
