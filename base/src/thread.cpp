#include "vornix/base/thread.hpp"

#include <pthread.h>

namespace vornix_base {
namespace {

std::string initial_name() {
  static const std::thread::id main_id = std::this_thread::get_id();
  return std::this_thread::get_id() == main_id ? "main" : "<unnamed>";
}

// Initialised during static initialisation, on the main thread.
const std::string main_marker = initial_name();

thread_local std::string thread_name = initial_name();

}  // namespace

const std::string& current_thread_name() { return thread_name; }

void set_current_thread_name(std::string name) {
  // The kernel keeps at most 15 characters.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  thread_name = std::move(name);
}

}  // namespace vornix_base
