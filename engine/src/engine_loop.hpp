#pragma once

// The control loop owned by the thread "engine": the running pipeline, the wish to run, and the
// one way the shared snapshot changes (`publish`).

#include <memory>
#include <optional>
#include <string>

#include "vornix/engine/engine.hpp"

namespace vornix_engine::engine {

class Loop {
 public:
  Loop(std::shared_ptr<SharedSnapshot> snapshot, std::shared_ptr<pipeline::StatsSlot> stats,
       StatusCallback on_status, EngineEnvironment environment);

  // Handles commands until `Quit` or until every sender is gone.
  void run(vornix_base::Receiver<Command>& commands);

  // The watchdog step: re-resolves the microphone and restarts, retries or publishes its name;
  // while running it also makes again what went missing of the virtual microphone.
  void check();
  // Drops the current pipeline and starts a new one; publishes only the result.
  void start();
  // Clears the wish to run, drops the pipeline and publishes the off state.
  void stop();
  // Publishes the microphone that would be used now.
  void refresh();
  std::optional<std::string> preferred();

  // Applies `change` to the shared snapshot under "snapshot lock"; calls the status callback with
  // the new value, after unlocking, only when one of the five fields changed.
  template <class Change>
  void publish(Change&& change);

 private:
  void handle(Command command);
  std::optional<std::string> resolve_name(const std::optional<std::string>& preferred);
  void empty_stats();

  // Declared first, so released last: the pipeline's streams, IO procedure and listener live in
  // the audio system, which the environment may hold the last reference to.
  EngineEnvironment environment_;
  std::shared_ptr<SharedSnapshot> snapshot_;
  std::shared_ptr<pipeline::StatsSlot> stats_;
  StatusCallback on_status_;
  std::optional<pipeline::Pipeline> pipeline_;
  bool wants_on_ = false;
};

template <class Change>
void Loop::publish(Change&& change) {
  std::optional<Snapshot> changed;
  {
    auto snapshot = snapshot_->lock_or_fatal();
    const Snapshot before = *snapshot;
    change(*snapshot);
    if (!(*snapshot == before)) changed = *snapshot;
  }
  if (changed) on_status_(std::move(*changed));
}

}  // namespace vornix_engine::engine
