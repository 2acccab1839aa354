#pragma once

// The program's modules on the shell's test double, with the engine on the simulated audio
// system: a default microphone "Desk", a second one "Headset", the virtual device, a pass-through
// denoiser (or one that takes as long as the test wants to "load"), and a configuration folder of
// its own. The test thread is the application's main thread.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../../engine/tests/support/sim_rig.hpp"
#include "support/counting_audio_system.hpp"
#include "vornix/app_context/app_context.hpp"
#include "vornix/app_context/asset_table.hpp"
#include "vornix/shell/fake.hpp"
#include "vornix/startup/startup.hpp"

namespace vornix::test_support {
namespace engine_support = vornix_engine::test_support;
}

namespace vornix::test_support {

using namespace std::chrono_literals;

class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vornix-app-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder");
    path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class ProgramRig {
 public:
  ProgramRig() {
    rig.add_virtual_device();
    desk = rig.add_microphone("Desk", 48000, true);
    headset = rig.add_microphone("Headset", 48000);
    shell.set_config_home(config_home.path());
    shell.set_monitors({kScreen}, 0);
    shell.set_preferred_languages({"en_US"});
  }

  ~ProgramRig() {
    if (started_ && !finished_) shell.finish();
    open_gate();
  }

  // 1920 x 1080 at scale 1 with a 32-pixel panel on top.
  static inline const vornix_shell::Monitor kScreen{
      "screen", {0, 0, 1920, 1080}, {0, 32, 1920, 1048}, 1.0};

  std::filesystem::path config_folder() const { return config_home.path() / "com.kestovar.vornix"; }
  std::filesystem::path microphone_file() const { return config_folder() / "microphone"; }

  void remember(const std::string& name) {
    std::filesystem::create_directories(config_folder());
    std::ofstream(microphone_file(), std::ios::binary) << name;
  }

  // Models that load only once `open_gate` is called.
  void hold_model_loading() {
    gate_ = std::promise<void>();
    gate_future_ = gate_->get_future().share();
    factory_ = engine_support::controlled_factory(census, gate_future_,
                                                  std::make_shared<std::atomic<bool>>(false));
  }
  void open_gate() {
    if (gate_) {
      gate_->set_value();
      gate_.reset();
    }
  }

  // Runs setup and the ready event; throws what setup throws.
  void start() {
    vornix_shell::Builder builder = shell.builder();
    startup::register_handlers(builder, [this]() {
      return std::expected<vornix_engine::engine::EngineEnvironment, std::string>(
          vornix_engine::engine::EngineEnvironment{{audio, factory_}, std::chrono::hours(1)});
    });
    auto app = std::move(builder).build(
        app_context::shell_context(app_context::build_context(app_context::ASSET_TABLE)));
    if (!app) throw std::runtime_error(app.error().message);
    started_ = true;
    shell.start(std::move(*app), startup::on_run_event);
  }

  int finish() {
    finished_ = true;
    return shell.finish();
  }

  vornix_shell::AppHandle handle() const { return shell.handle(); }
  vornix_engine::engine::Engine& engine() const {
    return handle().state<vornix_engine::engine::Engine>();
  }

  // Runs main-thread jobs until `condition` holds or `limit` passes.
  bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      shell.run_main_queue();
      if (condition()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }

  // Runs main-thread jobs for `duration`.
  void pump_for(std::chrono::milliseconds duration) {
    pump_until([] { return false; }, duration);
  }

  std::vector<vornix_shell::fake::SentEvent> events(const std::string& name) const {
    std::vector<vornix_shell::fake::SentEvent> found;
    for (auto& event : shell.sent_events()) {
      if (event.event == name) found.push_back(event);
    }
    return found;
  }

  std::size_t count_calls(const std::string& prefix) const {
    std::size_t count = 0;
    for (const auto& call : shell.calls()) count += call.starts_with(prefix) ? 1 : 0;
    return count;
  }

  bool turned_on() {
    return pump_until([this] { return engine().snapshot().running; }, 10s);
  }

  vornix_shell::fake::FakeShell shell;
  engine_support::SimRig rig;
  // What the engine and the picker see of `rig`'s system.
  std::shared_ptr<CountingAudioSystem> audio = std::make_shared<CountingAudioSystem>(rig.system);
  engine_support::WorkerCensus census;
  TemporaryFolder config_home;
  vornix_host::ObjectId desk = 0;
  vornix_host::ObjectId headset = 0;

 private:
  vornix_engine::pipeline::DenoiserFactory factory_ = engine_support::pass_through_factory(census);
  std::optional<std::promise<void>> gate_;
  std::shared_future<void> gate_future_;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace vornix::test_support
