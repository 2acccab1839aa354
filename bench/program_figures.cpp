// Figures of the whole program as a user runs it: the built `vornix` on a virtual X screen with
// a session bus (this tool is the status-notifier panel) and a private PulseAudio server whose
// pipe-source microphone is fed a noisy voice in real time.
//
//   program_figures [seconds per CPU window, default 30]
//
// Prints, side by side with their targets:
// - start-up: process start to the card shown on screen (median of three starts);
// - CPU, as % of one core, of the program and its web-view processes over each window: idle
//   (cleaning off, card hidden), cleaning with the card hidden, cleaning with the card shown and
//   the meter running;
// - memory: proportional set size of the program and its web-view processes while cleaning with
//   the card shown.
// The machine's load average is printed with them: on a shared machine the figures move with it.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../app/tests/e2e/program_desktop.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The process and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    parents.emplace_back(std::stoi(name), parent);
  }
  std::vector<pid_t> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, parent] : parents) {
      if (parent == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

// CPU seconds (user and system) used so far by the processes of the tree.
double tree_cpu_seconds(pid_t root) {
  double ticks = 0.0;
  for (const pid_t pid : process_tree(root)) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value;) values.push_back(value);
    if (values.size() > 12) ticks += std::stod(values[11]) + std::stod(values[12]);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Proportional set size of the tree, in MiB.
double tree_pss_mib(pid_t root) {
  double kib = 0.0;
  for (const pid_t pid : process_tree(root)) {
    std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("Pss:")) kib += std::stod(line.substr(4));
    }
  }
  return kib / 1024.0;
}

std::string load_average() {
  std::istringstream fields(read_text("/proc/loadavg"));
  std::string one, five;
  fields >> one >> five;
  return one + " (1 min), " + five + " (5 min) on " +
         std::to_string(std::thread::hardware_concurrency()) + " cores";
}

class Session {
 public:
  Session() : desktop_("vornix-figures") {}

  // Starts the program; returns the seconds until its card is on screen.
  std::optional<double> start() {
    desktop_.stop_program();
    const auto begin = Clock::now();
    desktop_.start_program();
    while (Clock::now() - begin < 20s) {
      if (card_shown()) return std::chrono::duration<double>(Clock::now() - begin).count();
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  bool card_shown() const {
    const auto ids = vornix_test::run_command("xdotool search --onlyvisible --name '^Vornix$'",
                                              {{"DISPLAY", desktop_.display()}});
    return ids && !ids->empty();
  }

  bool quit() {
    for (const auto& entry : host().menu()) {
      if (entry.label == "Quit Vornix") host().click_menu(entry.id);
    }
    return desktop_.program().wait_for_exit(5s).has_value();
  }

  void click_icon() { host().activate(1000, 10); }

  bool turn_on() {
    for (const auto& entry : host().menu()) {
      if (entry.label == "Turn on") host().click_menu(entry.id);
    }
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      if (host().tooltip_title() == "Vornix - On") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  bool wait_for_icon() { return host().wait_for_item(15s).has_value(); }

  // CPU of the program's tree over `window`, in % of one core.
  double cpu_percent(std::chrono::seconds window) const {
    const double before = tree_cpu_seconds(program_pid());
    std::this_thread::sleep_for(window);
    const double after = tree_cpu_seconds(program_pid());
    return 100.0 * (after - before) / static_cast<double>(window.count());
  }

  // Per process of the tree: command name and CPU seconds so far.
  std::vector<std::pair<std::string, double>> per_process() const {
    std::vector<std::pair<std::string, double>> result;
    std::vector<std::string> stats;
    for (const pid_t pid : process_tree(program_pid())) {
      for (const auto& task :
           std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        stats.push_back(task.path().string() + "/stat");
      }
    }
    for (const auto& path : stats) {
      const pid_t pid = std::stoi(std::filesystem::path(path).parent_path().filename());
      const std::string stat = read_text(path);
      const auto open = stat.find('('), close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      std::vector<std::string> values;
      for (std::string value; fields >> value;) values.push_back(value);
      if (values.size() > 12) {
        result.emplace_back(
            stat.substr(open + 1, close - open - 1) + "[" + std::to_string(pid) + "]",
            (std::stod(values[11]) + std::stod(values[12])) /
                static_cast<double>(sysconf(_SC_CLK_TCK)));
      }
    }
    return result;
  }

  double pss_mib() const { return tree_pss_mib(program_pid()); }
  std::size_t processes() const { return process_tree(program_pid()).size(); }

 private:
  vornix_test::StatusNotifierHost& host() { return desktop_.host(); }
  pid_t program_pid() const { return desktop_.program().pid(); }

  vornix_test::ProgramDesktop desktop_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds window{argc > 1 ? std::atoi(argv[1]) : 30};
  try {
    Session session;
    std::printf("machine load at start: %s\n\n", load_average().c_str());

    std::vector<double> starts;
    for (int run = 0; run < 3; ++run) {
      const auto took = session.start();
      if (!took) {
        std::fprintf(stderr, "program_figures: the card did not appear\n");
        return 1;
      }
      starts.push_back(*took);
      if (run < 2 && !session.quit()) {
        std::fprintf(stderr, "program_figures: the program did not quit\n");
        return 1;
      }
    }
    std::ranges::sort(starts);
    if (!session.wait_for_icon()) {
      std::fprintf(stderr, "program_figures: no status-notifier icon\n");
      return 1;
    }

    // Idle: the card hidden, cleaning off. Let the web view settle first.
    std::this_thread::sleep_for(2s);
    session.click_icon();
    std::this_thread::sleep_for(3s);
    if (session.card_shown()) std::fprintf(stderr, "program_figures: the card did not hide\n");
    const auto idle_before = session.per_process();
    const double idle = session.cpu_percent(window);
    if (std::getenv("FIGURES_DETAIL") != nullptr) {
      const auto idle_after = session.per_process();
      for (const auto& [name, seconds] : idle_after) {
        double was = 0.0;
        for (const auto& [before_name, before_seconds] : idle_before) {
          if (before_name == name) was = before_seconds;
        }
        std::printf("idle: %-40s %.3f s\n", name.c_str(), seconds - was);
      }
    }

    if (!session.turn_on()) {
      std::fprintf(stderr, "program_figures: cleaning did not turn on\n");
      return 1;
    }
    std::this_thread::sleep_for(3s);
    const double hidden = session.cpu_percent(window);

    session.click_icon();
    std::this_thread::sleep_for(2s);
    if (!session.card_shown()) std::fprintf(stderr, "program_figures: the card did not show\n");
    const double shown = session.cpu_percent(window);
    const double pss = session.pss_mib();
    const std::size_t processes = session.processes();
    session.quit();

    std::printf("%-58s %12s %12s\n", "figure", "measured", "target");
    std::printf("%-58s %10.3f s %12s\n", "start-up: process start to card shown (median of 3)",
                starts[1], "<= 1 s");
    std::printf("%-58s %10.3f s %12s\n", "start-up: fastest of 3", starts[0], "");
    std::printf("%-58s %10.3f %% %12s\n", "CPU idle: cleaning off, card hidden", idle, "< 0.1 %");
    std::printf("%-58s %10.3f %% %12s\n", "CPU cleaning, card hidden", hidden, "<= 3 %");
    std::printf("%-58s %10.3f %% %12s\n", "CPU cleaning, card shown, meter running", shown,
                "<= 5 %");
    std::printf("%-58s %8.1f MiB %12s\n",
                ("PSS, program and web-view processes (" + std::to_string(processes) + ")").c_str(),
                pss, "<= 200 MiB");
    std::printf("\nCPU windows of %lld s, as %% of one core; machine load at end: %s\n",
                static_cast<long long>(window.count()), load_average().c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "program_figures: %s\n", error.what());
    return 1;
  }
  return 0;
}
