#pragma once

// A private desktop for the built program, as a user's would be: a temporary home, a private
// sound server (PulseAudio, or PipeWire with its PulseAudio server) whose default microphone
// "Desk" (a pipe source) is fed a noisy voice in real time and which has the virtual microphone
// installed by scripts/virtual-mic.sh, an X screen
// (Xvfb), and a session bus with a status-notifier watcher and host on it (this process, as a
// desktop panel would be). The end-to-end test and the figures tool start the program in it.
//
// Built into the programs that include it, which define VORNIX_PROGRAM (the built `vornix`) and
// VORNIX_SOURCE_DIR (the project's root).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "processes.hpp"
#include "status_notifier_host.hpp"
#include "vornix/test_support/sound_server.hpp"

namespace vornix_test {

class ProgramDesktop {
 public:
  static constexpr int kScreenWidth = 1920;
  static constexpr int kScreenHeight = 1080;

  // Starts everything but the program; throws std::runtime_error, with the helper's log, when a
  // part does not start. The temporary folder's name begins with `name`. `more_modules` are
  // loaded into the sound server after "Desk" and before the virtual microphone. The program
  // finds a PipeWire daemon only where the server runs one.
  explicit ProgramDesktop(const std::string& name,
                          const std::vector<std::string>& more_modules = {},
                          SoundServer::Kind server = SoundServer::Kind::PulseAudio);
  // The same on the sound server that `start_server` starts, such as PulseAudio with a bare
  // PipeWire daemon beside it; the program finds the daemon there too.
  ProgramDesktop(const std::string& name, const std::vector<std::string>& more_modules,
                 const std::function<SoundServer()>& start_server);
  ~ProgramDesktop();
  ProgramDesktop(const ProgramDesktop&) = delete;
  ProgramDesktop& operator=(const ProgramDesktop&) = delete;

  // Stops the program if it runs, forgets the icon it registered, and starts it afresh.
  void start_program();
  void stop_program() { program_.reset(); }
  // The running program; only after `start_program`.
  Process& program() { return *program_; }
  const Process& program() const { return *program_; }
  std::string program_log() const { return program_ ? program_->log() : std::string(); }

  // The program's environment: this desktop, a user's configuration and runtime folders under
  // the temporary folder, English, X11.
  Environment program_environment() const;
  // From the next start on, the program looks for the PipeWire daemon at `socket` instead.
  void point_pipewire_at(std::filesystem::path socket) { pipewire_remote_ = std::move(socket); }
  // From the next start on, the program uses `backend` ("pipewire", "pulseaudio") whatever serves
  // the sound, as a user can make it; "" lets it choose.
  void force_audio_backend(std::string backend) { forced_backend_ = std::move(backend); }

  // Starts the voice fed to "Desk" afresh at its first frame with the next 10 ms chunk. A judge
  // must know which frame of the voice went in when: the feeder loops it from its own start,
  // which lies anywhere before a recording. From then on `voice_written` gives the time each
  // chunk was written (until the next restart, for at most two minutes), as the end-to-end tests
  // that feed it keep them. Not to be asked while a restart is under way.
  void restart_voice();
  // From the next 10 ms chunk until `restart_voice`, "Desk" hears the noise alone. The network,
  // started in the middle of one of this synthetic voice's syllables, may take the voice for
  // noise and go on removing it for as long as it runs (an espeak-ng voice was kept from each of
  // nine starting points): cleaning that must start as the program's tests start it, on noise,
  // is turned on while the voice is held.
  void hold_voice();
  std::vector<std::chrono::steady_clock::time_point> voice_written() const;

  StatusNotifierHost& host() { return *host_; }
  SoundServer& server() { return *server_; }
  const SoundServer& server() const { return *server_; }
  const std::string& display() const { return display_; }
  // The temporary folder: `config/` is the program's XDG_CONFIG_HOME, `home/` its HOME.
  const std::filesystem::path& root() const { return root_; }

 private:
  void start(const std::string& name, const std::vector<std::string>& more_modules,
             const std::function<SoundServer()>& start_server);
  void feed();
  void shut_down();

  std::filesystem::path root_;
  std::optional<SoundServer> server_;
  std::string fifo_;
  std::atomic<bool> feeding_{false};
  std::atomic<bool> restart_voice_{false};
  std::atomic<bool> hold_voice_{false};
  // The write times since the last restart: the feeder, which outranks every other thread, never
  // waits on a lock the reader's ordinary thread might hold; it fills the slots made before it
  // started and then publishes how many hold a time.
  static constexpr std::size_t kKeptWriteTimes = 120 * 100;
  std::vector<std::chrono::steady_clock::time_point> written_ =
      std::vector<std::chrono::steady_clock::time_point>(kKeptWriteTimes);
  std::atomic<std::size_t> written_count_{0};
  std::thread feeder_;
  std::optional<Process> xvfb_, bus_, program_;
  std::string display_, bus_address_;
  std::optional<std::filesystem::path> pipewire_remote_;
  std::string forced_backend_;
  std::optional<StatusNotifierHost> host_;
};

}  // namespace vornix_test
