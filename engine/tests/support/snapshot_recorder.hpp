#pragma once

// Records every snapshot that an engine publishes, so tests can assert the sequence of status
// callbacks, and checks on the way that the callback runs on the "engine" thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vornix/base/thread.hpp"
#include "vornix/engine/engine.hpp"

namespace vornix_engine::engine {

inline void PrintTo(const Snapshot& snapshot, std::ostream* out) {
  *out << "{running " << snapshot.running << ", turning_on " << snapshot.turning_on << ", issue "
       << (snapshot.issue ? issue_name(*snapshot.issue) : "none") << ", microphone "
       << snapshot.microphone.value_or("<none>") << ", preferred "
       << snapshot.preferred.value_or("<none>") << "}";
}

}  // namespace vornix_engine::engine

namespace vornix_engine::test_support {

inline engine::Snapshot snapshot(bool running, bool turning_on, std::optional<engine::Issue> issue,
                                 std::optional<std::string> microphone,
                                 std::optional<std::string> preferred) {
  return engine::Snapshot{running, turning_on, issue, std::move(microphone), std::move(preferred)};
}

class SnapshotRecorder {
 public:
  // The callback to give the engine; the recorder may be dropped before the engine.
  engine::StatusCallback callback() const {
    return [shared = shared_](engine::Snapshot published) {
      std::lock_guard hold(shared->mutex);
      if (vornix_base::current_thread_name() != "engine") ++shared->off_thread;
      shared->snapshots.push_back(std::move(published));
      shared->changed.notify_all();
    };
  }

  // Waits until at least `count` snapshots were published; returns all of them.
  std::vector<engine::Snapshot> wait_for(
      std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock hold(shared_->mutex);
    shared_->changed.wait_for(hold, limit, [&] { return shared_->snapshots.size() >= count; });
    return shared_->snapshots;
  }

  // Waits until a published snapshot satisfies `condition`; returns whether one did.
  template <class Condition>
  bool wait_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock hold(shared_->mutex);
    return shared_->changed.wait_for(hold, limit, [&] {
      return !shared_->snapshots.empty() && condition(shared_->snapshots.back());
    });
  }

  std::vector<engine::Snapshot> all() const {
    std::lock_guard hold(shared_->mutex);
    return shared_->snapshots;
  }

  std::size_t count() const {
    std::lock_guard hold(shared_->mutex);
    return shared_->snapshots.size();
  }

  // Callbacks that ran on another thread than "engine".
  int off_thread() const {
    std::lock_guard hold(shared_->mutex);
    return shared_->off_thread;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<engine::Snapshot> snapshots;
    int off_thread = 0;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace vornix_engine::test_support
