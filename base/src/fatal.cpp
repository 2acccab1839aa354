/*
 * fatal throws FatalError carrying the message, report_fatal writes it to stderr tagged with the
 * current thread's name, and abort_on_fatal reports and then aborts the process.
 */
#include "vornix/base/fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include "vornix/base/thread.hpp"

namespace vornix_base {

void fatal(std::string_view message) { throw FatalError(std::string(message)); }

void report_fatal(std::string_view message) noexcept {
  std::fprintf(stderr, "thread '%s' failed: %.*s\n", current_thread_name().c_str(),
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

void abort_on_fatal(std::string_view message) noexcept {
  report_fatal(message);
  std::abort();
}

}  // namespace vornix_base
