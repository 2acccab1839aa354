/*
 * Gives a test one pulseaudio process and a scratch directory, both owned by the returned object:
 * start() finds the binary, the private constructor writes a start-up script that opens the socket
 * `dir_/native`, launch() forks and execs, and wait_until_ready() polls that socket. run() and
 * pactl() then shell out with PULSE_SERVER set to address(). stop() ends the process and deletes
 * the directory; the destructor calls it, so the server lives exactly as long as the object.
 * `pid_` and `dir_` are the only state, and stop() checks both, so calling it twice is harmless.
 */
#pragma once

// A private PulseAudio server for tests: its own directory, runtime dir, configuration and
// socket, started with the test and stopped with it. Header-only, so any test program may
// include it. The server also ends when the thread that started it ends (a crashed or aborted
// test program leaves no server behind), so start it on the thread that runs the test.
//
//   auto server = PulseServer::start();   // skipped only when there is no pulseaudio binary
//   server->pactl("load-module module-null-sink sink_name=...");

#include <fcntl.h>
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

class PulseServer {
 public:
  // The pulseaudio binary on PATH, if any.
  static std::optional<std::filesystem::path> binary() { return find_on_path("pulseaudio"); }

  // Starts a server; throws with the server's log when it does not come up.
  static PulseServer start() {
    const auto program = binary();
    if (!program) throw std::runtime_error("no pulseaudio binary");
    return PulseServer(*program);
  }

  // Takes the child's pid and leaves -1 behind, so the moved-from object's stop() sends no signal
  // to a server it no longer owns.
  PulseServer(PulseServer&& other) noexcept
      : dir_(std::move(other.dir_)), pid_(std::exchange(other.pid_, -1)) {}
  PulseServer& operator=(PulseServer&&) = delete;
  ~PulseServer() { stop(); }

  // The server address for libpulse (PULSE_SERVER) and pactl.
  std::string address() const { return "unix:" + (dir_ / "native").string(); }
  const std::filesystem::path& dir() const { return dir_; }

  // Runs `pactl <arguments>` against this server; returns its standard output, or throws when
  // it fails.
  std::string pactl(const std::string& arguments) const { return run("pactl " + arguments); }

  // Runs a shell command with PULSE_SERVER pointing at this server.
  std::string run(const std::string& command) const {
    // The address is single-quoted for the shell, and stderr is merged so a failure's message
    // reaches the exception.
    const std::string line = "PULSE_SERVER='" + address() + "' " + command + " 2>&1";
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::string output;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
    // pclose gives a wait status, so any exit code other than 0, or a death by signal, throws with
    // everything the command printed.
    const int status = pclose(pipe);
    if (status != 0) throw std::runtime_error(command + " failed: " + output);
    return output;
  }

  // Loads a module and returns its index.
  unsigned load_module(const std::string& arguments) const {
    // load-module prints the new index followed by a newline; stoul reads the leading digits and
    // throws std::invalid_argument when the output starts with no number.
    return static_cast<unsigned>(std::stoul(pactl("load-module " + arguments)));
  }

  void unload_module(unsigned index) const { pactl("unload-module " + std::to_string(index)); }

  std::string log() const {
    std::ifstream file(dir_ / "log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // The server gets five seconds to exit on SIGTERM before it is killed.
      if (!wait_for_exit(std::chrono::seconds(5))) {
        kill(pid_, SIGKILL);
        // Reaps the killed child so no zombie stays behind.
        waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
    }
    // Errors while deleting are ignored, because the destructor calls this and must not throw.
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
      dir_.clear();
    }
  }

 private:
  explicit PulseServer(const std::filesystem::path& program) {
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable buffer rather than the
    // path itself.
    std::string pattern = (std::filesystem::temp_directory_path() / "vornix-pulse-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a directory");
    dir_ = pattern;
    for (const char* sub : {"runtime", "state", "config"}) {
      std::filesystem::create_directories(dir_ / sub);
    }
    {
      std::ofstream script(dir_ / "server.pa");
      // Anonymous authentication lets pactl and libpulse connect without a cookie file; this
      // socket path is the one address() and socket_accepts() use.
      script << "load-module module-native-protocol-unix auth-anonymous=1 socket="
             << (dir_ / "native").string() << "\n";
    }
    launch(program);
    wait_until_ready();
  }

  void launch(const std::filesystem::path& program) {
    const std::string log_target = "--log-target=file:" + (dir_ / "log").string();
    const std::string script = (dir_ / "server.pa").string();
    std::vector<std::string> arguments = {program.string(),
                                          "--daemonize=no",
                                          "--exit-idle-time=-1",
                                          "--use-pid-file=no",
                                          "--realtime=no",
                                          "--high-priority=no",
                                          "--disallow-exit",
                                          "-n",
                                          "-F",
                                          script,
                                          log_target};
    // Drops HOME, XDG_*, PULSE_* and DBUS_* variables, then points HOME and the runtime, config
    // and state folders into the scratch directory, so the server touches no session's files or
    // bus.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view item(*entry);
      if (item.starts_with("HOME=") || item.starts_with("XDG_") || item.starts_with("PULSE_") ||
          item.starts_with("DBUS_")) {
        continue;
      }
      environment.emplace_back(item);
    }
    environment.push_back("HOME=" + dir_.string());
    environment.push_back("XDG_RUNTIME_DIR=" + (dir_ / "runtime").string());
    environment.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    environment.push_back("PULSE_RUNTIME_PATH=" + (dir_ / "runtime").string());
    environment.push_back("PULSE_STATE_PATH=" + (dir_ / "state").string());
    // The char pointers point into `arguments` and `environment`, which stay alive until execve.
    std::vector<char*> argv, envp;
    for (auto& argument : arguments) argv.push_back(argument.data());
    for (auto& item : environment) envp.push_back(item.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const std::string output = (dir_ / "output").string();
    // Recorded before fork: should the parent die before prctl takes effect, the death signal
    // would never arrive, so the child compares getppid with it and exits instead.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("cannot start pulseaudio");
    if (pid_ == 0) {
      // The server ends with the thread that started it, however the test program ends.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      // stdin comes from /dev/null; stdout and stderr go to `output`, which wait_until_ready
      // quotes when the server exits at start.
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      // execve searches no PATH, so argv[0] is the full path found by find_on_path; _exit skips
      // the parent's atexit handlers and stdio flushes.
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }

  void wait_until_ready() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // With WNOHANG this returns the pid only once the child has exited. That child is already
      // reaped, so `pid_` is cleared before stop(), and the text is built first because stop()
      // deletes the log.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        const std::string text = "pulseaudio exited at start:\n" + log() + read(dir_ / "output");
        stop();
        throw std::runtime_error(text);
      }
      // Polls every 20 ms for 15 s, about 750 tries.
      if (socket_accepts()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string text = "pulseaudio did not open its socket:\n" + log();
    stop();
    throw std::runtime_error(text);
  }

  bool socket_accepts() const {
    const std::string path = (dir_ / "native").string();
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most sizeof(sun_path) - 1 bytes, so the zeroed final byte keeps the path
    // terminated.
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    // connect fails until the server is listening, since before that the socket file is missing or
    // refuses.
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
  }

  bool wait_for_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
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
      // Folders are tried in PATH order and the first executable match wins; "/usr/bin:/bin" is
      // used when PATH is unset.
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
  }

  std::filesystem::path dir_;
  // -1 means there is no child to signal or reap.
  pid_t pid_ = -1;
};

}  // namespace vornix_test
