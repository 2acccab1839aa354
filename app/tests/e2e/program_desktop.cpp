/*
 * Builds the private desktop in a fixed order: a temporary folder, the sound server with its pipe
 * microphone and a feeder thread writing into it, Xvfb, the session bus and the status-notifier
 * host on it. `shut_down` undoes that order and also serves a half-finished start. The feeder runs
 * on its own thread, and the test's thread steers it only through atomic flags that it reads once
 * per 10 ms chunk. The write times go back through a preallocated array and a published count.
 */
#include "program_desktop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "vornix/test_support/noisy_voice.hpp"
#include "vornix/test_support/realtime_writer.hpp"

namespace vornix_test {
namespace {

using Clock = std::chrono::steady_clock;

// The pipe microphone is declared at this rate with one channel, so 480 frames last 480 / 48000 =
// 10 ms.
constexpr double kMicRate = 48000.0;
constexpr std::size_t kChunk = 480;  // 10 ms

// The first line a helper writes into `fd` (its display number, its bus address); closes `fd`.
std::string first_line(int fd) {
  // It reads one byte at a time so nothing past the newline is taken from the pipe. If the helper
  // exits before writing, `read` returns 0 and the line stays empty, which `start` treats as a
  // failed start.
  std::string line;
  char c = 0;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  close(fd);
  return line;
}

}  // namespace

// Wraps the server kind in a starter so that both constructors go through `start`.
ProgramDesktop::ProgramDesktop(const std::string& name,
                               const std::vector<std::string>& more_modules,
                               SoundServer::Kind server)
    : ProgramDesktop(name, more_modules, [server] { return SoundServer::start(server); }) {}

ProgramDesktop::ProgramDesktop(const std::string& name,
                               const std::vector<std::string>& more_modules,
                               const std::function<SoundServer()>& start_server) {
  // A constructor that throws runs no destructor: what has started must still stop.
  try {
    start(name, more_modules, start_server);
  } catch (...) {
    shut_down();
    throw;
  }
}

ProgramDesktop::~ProgramDesktop() {
  shut_down();
}

void ProgramDesktop::start(const std::string& name, const std::vector<std::string>& more_modules,
                           const std::function<SoundServer()>& start_server) {
  // `mkdtemp` replaces the trailing XXXXXX inside `pattern` itself, so `root_` gets the folder
  // that was actually made.
  std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
  root_ = pattern;
  for (const char* sub : {"config", "runtime", "home"})
    std::filesystem::create_directories(root_ / sub);
  // This folder becomes the program's XDG_RUNTIME_DIR, and it is limited to its owner.
  chmod((root_ / "runtime").c_str(), 0700);

  // The sound server: a microphone fed through a pipe, what the caller adds, and the virtual
  // microphone as a user installs it.
  server_.emplace(start_server());
  fifo_ = (server_->dir() / "desk.fifo").string();
  server_->add_pipe_microphone(
      {"desk", "Desk", fifo_, "float32le", static_cast<unsigned>(kMicRate), 1});
  for (const auto& module : more_modules) server_->load_module(module);
  if (!server_->set_default_source("desk")) {
    throw std::runtime_error("the server kept another default microphone");
  }
  // `run_command` gives none on a nonzero exit, so a failed install stops the start.
  if (!run_command(std::string(VORNIX_SOURCE_DIR) + "/scripts/virtual-mic.sh install",
                   {{"PULSE_SERVER", server_->address()}})) {
    throw std::runtime_error("virtual-mic.sh install failed");
  }
  // The flag is set before the thread starts; otherwise the feeder's loop could find it false and
  // end at once.
  feeding_ = true;
  feeder_ = std::thread([this] { feed(); });

  // The X screen.
  int display_pipe = -1;
  // With `-displayfd 1`, Xvfb writes its display number to its standard output, which `Process`
  // routes into `display_pipe`.
  xvfb_.emplace(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                                         std::to_string(kScreenWidth) + "x" +
                                             std::to_string(kScreenHeight) + "x24",
                                         "-nolisten", "tcp", "-noreset"},
                environment_with({}), root_ / "xvfb.log", &display_pipe);
  const std::string number = first_line(display_pipe);
  if (number.empty()) throw std::runtime_error("Xvfb did not start:\n" + xvfb_->log());
  display_ = ":" + number;

  // The session bus, and the panel on it.
  int bus_pipe = -1;
  bus_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                        "--print-address=1"},
               environment_with({}), root_ / "dbus.log", &bus_pipe);
  bus_address_ = first_line(bus_pipe);
  if (bus_address_.empty()) throw std::runtime_error("dbus-daemon did not start:\n" + bus_->log());
  host_.emplace(bus_address_);
}

// Each part is reset only if it was made, and the feeder is joined only if it started, so any
// partial start can be shut down. Stopping the program first keeps the services it uses alive
// while it ends.
void ProgramDesktop::shut_down() {
  program_.reset();
  feeding_ = false;
  if (feeder_.joinable()) feeder_.join();
  host_.reset();
  bus_.reset();
  xvfb_.reset();
  server_.reset();
  if (!root_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
}

Environment ProgramDesktop::program_environment() const {
  // An empty value makes `environment_with` remove the variable. An unset `forced_backend_`
  // therefore drops a VORNIX_AUDIO_BACKEND inherited from this process, and PIPEWIRE_REMOTE is
  // dropped when no socket was given and the server runs no PipeWire.
  const bool pipewire = server_->runs_pipewire();
  return environment_with({
      {"DISPLAY", display_},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
      {"PULSE_SERVER", server_->address()},
      {"PIPEWIRE_REMOTE", pipewire_remote_ ? pipewire_remote_->string()
                          : pipewire       ? server_->pipewire_remote()
                                           : ""},
      {"VORNIX_AUDIO_BACKEND", forced_backend_},
      {"XDG_CONFIG_HOME", (root_ / "config").string()},
      {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
      {"HOME", (root_ / "home").string()},
      {"LANGUAGE", "en"},
      {"LANG", "C.UTF-8"},
      {"LC_ALL", ""},
      {"WAYLAND_DISPLAY", ""},
      {"GDK_BACKEND", "x11"},
  });
}

void ProgramDesktop::start_program() {
  // The old program is stopped before its icon is forgotten, so the next registration the host
  // sees comes from the new process.
  program_.reset();
  host_->forget_item();
  program_.emplace(std::vector<std::string>{VORNIX_PROGRAM}, program_environment(),
                   root_ / "vornix.log");
}

void ProgramDesktop::restart_voice() {
  restart_voice_ = true;
}

void ProgramDesktop::hold_voice() {
  hold_voice_ = true;
}

std::vector<Clock::time_point> ProgramDesktop::voice_written() const {
  // The acquire load pairs with the feeder's release store, so every time below `count` is
  // visible; a count of 3 copies `written_[0..2]`.
  const std::size_t count = written_count_.load(std::memory_order_acquire);
  return {written_.begin(), written_.begin() + static_cast<long>(count)};
}

// Writes the noisy voice into the microphone's pipe in real time, until the desktop shuts down.
void ProgramDesktop::feed() {
  using namespace std::chrono_literals;
  // Never blocks: while nobody records from the microphone nothing reads the pipe, and what does
  // not fit is dropped, as a real microphone's samples would be.
  const int pipe = open(fifo_.c_str(), O_RDWR | O_NONBLOCK);
  // Without the pipe the feeder ends, and no time is ever kept.
  if (pipe < 0) return;
  const RealtimeWriter on_time;
  const NoisyVoice voice;
  std::vector<float> block(kChunk);
  const auto begin = Clock::now();
  std::uint64_t first_chunk = 0;  // the chunk the voice last started at
  bool keep_times = false;
  for (std::uint64_t c = 0; feeding_; ++c) {
    // Chunks are timed from `begin` rather than from the previous wake, so lateness does not pile
    // up: chunk 100 is due at 1 s.
    std::this_thread::sleep_until(begin + c * 10ms);
    // `exchange` clears the request as it takes it, and a restart also ends a hold.
    if (restart_voice_.exchange(false)) {
      hold_voice_ = false;
      first_chunk = c;
      keep_times = true;
      written_count_.store(0, std::memory_order_release);
    }
    // The hold is read once per chunk, so each chunk is all noise or all voice.
    const bool held = hold_voice_;
    for (std::size_t i = 0; i < kChunk; ++i) {
      // The voice loops every 50 s, which is 2,400,000 frames. For example, two chunks after a
      // restart, i = 5 gives frame 2 * 480 + 5 = 965.
      const std::uint64_t frame =
          ((c - first_chunk) * kChunk + i) % static_cast<std::uint64_t>(50 * kMicRate);
      block[i] =
          static_cast<float>(held ? NoisyVoice::noise(frame) : voice.captured(frame, kMicRate));
    }
    (void)!write(pipe, block.data(), sizeof(float) * kChunk);
    // Only this thread raises the count, so a relaxed load reads its own last store.
    const std::size_t kept = written_count_.load(std::memory_order_relaxed);
    // Times stop being kept after 12000 chunks, which is two minutes.
    if (keep_times && kept < written_.size()) {
      written_[kept] = Clock::now();
      written_count_.store(kept + 1, std::memory_order_release);
    }
  }
  close(pipe);
}

}  // namespace vornix_test
