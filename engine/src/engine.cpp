#include "vornix/engine/engine.hpp"

#include <utility>

#include "engine_loop.hpp"
#include "vornix/base/fatal.hpp"
#include "vornix/base/thread.hpp"

namespace vornix_engine::engine {

std::string_view issue_name(Issue issue) noexcept {
  switch (issue) {
    case Issue::PermissionDenied:
      return "permissionDenied";
    case Issue::VirtualMicMissing:
      return "virtualMicMissing";
    case Issue::MicrophoneMissing:
      return "microphoneMissing";
    case Issue::DeviceFailure:
      return "deviceFailure";
  }
  return "deviceFailure";
}

bool issue_keeps_wish(Issue issue) noexcept {
  return issue == Issue::VirtualMicMissing || issue == Issue::MicrophoneMissing;
}

Engine Engine::start(std::optional<std::string> preferred, StatusCallback on_status,
                     EngineEnvironment environment) {
  auto [sender, receiver] = vornix_base::channel<Command>();
  Snapshot initial;
  initial.preferred = std::move(preferred);
  auto snapshot = std::make_shared<SharedSnapshot>("snapshot lock", std::move(initial));
  auto stats = std::make_shared<pipeline::StatsSlot>("stats lock");
  auto thread = vornix_base::spawn_named(
      "engine", [on_status = std::move(on_status), receiver = std::move(receiver), snapshot, stats,
                 environment = std::move(environment)]() mutable {
        engine_thread_main(std::move(on_status), std::move(receiver), std::move(snapshot),
                           std::move(stats), std::move(environment));
      });
  if (!thread) vornix_base::fatal("the engine thread starts: " + thread.error());
  return Engine(std::move(sender), std::move(snapshot), std::move(stats), std::move(*thread));
}

Engine::Engine(vornix_base::Sender<Command> commands, std::shared_ptr<SharedSnapshot> snapshot,
               std::shared_ptr<pipeline::StatsSlot> stats, std::thread thread)
    : commands_(std::move(commands)),
      snapshot_(std::move(snapshot)),
      stats_(std::move(stats)),
      thread_(std::move(thread)) {}

Engine::Engine(Engine&& other) noexcept
    : commands_(std::exchange(other.commands_, std::nullopt)),
      snapshot_(std::move(other.snapshot_)),
      stats_(std::move(other.stats_)),
      thread_(std::move(other.thread_)) {}

Engine::~Engine() {
  if (!commands_) return;  // moved from
  (void)send(Quit{});
  // A fatal error that ended the thread has already been reported there; nothing is carried back.
  if (thread_.joinable()) thread_.join();
}

// GCC 12 at -O2 sees the returned command's variant, holding a sender, as maybe uninitialised
// when the send fails: a false alarm inside the channel's move of the value back.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
bool Engine::send(Command command) const {
  if (!commands_) return false;
  // The "engine" thread may be gone; commands then go nowhere and the handle stays usable.
  return commands_->send(std::move(command)).has_value();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void Engine::toggle() const {
  if (snapshot().running) {
    (void)send(TurnOff{});
  } else {
    (void)send(TurnOn{});
  }
}

Snapshot Engine::snapshot() const {
  return *snapshot_->lock_or_fatal();
}

void Engine::select_microphone(std::optional<std::string> name) const {
  (void)send(SelectMicrophone{std::move(name)});
}

std::shared_ptr<pipeline::Stats> Engine::stats() const {
  return *stats_->lock_or_fatal();
}

void Engine::check() const {
  send(Check{});
}

void Engine::shut_down() const {
  if (!commands_) return;
  auto [acknowledge, acknowledged] = vornix_base::channel<Acknowledged>();
  if (!send(Shutdown{std::move(acknowledge)})) return;
  // Acknowledged, timed out (a start may still be loading the model) or abandoned: all the same.
  (void)acknowledged.recv_timeout(kShutdownWait);
}

void engine_thread_main(StatusCallback on_status, vornix_base::Receiver<Command> commands,
                        std::shared_ptr<SharedSnapshot> snapshot,
                        std::shared_ptr<pipeline::StatsSlot> stats, EngineEnvironment environment) {
  Loop loop(std::move(snapshot), std::move(stats), std::move(on_status), std::move(environment));
  loop.refresh();
  loop.run(commands);
}

}  // namespace vornix_engine::engine
