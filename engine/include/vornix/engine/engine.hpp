#pragma once

// The engine handle and its control thread. Every change of the running pipeline and of the
// published status happens on the thread "engine", one command at a time, in arrival order; other
// threads only send commands, read a copy of the snapshot or read the statistics slot. While
// cleaning is wanted the thread also runs the watchdog: whenever 2 seconds pass without a command
// it re-checks the microphone and the pipeline's health and restarts or retries as needed.
//
// All `Engine` operations may be called from any thread. The status callback runs only on the
// "engine" thread and never under a lock.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "vornix/base/channel.hpp"
#include "vornix/base/poison_mutex.hpp"
#include "vornix/engine/issue.hpp"
#include "vornix/engine/pipeline/start.hpp"

namespace vornix_engine::engine {

// The engine's published status. Two snapshots are equal when all five fields are.
struct Snapshot {
  // A pipeline is running.
  bool running = false;
  // A start or restart asked for by the user is being carried out.
  bool turning_on = false;
  // Why cleaning is not running; none otherwise.
  std::optional<Issue> issue;
  // The input device in use while running, or the one that would be used; none when no device
  // can be resolved.
  std::optional<std::string> microphone;
  // The user's chosen input device; none means the system default.
  std::optional<std::string> preferred;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Reports each effective change of the status; called on the "engine" thread only.
using StatusCallback = std::move_only_function<void(Snapshot)>;

using SharedSnapshot = vornix_base::PoisonMutex<Snapshot>;

// The acknowledgement of a `Shutdown`; carries nothing.
struct Acknowledged {};

struct TurnOn {};
struct TurnOff {};
struct Shutdown {
  vornix_base::Sender<Acknowledged> acknowledge;
};
struct SelectMicrophone {
  // None selects the system default.
  std::optional<std::string> name;
};
// Runs the watchdog step now.
struct Check {};
struct Quit {};

using Command = std::variant<TurnOn, TurnOff, Shutdown, SelectMicrophone, Check, Quit>;

// What the engine runs on: the audio system and the denoiser factory for its pipelines, and how
// long the loop waits without a command before it runs the watchdog step.
struct EngineEnvironment {
  pipeline::PipelineEnvironment pipeline;
  std::chrono::milliseconds watchdog_period{2000};
};

class Engine {
 public:
  // Starts the thread "engine". Cleaning stays off until the first `toggle`.
  static Engine start(std::optional<std::string> preferred, StatusCallback on_status,
                      EngineEnvironment environment);

  Engine(Engine&& other) noexcept;
  Engine& operator=(Engine&&) = delete;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Sends `Quit` and joins the "engine" thread.
  ~Engine();

  // Turns cleaning off when the snapshot says running, on otherwise.
  void toggle() const;
  Snapshot snapshot() const;
  void select_microphone(std::optional<std::string> name) const;
  // The running pipeline's statistics, or none while no pipeline runs.
  std::shared_ptr<pipeline::Stats> stats() const;
  // Asks for the watchdog step now (the shell sends it whenever the popover becomes visible).
  void check() const;
  // Stops cleaning and waits at most 3 seconds for the "engine" thread to confirm it. The thread
  // is not joined.
  void shut_down() const;

 private:
  Engine(vornix_base::Sender<Command> commands, std::shared_ptr<SharedSnapshot> snapshot,
         std::shared_ptr<pipeline::StatsSlot> stats, std::thread thread);

  // Whether the command was queued (false once the "engine" thread is gone).
  bool send(Command command) const;

  std::optional<vornix_base::Sender<Command>> commands_;
  std::shared_ptr<SharedSnapshot> snapshot_;
  std::shared_ptr<pipeline::StatsSlot> stats_;
  std::thread thread_;
};

// How long `Engine::shut_down` waits for the acknowledgement.
inline constexpr std::chrono::seconds kShutdownWait{3};

// The body of the thread "engine".
void engine_thread_main(StatusCallback on_status, vornix_base::Receiver<Command> commands,
                        std::shared_ptr<SharedSnapshot> snapshot,
                        std::shared_ptr<pipeline::StatsSlot> stats, EngineEnvironment environment);

}  // namespace vornix_engine::engine
