#pragma once

// A private sound server for tests, started with the test and stopped with it: either a
// PulseAudio server, or PipeWire with WirePlumber and PipeWire's PulseAudio server over a private
// session bus; or, as desktops that run PipeWire for screen sharing only have it, a bare PipeWire
// daemon (no session manager, no PulseAudio server of its own), beside PulseAudio or alone. Each
// has its own directory, runtime dir, configuration, state and socket, so tests never touch the
// user's server. Header-only, so any test program may include it. The server's processes also end
// when the thread that started them ends (a crashed or aborted test program leaves none behind), so
// start it on the thread that runs the test.
//
//   auto server = SoundServer::start(SoundServer::Kind::PipeWire);
//   server.pactl("load-module module-null-sink sink_name=...");
//   server.kill();             // the server dies as in a crash
//   server.start_again();      // and comes back on the same socket, with its saved set-up

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vornix_test {

class SoundServer {
 public:
  enum class Kind { PulseAudio, PipeWire };

  static const char* name(Kind kind) {
    return kind == Kind::PulseAudio ? "PulseAudio" : "PipeWire";
  }

  // The programs a kind needs, found on PATH; none when one is missing.
  static bool installed(Kind kind) {
    if (kind == Kind::PulseAudio) return find_on_path("pulseaudio").has_value();
    for (const char* program : {"pipewire", "pipewire-pulse", "wireplumber", "dbus-daemon"}) {
      if (!find_on_path(program)) return false;
    }
    return true;
  }

  // Starts a server; throws with its logs when it does not come up.
  static SoundServer start(Kind kind) {
    if (!installed(kind)) throw std::runtime_error(std::string(name(kind)) + " is not installed");
    return SoundServer(kind, true, {}, Setup::Usual);
  }

  // A PulseAudio server with a bare PipeWire daemon beside it in the same runtime folder: the
  // daemon's socket is `pipewire_remote()`, and nothing links or makes devices in its graph.
  static SoundServer start_beside_bare_pipewire() {
    if (!installed(Kind::PulseAudio) || !find_on_path("pipewire")) {
      throw std::runtime_error("PulseAudio or PipeWire is not installed");
    }
    return SoundServer(Kind::PulseAudio, true, {}, Setup::BesideBarePipeWire);
  }

  // A bare PipeWire daemon alone: no PulseAudio server answers at `address()`.
  static SoundServer start_bare_pipewire() {
    if (!find_on_path("pipewire")) throw std::runtime_error("PipeWire is not installed");
    return SoundServer(Kind::PipeWire, true, {}, Setup::BarePipeWire);
  }

  // Adds an audio sink named `name` to the PipeWire daemon's graph without a PulseAudio server,
  // as a driver of the daemon's own would; it stays until the daemon ends.
  void add_pipewire_sink(const std::string& name) const {
    run("pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=" + name +
        " media.class=Audio/Sink object.linger=true audio.position=[FL FR] }'");
  }

  // A PulseAudio server that refuses to load or unload modules once it runs, as a system-wide
  // or locked-down server may; `startup` holds the lines of its start-up script that load the
  // devices it has.
  static SoundServer start_refusing_modules(std::string startup = {}) {
    if (!installed(Kind::PulseAudio)) throw std::runtime_error("PulseAudio is not installed");
    return SoundServer(Kind::PulseAudio, false, std::move(startup), Setup::Usual);
  }

  SoundServer(SoundServer&& other) noexcept
      : kind_(other.kind_),
        setup_(other.setup_),
        modules_allowed_(other.modules_allowed_),
        startup_(std::move(other.startup_)),
        dir_(std::move(other.dir_)),
        bus_(std::exchange(other.bus_, -1)),
        servers_(std::move(other.servers_)),
        devices_(std::move(other.devices_)) {
    other.servers_.clear();
    other.devices_.clear();
  }
  SoundServer& operator=(SoundServer&&) = delete;
  ~SoundServer() { stop(); }

  Kind kind() const { return kind_; }
  // The server address for libpulse (PULSE_SERVER) and pactl.
  std::string address() const { return "unix:" + socket_path().string(); }
  // PipeWire's own socket, for libpipewire (PIPEWIRE_REMOTE) and pw-cli.
  std::string pipewire_remote() const { return (dir_ / "runtime" / "pipewire-0").string(); }
  // Whether a PipeWire daemon answers there: PipeWire's set-up, or a bare daemon.
  bool runs_pipewire() const { return kind_ == Kind::PipeWire || setup_ != Setup::Usual; }
  const std::filesystem::path& dir() const { return dir_; }
  // The server's configuration home (XDG_CONFIG_HOME), where a user's saved set-up lives.
  std::filesystem::path config_home() const { return dir_ / "config"; }
  std::filesystem::path home() const { return dir_ / "home"; }

  // Runs `pactl <arguments>` against this server; returns its standard output, or throws when
  // it fails.
  std::string pactl(const std::string& arguments) const { return run("pactl " + arguments); }

  // Runs a command in the server's user environment (PULSE_SERVER, PIPEWIRE_REMOTE, HOME,
  // XDG_CONFIG_HOME pointing at this server); throws when it fails. A server that stopped
  // answering would keep pactl or pw-dump waiting for good: the command is ended after
  // kCommandDeadlineSeconds and counts as failed.
  static constexpr int kCommandDeadlineSeconds = 60;
  std::string run(const std::string& command) const {
    // The command goes to a shell of its own under the deadline, so that builtins and pipes
    // keep working: single-quoted, with each of its own single quotes closed, escaped, reopened.
    std::string quoted = "'";
    for (const char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    const std::string line = "PULSE_SERVER='" + address() + "' PIPEWIRE_REMOTE='" +
                             pipewire_remote() + "' HOME='" + home().string() +
                             "' XDG_CONFIG_HOME='" + config_home().string() +
                             "' timeout --kill-after=5 " + std::to_string(kCommandDeadlineSeconds) +
                             " sh -c " + quoted + " 2>&1";
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::string output;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
    const int status = pclose(pipe);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 124) {
      throw std::runtime_error(command + " did not end within " +
                               std::to_string(kCommandDeadlineSeconds) + " s: " + output);
    }
    if (status != 0) throw std::runtime_error(command + " failed: " + output);
    return output;
  }

  // Loads a module and returns its index.
  unsigned load_module(const std::string& arguments) const {
    return static_cast<unsigned>(std::stoul(pactl("load-module " + arguments)));
  }
  void unload_module(unsigned index) const { pactl("unload-module " + std::to_string(index)); }

  // The default sink and source, as pactl names them.
  std::string default_sink() const { return trimmed(pactl("get-default-sink")); }
  std::string default_source() const { return trimmed(pactl("get-default-source")); }

  // Makes a source the default and waits until the server reports it: PipeWire's session
  // manager applies the choice a moment after pactl returns. False when it never takes.
  bool set_default_source(const std::string& source) const {
    pactl("set-default-source " + source);
    return settles([&] { return default_source() == source; });
  }

  // Stand-ins for a user's speakers ("speakers") and microphone ("headset"), chosen as the
  // defaults. False when the server does not settle on them.
  bool add_users_devices() const {
    load_module("module-null-sink sink_name=speakers sink_properties=device.description=Speakers");
    load_module("module-null-sink sink_name=headset_in");
    load_module(
        "module-remap-source source_name=headset master=headset_in.monitor "
        "source_properties=device.description=Headset");
    pactl("set-default-source headset");
    // The server settles on its defaults a moment after the devices appear.
    return settles([&] { return default_sink() == "speakers" && default_source() == "headset"; });
  }

  // A microphone fed through a named pipe, handing on at once what is written into it.
  struct PipeMicrophone {
    std::string name;  // the source's name; its description is the name users see
    std::string description;
    std::filesystem::path fifo;
    std::string format = "float32le";  // or "s16le"
    unsigned rate = 48000;
    unsigned channels = 1;
  };

  // Adds the microphone and waits until the server lists it. On PulseAudio it is the server's
  // pipe source, which reads the pipe as soon as anything is in it. PipeWire's pipe source reads
  // one graph cycle's worth per cycle and keeps for good what a late cycle left in the pipe, so
  // there a process of our own (vornix_pipe_microphone) feeds a source node instead: it hands on
  // what each cycle asks for and keeps at most 20 ms more, as a device's buffer does, beyond a
  // reserve of 10 ms that lets the writer be late without leaving a gap in the voice.
  void add_pipe_microphone(const PipeMicrophone& mic) {
    if (kind_ == Kind::PulseAudio) {
      // A server that died left its fifo behind; PulseAudio's pipe source wants to make it anew.
      std::filesystem::remove(mic.fifo);
      load_module("module-pipe-source source_name=" + mic.name + " file=" + mic.fifo.string() +
                  " format=" + mic.format + " rate=" + std::to_string(mic.rate) +
                  " channels=" + std::to_string(mic.channels) +
                  " source_properties=device.description=" + mic.description);
      return;
    }
    devices_.push_back(spawn({VORNIX_PIPE_MICROPHONE, mic.fifo.string(), mic.name, mic.description,
                              mic.format, std::to_string(mic.rate), std::to_string(mic.channels)},
                             "microphone-" + mic.name));
    const bool listed = settles([&] {
      return pactl("list short sources").find("\t" + mic.name + "\t") != std::string::npos;
    });
    if (!listed)
      throw std::runtime_error("the microphone " + mic.name + " did not show:\n" + log());
  }

  // Waits up to five seconds for a condition on the server's state.
  template <typename Condition>
  static bool settles(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::string log() const {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().extension() == ".log") {
        text += "--- " + entry.path().filename().string() + "\n" + read(entry.path());
      }
    }
    return text;
  }

  // The server's processes (PipeWire's with WirePlumber and its PulseAudio server), as started.
  const std::vector<pid_t>& pids() const { return servers_; }
  // The processes feeding devices of a PipeWire server (its pipe microphones): on PulseAudio
  // their work is the server's own.
  const std::vector<pid_t>& device_pids() const { return devices_; }

  // Ends the processes feeding devices (a PipeWire server's pipe microphones), which then write
  // what they counted into their logs (see `microphone_log`).
  void stop_devices() {
    for (const pid_t device : devices_) end(device, SIGTERM);
    devices_.clear();
  }

  // What the process of the pipe microphone `name` wrote (PipeWire).
  std::string microphone_log(const std::string& name) const {
    return read(dir_ / ("microphone-" + name + ".log"));
  }

  // The server dies at once, as in a crash (the session bus, a separate service, stays).
  void kill() { end_servers(SIGKILL); }

  // The server is stopped as a service manager stops it.
  void stop_server() { end_servers(SIGTERM); }

  // Starts the server again after `kill` or `stop_server`, on the same socket and with the same
  // configuration and saved state, as a service restart does.
  void start_again() { launch_servers(); }

  // Stops the server and starts it again.
  void restart() {
    stop_server();
    start_again();
  }

  void stop() {
    end_servers(SIGTERM);
    if (bus_ > 0) {
      end(bus_, SIGTERM);
      bus_ = -1;
    }
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
      dir_.clear();
    }
  }

 private:
  // Which daemons run beside or in place of the usual ones of a kind.
  enum class Setup { Usual, BesideBarePipeWire, BarePipeWire };

  SoundServer(Kind kind, bool modules_allowed, std::string startup, Setup setup)
      : kind_(kind),
        setup_(setup),
        modules_allowed_(modules_allowed),
        startup_(std::move(startup)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vornix-sound-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a directory");
    dir_ = pattern;
    for (const char* sub : {"runtime", "state", "config", "home"}) {
      std::filesystem::create_directories(dir_ / sub);
    }
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
    try {
      if (kind_ == Kind::PipeWire && setup_ == Setup::Usual) {
        bus_ = spawn({*find_on_path("dbus-daemon"), "--session", "--nofork", "--nopidfile",
                      "--address=unix:path=" + (dir_ / "runtime" / "bus").string()},
                     "dbus");
        wait_for_socket(dir_ / "runtime" / "bus", bus_, "the session bus");
      }
      launch_servers();
    } catch (...) {
      stop();
      throw;
    }
  }

  std::filesystem::path socket_path() const {
    return kind_ == Kind::PulseAudio ? dir_ / "native" : dir_ / "runtime" / "pulse" / "native";
  }

  void launch_servers() {
    if (setup_ != Setup::Usual) {
      const pid_t pipewire = spawn({*find_on_path("pipewire")}, "pipewire");
      servers_.push_back(pipewire);
      wait_for_socket(dir_ / "runtime" / "pipewire-0", pipewire, "pipewire");
      if (setup_ == Setup::BarePipeWire) return;
    }
    if (kind_ == Kind::PulseAudio) {
      {
        std::ofstream script(dir_ / "server.pa");
        script << "load-module module-native-protocol-unix auth-anonymous=1 socket="
               << socket_path().string() << "\n";
        // The server's IO threads run real-time where the system allows it, as on a desktop.
        // The user's saved set-up, as a real server would read it at start.
        const auto saved = config_home() / "pulse" / "default.pa";
        if (std::filesystem::exists(saved)) script << saved_lines(saved);
        script << startup_;
      }
      std::vector<std::string> arguments{*find_on_path("pulseaudio"),
                                         "--daemonize=no",
                                         "--exit-idle-time=-1",
                                         "--use-pid-file=no",
                                         "--realtime=yes",
                                         "--high-priority=yes",
                                         "--disallow-exit",
                                         "-n",
                                         "-F",
                                         (dir_ / "server.pa").string(),
                                         "--log-target=file:" + (dir_ / "pulseaudio.log").string()};
      if (!modules_allowed_) arguments.push_back("--disallow-module-loading");
      const pid_t server = spawn(std::move(arguments), "pulseaudio-output");
      servers_.push_back(server);
      wait_for_socket(socket_path(), server, "pulseaudio");
      return;
    }
    std::filesystem::remove(socket_path());
    const pid_t pipewire = spawn({*find_on_path("pipewire")}, "pipewire");
    servers_.push_back(pipewire);
    wait_for_socket(dir_ / "runtime" / "pipewire-0", pipewire, "pipewire");
    servers_.push_back(spawn({*find_on_path("wireplumber")}, "wireplumber"));
    const pid_t pulse = spawn({*find_on_path("pipewire-pulse")}, "pipewire-pulse");
    servers_.push_back(pulse);
    wait_for_socket(socket_path(), pulse, "pipewire-pulse");
    // WirePlumber has set up the session once a default sink (the fallback one at least) shows.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        if (pactl("info").find("Default Sink: @DEFAULT_SINK@") == std::string::npos) return;
      } catch (const std::runtime_error&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("WirePlumber did not set up the session:\n" + log());
  }

  // The user's default.pa without its include of the system's set-up, which loads hardware
  // modules a test machine does not have; the lines of our own are what is looked at.
  static std::string saved_lines(const std::filesystem::path& saved) {
    std::istringstream lines(read(saved));
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(".include")) kept += line + "\n";
    }
    return kept;
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view item(*entry);
      if (item.starts_with("HOME=") || item.starts_with("XDG_") || item.starts_with("PULSE_") ||
          item.starts_with("PIPEWIRE_") || item.starts_with("DBUS_")) {
        continue;
      }
      result.emplace_back(item);
    }
    result.push_back("HOME=" + home().string());
    result.push_back("XDG_RUNTIME_DIR=" + (dir_ / "runtime").string());
    result.push_back("XDG_CONFIG_HOME=" + config_home().string());
    result.push_back("XDG_STATE_HOME=" + (dir_ / "state").string());
    if (kind_ == Kind::PulseAudio) {
      result.push_back("PULSE_RUNTIME_PATH=" + (dir_ / "runtime").string());
      result.push_back("PULSE_STATE_PATH=" + (dir_ / "state").string());
    }
    result.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "runtime" / "bus").string());
    return result;
  }

  pid_t spawn(std::vector<std::string> arguments, const std::string& log_name) const {
    std::vector<std::string> environment_items = environment();
    std::vector<char*> argv, envp;
    for (auto& argument : arguments) argv.push_back(argument.data());
    for (auto& item : environment_items) envp.push_back(item.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const std::string output = (dir_ / (log_name + ".log")).string();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("cannot start " + arguments.front());
    if (pid == 0) {
      // The process ends with the thread that started it, however the test program ends.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (in < 0 || out < 0) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    return pid;
  }

  void wait_for_socket(const std::filesystem::path& path, pid_t pid, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(servers_, pid);
        throw std::runtime_error(what + " exited at start:\n" + log());
      }
      if (socket_accepts(path)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error(what + " did not open its socket:\n" + log());
  }

  void end_servers(int signal) {
    // The devices' processes first: they would end with their daemon anyway.
    stop_devices();
    // The PulseAudio server of PipeWire first, PipeWire itself last.
    for (auto it = servers_.rbegin(); it != servers_.rend(); ++it) end(*it, signal);
    servers_.clear();
  }

  static void end(pid_t pid, int signal) {
    if (pid <= 0) return;
    ::kill(pid, signal);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  static bool socket_accepts(const std::filesystem::path& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
  }

  static std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  static std::optional<std::filesystem::path> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
      const std::filesystem::path candidate = std::filesystem::path(folder) / name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
  }

  Kind kind_;
  Setup setup_ = Setup::Usual;
  bool modules_allowed_ = true;
  std::string startup_;
  std::filesystem::path dir_;
  pid_t bus_ = -1;
  std::vector<pid_t> servers_;
  std::vector<pid_t> devices_;  // processes feeding devices of a PipeWire server
};

// Test parameters: both servers, named for the test's name.
inline std::string server_name(const ::testing::TestParamInfo<SoundServer::Kind>& info) {
  return SoundServer::name(info.param);
}

}  // namespace vornix_test
