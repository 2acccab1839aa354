#include "engine_loop.hpp"

#include <type_traits>
#include <utility>

#include "vornix/engine/microphone.hpp"
#include "vornix/engine/virtual_mic/hal.hpp"

namespace vornix_engine::engine {

Loop::Loop(std::shared_ptr<SharedSnapshot> snapshot, std::shared_ptr<pipeline::StatsSlot> stats,
           StatusCallback on_status, EngineEnvironment environment)
    : environment_(std::move(environment)),
      snapshot_(std::move(snapshot)),
      stats_(std::move(stats)),
      on_status_(std::move(on_status)) {}

void Loop::run(vornix_base::Receiver<Command>& commands) {
  for (;;) {
    std::expected<Command, vornix_base::RecvError> command;
    if (!pipeline_ && !wants_on_) {
      // Off or stopped by an issue: nothing to watch, so wait for as long as it takes.
      command = commands.recv();
    } else {
      command = commands.recv_timeout(environment_.watchdog_period);
      if (!command && command.error() == vornix_base::RecvError::Timeout) {
        check();
        continue;
      }
    }
    if (!command) return;  // every sender is gone
    if (std::holds_alternative<Quit>(*command)) return;
    handle(std::move(*command));
  }
}

void Loop::handle(Command command) {
  std::visit(
      [this](auto&& message) {
        using Message = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<Message, TurnOn>) {
          wants_on_ = true;
          // No test for a running pipeline: turning on again replaces it.
          publish([](Snapshot& snapshot) {
            snapshot.turning_on = true;
            snapshot.issue.reset();
          });
          start();
        } else if constexpr (std::is_same_v<Message, TurnOff>) {
          stop();
        } else if constexpr (std::is_same_v<Message, Shutdown>) {
          stop();
          // Nobody may be waiting any more (the caller gives up after 3 seconds).
          (void)message.acknowledge.send(Acknowledged{});
        } else if constexpr (std::is_same_v<Message, SelectMicrophone>) {
          publish([&](Snapshot& snapshot) { snapshot.preferred = message.name; });
          if (!pipeline_) {
            check();
          } else {
            // Restarts even when the name did not change: the user asked for it.
            publish([](Snapshot& snapshot) { snapshot.turning_on = true; });
            start();
          }
        } else if constexpr (std::is_same_v<Message, Check>) {
          check();
        }
      },
      std::move(command));
}

std::optional<std::string> Loop::resolve_name(const std::optional<std::string>& preferred) {
  auto microphone = microphone::resolve_microphone(*environment_.pipeline.system, preferred);
  if (!microphone) return std::nullopt;
  return std::move(microphone->name);
}

void Loop::check() {
  const auto preferred_name = preferred();
  const auto resolved = resolve_name(preferred_name);
  if (!pipeline_) {
    if (resolved && wants_on_) {
      start();
    } else {
      publish([&](Snapshot& snapshot) { snapshot.microphone = resolved; });
    }
    return;
  }
  // Only names are compared: a device replaced by another of the same name keeps the pipeline,
  // unless a device callback has flagged it as failed.
  if (!resolved || pipeline_->failed() || *resolved != pipeline_->microphone()) {
    start();
    return;
  }
  // The pipeline hears of its own device going, not of the microphone that other programs record
  // from: that one is made again here when it went. A virtual microphone that cannot be made
  // whole restarts the pipeline, whose start then reports it missing.
  if (!virtual_mic::hal::provide(*environment_.pipeline.system)) start();
}

void Loop::empty_stats() {
  stats_->lock_or_fatal()->reset();
}

void Loop::start() {
  // The old pipeline releases its devices before the new one opens them.
  pipeline_.reset();
  empty_stats();
  auto started = pipeline::start_pipeline(environment_.pipeline, preferred(), *stats_);
  if (!started) {
    const Issue issue = started.error();
    wants_on_ = issue_keeps_wish(issue);
    publish([&](Snapshot& snapshot) {
      snapshot.running = false;
      snapshot.turning_on = false;
      snapshot.issue = issue;
    });
    return;
  }
  std::string microphone = started->microphone();
  pipeline_.emplace(std::move(*started));
  publish([&](Snapshot& snapshot) {
    snapshot.running = true;
    snapshot.turning_on = false;
    snapshot.issue.reset();
    snapshot.microphone = std::move(microphone);
  });
}

void Loop::stop() {
  wants_on_ = false;
  pipeline_.reset();
  empty_stats();
  publish([](Snapshot& snapshot) {
    snapshot.running = false;
    snapshot.turning_on = false;
    snapshot.issue.reset();
  });
}

void Loop::refresh() {
  const auto resolved = resolve_name(preferred());
  publish([&](Snapshot& snapshot) { snapshot.microphone = resolved; });
}

std::optional<std::string> Loop::preferred() {
  return snapshot_->lock_or_fatal()->preferred;
}

}  // namespace vornix_engine::engine
