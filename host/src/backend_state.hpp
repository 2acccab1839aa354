#pragma once

// What the inner parts of both real backends hold alike: their IO procedures, input streams and
// property listeners, and the lock of their thread loop. Everything here is loop-locked unless
// said otherwise.

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vornix/base/channel.hpp"
#include "vornix/base/log.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/host/audio_system.hpp"
#include "vornix/host/property_listeners.hpp"

namespace vornix_host {

// An IO procedure of the virtual device, run by the backend's stream `Stream`.
template <class Impl, class Stream>
struct IoProcEntryOf {
  Impl* impl = nullptr;
  ObjectId device = kUnknownObject;
  IoProc proc = nullptr;
  void* client_data = nullptr;
  Stream* stream = nullptr;
  std::uint32_t channels = 0;
  std::uint32_t cycle_frames = 0;
  bool running = false;
  double sample_time = 0.0;
};

// A backend's IO procedures, input streams, and listeners with the thread that tells them of
// each `Change`.
template <class Entry, class Core, class Change>
struct BackendState {
  using ChangeType = Change;

  std::map<IoProcId, std::unique_ptr<Entry>> io_procs;
  IoProcId next_proc = 1;
  std::map<ObjectId, std::uint32_t> io_frames;
  std::vector<Core*> inputs;

  // Listeners and their notification thread.
  PropertyListeners listeners;
  std::optional<vornix_base::Sender<Change>> notify;
  std::thread notifier;

  // The last refusal to create the virtual device that was logged.
  std::string logged_refusal;

  // Logs a refusal to create the virtual device as `what` with its reason under `target`: once,
  // while the same reason comes again (pipeline starts retry every few seconds).
  void log_refusal(const std::expected<void, std::string>& made, std::string_view target,
                   std::string_view what) {
    if (made) {
      logged_refusal.clear();
    } else if (made.error() != logged_refusal) {
      vornix_base::log::warn(target, "{}: {}", what, made.error());
      logged_refusal = made.error();
    }
  }

  // A new activity's token; any thread.
  ActivityToken begin_activity() {
    std::lock_guard hold(activity_mutex);
    return next_activity++;
  }

 private:
  std::mutex activity_mutex;
  ActivityToken next_activity = 1;
};

// Starts the thread `name` that runs `impl.run_notifier` on the changes sent through
// `impl.notify`, which is set with the loop lock (`Lock`) held.
template <class Lock, class Impl>
std::expected<void, std::string> start_notifier(Impl& impl, std::string name) {
  auto [sender, receiver] = vornix_base::channel<typename Impl::ChangeType>();
  {
    Lock lock(impl.loop.get());
    impl.notify.emplace(std::move(sender));
  }
  auto notifier = vornix_base::spawn_named(
      std::move(name), [raw = &impl, receiver = std::move(receiver)]() mutable {
        raw->run_notifier(std::move(receiver));
      });
  if (!notifier) return std::unexpected(notifier.error());
  impl.notifier = std::move(*notifier);
  return {};
}

// Holds a thread loop's lock for its lifetime.
template <class Loop, void (*lock_loop)(Loop*), void (*unlock_loop)(Loop*)>
class LoopLockOf {
 public:
  explicit LoopLockOf(Loop* loop) : loop_(loop) { lock_loop(loop_); }
  ~LoopLockOf() { unlock_loop(loop_); }
  LoopLockOf(const LoopLockOf&) = delete;
  LoopLockOf& operator=(const LoopLockOf&) = delete;

 private:
  Loop* loop_;
};

}  // namespace vornix_host
