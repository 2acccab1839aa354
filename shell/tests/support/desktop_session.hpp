#pragma once

// A private desktop for tests: an Xvfb server on a free display and a session D-Bus daemon of its
// own, both started with the test program and ended with it (they die with the thread that
// started them, so a crashed test program leaves nothing behind). `DesktopSession::start` also
// points this process at them (DISPLAY, DBUS_SESSION_BUS_ADDRESS, XDG folders in a temporary
// directory), so call it before anything touches GTK or GLib's bus.
//
// The screen is 2560 x 1600 pixels and GTK runs at scale 2 (GDK_SCALE), so every conversion
// between physical pixels and logical points is exercised. The root window announces a work area
// (0, 64, 2560, 1536) through a minimal window-manager check window, as desktop panels do.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vornix_test {

// GDK reads the work area from _NET_WORKAREA only when a window manager says it supports it: a
// minimal check window makes it so (desktop_session.cpp, kept apart from Xlib's macros).
void* announce_work_area_on(const std::string& display, const long (&work_area)[4]);
void close_x_connection(void* connection);

class DesktopSession {
 public:
  static constexpr int kWidth = 2560;
  static constexpr int kHeight = 1600;
  static constexpr int kScale = 2;
  static constexpr long kWorkArea[4] = {0, 64, 2560, 1536};

  static DesktopSession& start() {
    static DesktopSession session;
    return session;
  }

  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }
  const std::filesystem::path& dir() const { return dir_; }
  // The desktop's default handler for "vornix-test:" URIs appends each URI it gets to this file.
  std::filesystem::path opened_uris() const { return dir_ / "opened-uris"; }

  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;
  ~DesktopSession() {
    if (x_ != nullptr) close_x_connection(x_);
    for (pid_t pid : {bus_pid_, x_pid_}) {
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  DesktopSession() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vornix-desktop-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a directory");
    dir_ = pattern;
    for (const char* sub : {"runtime", "config", "cache", "data"}) {
      std::filesystem::create_directories(dir_ / sub);
    }
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);

    // Xvfb picks a free display itself and writes its number to the pipe (-displayfd), so
    // parallel test programs never collide.
    const std::string x_number = launch_reporting(
        {"Xvfb", "-displayfd", "{fd}", "-screen", "0",
         std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", "-nolisten", "tcp",
         "-noreset"},
        &x_pid_);
    display_ = ":" + x_number;
    bus_address_ = launch_reporting({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--print-address={fd}",
                                     "--address=unix:dir=" + (dir_ / "runtime").string()},
                                    &bus_pid_);

    setenv("DISPLAY", display_.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("GDK_SCALE", std::to_string(kScale).c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_A11Y", "none", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    // Xvfb has no GPU: WebKit's compositing mode would only slow it down.
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    // In a container running as root, bubblewrap cannot set up the web process's sandbox.
    if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    unsetenv("WAYLAND_DISPLAY");

    announce_work_area();
    install_uri_handler();
  }

  // A desktop entry that handles "vornix-test:" URIs, made the default through mimeapps.list,
  // as a browser is for "https:".
  void install_uri_handler() {
    std::filesystem::create_directories(dir_ / "data" / "applications");
    const auto script = dir_ / "opener.sh";
    {
      std::ofstream out(script);
      out << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_uris().string() << "'\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    {
      std::ofstream entry(dir_ / "data" / "applications" / "vornix-test-opener.desktop");
      entry << "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" << script.string()
            << " %u\nMimeType=x-scheme-handler/vornix-test;\nNoDisplay=true\n";
    }
    std::ofstream list(dir_ / "config" / "mimeapps.list");
    list << "[Default Applications]\nx-scheme-handler/vornix-test=vornix-test-opener.desktop\n";
  }

  // Starts a program whose arguments contain "{fd}" for a pipe on which it writes one line;
  // returns that line.
  std::string launch_reporting(std::vector<std::string> arguments, pid_t* pid) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("cannot make a pipe");
    for (auto& argument : arguments) {
      if (const auto at = argument.find("{fd}"); at != std::string::npos) {
        argument.replace(at, 4, std::to_string(fds[1]));
      }
    }
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string log = (dir_ / (arguments[0] + ".log")).string();
    const pid_t parent = getpid();
    *pid = fork();
    if (*pid < 0) throw std::runtime_error("cannot start " + arguments[0]);
    if (*pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      close(fds[0]);
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < deadline) {
      char c = 0;
      const ssize_t got = read(fds[0], &c, 1);
      if (got == 1) {
        if (c == '\n') break;
        line.push_back(c);
        continue;
      }
      if (got == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(fds[0]);
    if (line.empty()) throw std::runtime_error(arguments[0] + " did not start; see " + log);
    return line;
  }

  void announce_work_area() { x_ = announce_work_area_on(display_, kWorkArea); }

  std::filesystem::path dir_;
  std::string display_;
  std::string bus_address_;
  pid_t x_pid_ = -1;
  pid_t bus_pid_ = -1;
  void* x_ = nullptr;  // kept open: the check window lives as long as this connection
};

}  // namespace vornix_test
