#pragma once

// Broken invariants. A fatal error carries a fixed message ("snapshot lock", "block matches the
// hop size", ...). It ends the thread that raised it: `run_thread_body` is the entry of every
// thread the project starts, `run_main` that of the main thread (which ends the program), and
// `run_callback` that of audio callbacks (which also end the program: unwinding into a device's
// thread is never an option).

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vornix_base {

class FatalError : public std::runtime_error {
 public:
  explicit FatalError(std::string message) : std::runtime_error(std::move(message)) {}
};

[[noreturn]] void fatal(std::string_view message);

// Writes the fatal message of the current thread to standard error.
void report_fatal(std::string_view message) noexcept;

// What a thread's entry reports for an exception that is not a fatal error: its text when it has
// one. Any exception escaping a thread body counts as a fatal error of that thread; none may end
// the whole process by unwinding out of the thread.
inline constexpr std::string_view kUnknownException = "an exception of unknown type";

// Runs `body`; a fatal error, or any other exception, is reported and ends this thread only.
template <class Body>
void run_thread_body(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (const FatalError& error) {
    report_fatal(error.what());
  } catch (const std::exception& error) {
    report_fatal(error.what());
  } catch (...) {
    report_fatal(kUnknownException);
  }
}

// Runs the main thread's `body`; a fatal error, or any other exception, is reported and ends the
// program with status 101.
template <class Body>
int run_main(Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const FatalError& error) {
    report_fatal(error.what());
  } catch (const std::exception& error) {
    report_fatal(error.what());
  } catch (...) {
    report_fatal(kUnknownException);
  }
  return 101;
}

[[noreturn]] void abort_on_fatal(std::string_view message) noexcept;

// Runs an audio callback's `body`; a fatal error, or any other exception, there ends the program
// at once.
template <class Body>
void run_callback(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (const FatalError& error) {
    abort_on_fatal(error.what());
  } catch (const std::exception& error) {
    abort_on_fatal(error.what());
  } catch (...) {
    abort_on_fatal(kUnknownException);
  }
}

}  // namespace vornix_base
