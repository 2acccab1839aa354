#pragma once

// Named threads. Every thread the project starts runs its body inside `run_thread_body`, so a
// fatal error ends only that thread.

#include <expected>
#include <string>
#include <thread>
#include <utility>

#include "vornix/base/fatal.hpp"

namespace vornix_base {

// The name given to this thread by `spawn_named`; "main" for the main thread, "<unnamed>" for
// threads the project did not start.
const std::string& current_thread_name();

void set_current_thread_name(std::string name);

// Starts a thread called `name` running `body`. Fails with the system's text when the thread
// cannot be created.
template <class Body>
std::expected<std::thread, std::string> spawn_named(std::string name, Body body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
      set_current_thread_name(std::move(name));
      run_thread_body(std::move(body));
    });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace vornix_base
