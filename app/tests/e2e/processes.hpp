#pragma once

// Child processes for the end-to-end test: each one is started with its own environment, its
// output in a file, and ends with the test (SIGTERM when the starting thread ends, SIGKILL when it
// outstays its stop).

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vornix_test {

using Environment = std::map<std::string, std::string>;

// This process's environment, with `changes` applied (an empty value removes the variable).
inline Environment environment_with(const Environment& changes) {
  Environment result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string item(*entry);
    const auto equals = item.find('=');
    if (equals != std::string::npos) result[item.substr(0, equals)] = item.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value.empty()) {
      result.erase(name);
    } else {
      result[name] = value;
    }
  }
  return result;
}

class Process {
 public:
  // Starts `argv` with `environment`; standard output and error go to `log`. When `pipe_out` is
  // given, standard output goes to a pipe whose read end it receives instead.
  Process(std::vector<std::string> argv, const Environment& environment,
          const std::filesystem::path& log, int* pipe_out = nullptr)
      : log_(log) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    std::vector<char*> args, envp;
    for (auto& item : argv) args.push_back(item.data());
    for (auto& item : entries) envp.push_back(item.data());
    args.push_back(nullptr);
    envp.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    if (pipe_out != nullptr && pipe2(pipe_fds, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot make a pipe");
    }
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      setpgid(0, 0);
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (in < 0 || out < 0) _exit(127);
      dup2(in, 0);
      dup2(pipe_out != nullptr ? pipe_fds[1] : out, 1);
      dup2(out, 2);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    if (pipe_out != nullptr) {
      close(pipe_fds[1]);
      *pipe_out = pipe_fds[0];
    }
  }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(); }

  pid_t pid() const { return pid_; }

  // The exit status when the process has ended within `limit` (-signal when a signal ended it).
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  bool running() { return !wait_for_exit(std::chrono::milliseconds(0)).has_value(); }

  // SIGTERM to the process group, SIGKILL after two seconds.
  void stop() {
    if (pid_ <= 0 || status_) return;
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    if (!wait_for_exit(std::chrono::seconds(2))) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      wait_for_exit(std::chrono::seconds(5));
    }
  }

  std::string log() const {
    std::ifstream file(log_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path log_;
};

// Runs a command line through the shell with the variables of `set` added to this process's
// environment; returns its output, or none when it fails.
inline std::optional<std::string> run_command(const std::string& command, const Environment& set) {
  std::string line;
  for (const auto& [name, value] : set) {
    std::string quoted = "'";
    for (const char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += name + "=" + quoted + "' ";
  }
  line += command + " 2>&1";
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
  if (pclose(pipe) != 0) return std::nullopt;
  return output;
}

}  // namespace vornix_test
