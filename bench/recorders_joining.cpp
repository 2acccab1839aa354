// What a program that starts recording "Vornix Microphone" while the built `vornix` cleans hears:
// the program runs as a user runs it (Xvfb, a session bus with this tool as the status-notifier
// panel, a private sound server whose "Desk" microphone is fed a noisy voice in real time),
// cleaning is turned on through the icon's menu, and then recorders join and leave one after
// another, each judged on its own.
//
//   recorders_joining pulseaudio|pipewire|pipewire-pulse [recordings, default 6]
//                     [seconds each, default 5] [sources, default vornix_microphone]
//
// Prints the program's "audio through" line, then one line per recording and a total: how long
// the recorder waited for its first samples; its level against the voice's and its share of
// 10 ms blocks more than 25 dB below the voice's level (the voice's own share is its pauses);
// from the voice judge the voiced 10 ms blocks, those that arrived silent or more than 10 dB
// below the voice, silent blocks, the delay from writing a frame into "Desk" to the recorder
// (median, 10th and 90th percentile), or why it could not judge; and what the program logged
// meanwhile. On PipeWire also the graph as the recorder joined: the drivers and the virtual
// device's, the microphone's and the recorder's nodes, their state and the latency each asks for.
// Where the environment's RECORDERS_JOINING_KEEP names a folder, the recordings (and on PipeWire
// the graph as pw-dump gave it) are written there, and the program's log at the end.
// A comma-separated list of sources records each side by side, to see where the voice broke:
// "desk" is the microphone, judged as written (what the program got); any other source (the
// virtual device's monitor, say) is judged as the virtual microphone is. The total counts the
// first source. In the environment, RECORDERS_JOINING_TURN_ON_AFTER=<seconds> waits that long
// between the icon showing and cleaning turned on; RECORDERS_JOINING_TURN_AGAIN_BEFORE=<n> turns
// cleaning off and on again from the menu before recording n; RECORDERS_JOINING_DESK_FROM_START=1
// records "Desk" from before cleaning is turned on to the end and prints the largest sample it
// held and those that were not numbers. "pipewire-pulse" runs PipeWire but has the program use its
// PulseAudio server, as it would on PipeWire without its native backend.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "../app/tests/e2e/program_desktop.hpp"
#include "vornix/test_support/monitor_reader.hpp"
#include "vornix/test_support/noisy_voice.hpp"
#include "vornix/test_support/voice_judge.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vornix_test::SoundServer;

constexpr double kRate = 48000.0;  // the fed voice's and the recorder's
constexpr std::size_t kChunk = 480;
// How long the recorder stays after the last judged chunk went in: the way through the program
// and the server has been seen as long as 150 ms; a frame later than this counts as lost.
constexpr auto kTail = 600ms;

struct Options {
  SoundServer::Kind server = SoundServer::Kind::PulseAudio;
  // The program's audio system forced ("pulseaudio" on PipeWire: through its PulseAudio server),
  // or its own choice.
  std::string backend;
  int recordings = 6;
  double seconds = 5.0;
  // What each recorder records, side by side: the virtual microphone; "desk" to see what the
  // program got (judged as written, uncleaned), or another source such as the virtual device's
  // monitor. The total counts the first alone.
  std::vector<std::string> sources = {"vornix_microphone"};
  // What tells a broken start from a broken engine, from the environment: the wait between the
  // icon showing and cleaning turned on, the recording before which cleaning is turned off and
  // on again (0: never), and a recorder of "Desk" from before cleaning was turned on.
  std::chrono::seconds turn_on_after{0};
  int turn_again_before = 0;
  bool desk_from_start = false;
};

int environment_number(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? 0 : std::atoi(value);
}

std::expected<Options, std::string> parse(int argc, char** argv) {
  if (argc < 2) return std::unexpected("no server named");
  Options options;
  const std::string_view server = argv[1];
  if (server == "pipewire" || server == "pipewire-pulse") {
    options.server = SoundServer::Kind::PipeWire;
    if (server == "pipewire-pulse") options.backend = "pulseaudio";
  } else if (server != "pulseaudio") {
    return std::unexpected("unknown server " + std::string(server));
  }
  if (argc > 2) options.recordings = std::atoi(argv[2]);
  if (argc > 3) options.seconds = std::atof(argv[3]);
  if (argc > 4) {
    options.sources.clear();
    const std::string_view list = argv[4];
    for (std::size_t at = 0; at <= list.size();) {
      const auto end = std::min(list.find(',', at), list.size());
      if (end > at) options.sources.emplace_back(list.substr(at, end - at));
      at = end + 1;
    }
    if (options.sources.empty()) return std::unexpected("no source named");
  }
  options.turn_on_after =
      std::chrono::seconds(environment_number("RECORDERS_JOINING_TURN_ON_AFTER"));
  options.turn_again_before = environment_number("RECORDERS_JOINING_TURN_AGAIN_BEFORE");
  options.desk_from_start = environment_number("RECORDERS_JOINING_DESK_FROM_START") != 0;
  if (options.recordings < 1 || options.seconds < 2.0) {
    return std::unexpected("at least one recording of two seconds");
  }
  return options;
}

// Writes `bytes` from `data` as `name` into the folder RECORDERS_JOINING_KEEP names, if any.
void keep_file(const std::string& name, const void* data, std::size_t bytes) {
  const char* folder = std::getenv("RECORDERS_JOINING_KEEP");
  if (folder == nullptr) return;
  std::FILE* file = std::fopen((std::string(folder) + "/" + name).c_str(), "wb");
  if (file == nullptr) return;
  std::fwrite(data, 1, bytes, file);
  std::fclose(file);
}

// How loud a recording is next to the voice, without aligning it on the voice (where the judge
// cannot find the voice, these still tell a stream that lost it from one that holds it): its
// mean power against the voice's, and its share of 10 ms blocks more than 25 dB below the
// voice's level against the voice's own share (its pauses).
struct Level {
  double change_db = 0.0;
  double quiet_share = 0.0;
  double voice_quiet_share = 0.0;
};

// 10 ms blocks of `samples` quieter than `floor`, as a share of all, and their mean power.
std::pair<double, double> quiet_and_power(const std::vector<float>& samples, double floor) {
  std::size_t quiet = 0, blocks = 0;
  double sum = 0.0;
  for (std::size_t at = 0; at + kChunk <= samples.size(); at += kChunk, ++blocks) {
    double power = 0.0;
    for (std::size_t n = at; n < at + kChunk; ++n) power += double(samples[n]) * samples[n];
    power /= kChunk;
    sum += power;
    if (power < floor) ++quiet;
  }
  if (blocks == 0) return {1.0, 0.0};
  return {static_cast<double>(quiet) / blocks, sum / blocks};
}

// The recording's samples that arrived from 200 ms after the voice started afresh (the way
// through takes 45 to 150 ms) until its last chunk was written, against the voice's first
// `seconds`.
std::optional<Level> level(vornix_test::Tap& heard, const vornix_test::NoisyVoice& voice,
                           const std::vector<Clock::time_point>& written, double seconds) {
  if (written.empty()) return std::nullopt;
  std::vector<float> clean(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t n = 0; n < clean.size(); ++n)
    clean[n] = static_cast<float>(voice.clean(n / kRate));
  double voiced_power = 0.0;
  std::size_t voiced = 0;
  for (std::size_t at = 0; at + kChunk <= clean.size(); at += kChunk) {
    double power = 0.0;
    for (std::size_t n = at; n < at + kChunk; ++n) power += double(clean[n]) * clean[n];
    if (power > 0.0) {
      voiced_power += power / kChunk;
      ++voiced;
    }
  }
  if (voiced == 0) return std::nullopt;
  const double floor = voiced_power / voiced * std::pow(10.0, -2.5);
  std::vector<float> arrived;
  {
    std::lock_guard hold(heard.mutex);
    std::size_t before = 0;
    for (const auto& [when, count] : heard.marks) {
      if (when >= written.front() + 200ms && when <= written.back()) {
        arrived.insert(arrived.end(), heard.samples.begin() + static_cast<long>(before),
                       heard.samples.begin() + static_cast<long>(count));
      }
      before = count;
    }
  }
  const auto [voice_quiet, voice_power] = quiet_and_power(clean, floor);
  const auto [quiet, power] = quiet_and_power(arrived, floor);
  if (arrived.size() < kChunk) return std::nullopt;
  return Level{10.0 * std::log10(std::max(power, 1e-30) / voice_power), quiet, voice_quiet};
}

// What one recorder of a source heard.
struct Heard {
  std::string source;
  std::optional<Level> level;
  std::expected<vornix_test::Judgement, std::string> judged =
      std::unexpected(std::string("not judged"));
};

// What one recording gave, a recorder of each source.
struct Recording {
  std::vector<Heard> heard;
  std::optional<std::string> failed;  // why nothing was recorded
  double first_samples_ms = 0.0;
  std::string graph;    // on PipeWire: the drivers as the recorder joined
  std::string new_log;  // what the program logged while it recorded
};

// The lines of `log` past its first `from` characters, joined with " | ".
std::string lines_since(const std::string& log, std::size_t from) {
  std::string joined;
  std::size_t at = std::min(from, log.size());
  while (at < log.size()) {
    const auto end = std::min(log.find('\n', at), log.size());
    if (end > at) {
      if (!joined.empty()) joined += " | ";
      joined.append(log, at, end - at);
    }
    at = end + 1;
  }
  return joined;
}

// The value of `"key": ` in `object`, a string's without its quotes, or "".
std::string json_value(std::string_view object, std::string_view key) {
  std::string quoted(1, '"');
  quoted.append(key).append("\":");
  auto at = object.find(quoted);
  if (at == std::string_view::npos) return "";
  at = object.find_first_not_of(' ', at + quoted.size());
  if (at == std::string_view::npos) return "";
  if (object[at] == '"') {
    const auto end = object.find('"', at + 1);
    return std::string(object.substr(at + 1, end - at - 1));
  }
  const auto end = object.find_first_of(",}\n", at);
  return std::string(object.substr(at, end - at));
}

// Each node of a pw-dump as "id name [state] driver asks latency", for the nodes whose name
// holds one of `names` and for every driver. This PipeWire's pw-dump tells neither the quantum a
// driver runs at nor which driver a node follows, only what each node asks for (node.latency);
// pw-top would tell, but only on a terminal. A light reading, not a JSON parser: pw-dump prints
// one object per node, and this looks for keys by name within it.
std::string graph_summary(const std::string& dump, const std::vector<std::string>& names) {
  std::string summary;
  std::size_t at = 0;
  while ((at = dump.find("\"type\": \"PipeWire:Interface:Node\"", at)) != std::string::npos) {
    const auto begin = dump.rfind("\n  {", at);
    const auto end = dump.find("\n  }", at);
    if (begin == std::string::npos || end == std::string::npos) break;
    const std::string_view node(dump.data() + begin, end - begin);
    at = end;
    const std::string name = json_value(node, "node.name");
    const bool driver = json_value(node, "node.driver") == "true";
    const bool wanted = std::ranges::any_of(
        names, [&](const std::string& piece) { return name.find(piece) != std::string::npos; });
    if (!wanted && !driver) continue;
    const std::string latency = json_value(node, "node.latency");
    if (!summary.empty()) summary += "; ";
    summary.append(json_value(node, "id")).append(" ").append(name);
    summary.append(" [").append(json_value(node, "state")).append("]");
    if (driver) summary += " driver";
    if (!latency.empty()) summary.append(" asks ").append(latency);
  }
  return summary;
}

class Session {
 public:
  explicit Session(const Options& options)
      : options_(options), desktop_("vornix-recorders", {}, options.server) {}

  // Starts the program and turns cleaning on from the icon's menu; the program's choice of
  // audio system, or why it did not clean.
  std::expected<std::string, std::string> start_cleaning() {
    desktop_.force_audio_backend(options_.backend);
    desktop_.start_program();
    if (!host().wait_for_item(15s)) return std::unexpected("no status-notifier icon");
    std::this_thread::sleep_for(options_.turn_on_after);
    // Cleaning starts on noise, as the program's tests start it: started within one of this
    // synthetic voice's syllables, the network may hold the voice for noise from then on (see
    // ProgramDesktop::hold_voice), which would be its answer to this voice, not the way through
    // the program that this tool measures. The first recording starts the voice.
    desktop_.hold_voice();
    // The icon registers before its menu is filled in: a panel that asks at once finds it empty.
    const auto menu_deadline = Clock::now() + 15s;
    while (!click("Turn on")) {
      if (Clock::now() > menu_deadline) return std::unexpected("no \"Turn on\" in the menu");
      std::this_thread::sleep_for(50ms);
    }
    const auto deadline = Clock::now() + 30s;
    while (host().tooltip_title() != "Vornix - On") {
      if (Clock::now() > deadline) return std::unexpected("cleaning did not turn on");
      std::this_thread::sleep_for(50ms);
    }
    const std::string log = desktop_.program_log();
    const auto line = log.find("vornix: audio through");
    if (line == std::string::npos) return std::unexpected("no \"audio through\" line:\n" + log);
    return log.substr(line, log.find('\n', line) - line);
  }

  // A recorder joins "Vornix Microphone" (and one each other source asked for); once they hear,
  // the voice starts afresh and they stay for `seconds` of it and the way through; then they
  // leave and what each heard is judged.
  Recording record() {
    Recording result;
    const std::size_t log_from = desktop_.program_log().size();
    std::vector<std::unique_ptr<vornix_test::Tap>> taps;
    std::vector<std::unique_ptr<vornix_test::MonitorReader>> recorders;
    const auto joined = Clock::now();
    for (const auto& source : options_.sources) {
      taps.push_back(std::make_unique<vornix_test::Tap>());
      recorders.push_back(std::make_unique<vornix_test::MonitorReader>(
          desktop_.server(), vornix_test::MonitorReader::Source{source}, *taps.back()));
    }
    for (std::size_t k = 0; k < recorders.size(); ++k) {
      if (!recorders[k]->running()) {
        result.failed = "the recorder of " + options_.sources[k] + " heard nothing within 10 s";
        result.new_log = lines_since(desktop_.program_log(), log_from);
        return result;
      }
      if (k == 0) {
        result.first_samples_ms =
            std::chrono::duration<double, std::milli>(Clock::now() - joined).count();
      }
    }
    if (desktop_.server().runs_pipewire()) result.graph = graph();
    desktop_.restart_voice();
    const auto started = Clock::now();
    std::this_thread::sleep_until(started +
                                  std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(options_.seconds)) +
                                  kTail);
    recorders.clear();
    ++recordings_;
    result.new_log = lines_since(desktop_.program_log(), log_from);
    const auto written = desktop_.voice_written();
    for (std::size_t k = 0; k < taps.size(); ++k) {
      keep(*taps[k], options_.sources[k]);
      result.heard.push_back(judged(*taps[k], options_.sources[k], written));
    }
    return result;
  }

  // Turns cleaning off and on again from the menu, as a user would; whether both took.
  bool turn_off_and_on() {
    desktop_.hold_voice();
    return click_until("Turn off", "Vornix - Off") && click_until("Turn on", "Vornix - On");
  }

  const vornix_test::SoundServer& server() const { return desktop_.server(); }

  // Where RECORDERS_JOINING_KEEP names a folder, the program's log goes there too.
  void keep_log() const {
    const std::string log = desktop_.program_log();
    keep_file("vornix.log", log.data(), log.size());
  }

 private:
  vornix_test::StatusNotifierHost& host() { return desktop_.host(); }

  // Clicks the menu's entry `label`; whether the menu had it.
  bool click(const std::string& label) {
    for (const auto& entry : host().menu()) {
      if (entry.label == label) {
        host().click_menu(entry.id);
        return true;
      }
    }
    return false;
  }

  bool click_until(const std::string& label, const std::string& tooltip) {
    click(label);
    const auto deadline = Clock::now() + 30s;
    while (host().tooltip_title() != tooltip) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // Where RECORDERS_JOINING_KEEP names a folder, each recording goes there as it was heard
  // (recording-<n>.raw, 32-bit float, 48 kHz, mono), to be listened to or looked at.
  void keep(vornix_test::Tap& heard, const std::string& source) const {
    const std::string name = "recording-" + std::to_string(recordings_) +
                             (source == options_.sources.front() ? "" : "-" + source) + ".raw";
    std::lock_guard hold(heard.mutex);
    keep_file(name, heard.samples.data(), heard.samples.size() * sizeof(float));
  }

  Heard judged(vornix_test::Tap& heard, const std::string& source,
               const std::vector<Clock::time_point>& written) const {
    // Heard from its first frame on: the engine runs settled long before. The microphone itself
    // holds the noisy voice as written, not the cleaned one.
    const vornix_test::JudgeSpec spec{options_.seconds, kRate, kRate, kChunk,
                                      source == "desk", 0.0};
    return Heard{source, level(heard, voice_, written, options_.seconds),
                 vornix_test::judge(heard, voice_, written, spec)};
  }

  std::string graph() const {
    try {
      const std::string dump = desktop_.server().run("pw-dump");
      keep_file("graph-" + std::to_string(recordings_ + 1) + ".json", dump.data(), dump.size());
      return graph_summary(dump, {"vornix", "desk", "parec", "Vornix"});
    } catch (const std::exception& error) {
      return std::string("pw-dump failed: ") + error.what();
    }
  }

  Options options_;
  vornix_test::ProgramDesktop desktop_;
  const vornix_test::NoisyVoice voice_;
  int recordings_ = 0;
};

struct Totals {
  std::size_t voiced = 0, broken = 0, silent = 0, blocks = 0, judged = 0, refused = 0;
  std::vector<double> medians;
  std::string levels;  // each recording's level and quiet share
};

// One recorder's figures; counted in `totals` when given.
void print(const Heard& heard, Totals* totals) {
  if (heard.level) {
    std::printf(
        "level %+.1f dB from the voice's, %.0f %% of 10 ms blocks 25 dB below it (the voice "
        "alone: %.0f %%); ",
        heard.level->change_db, 100.0 * heard.level->quiet_share,
        100.0 * heard.level->voice_quiet_share);
    if (totals != nullptr) {
      char figures[64];
      std::snprintf(figures, sizeof(figures), "%s%+.1f dB/%.0f %%",
                    totals->levels.empty() ? "" : ", ", heard.level->change_db,
                    100.0 * heard.level->quiet_share);
      totals->levels += figures;
    }
  }
  if (!heard.judged) {
    if (totals != nullptr) ++totals->refused;
    std::printf("not judged: %s\n", heard.judged.error().c_str());
    return;
  }
  const auto& judged = *heard.judged;
  if (totals != nullptr) {
    ++totals->judged;
    totals->voiced += judged.voiced_blocks;
    totals->broken += judged.broken_voiced_blocks;
    totals->silent += judged.silent_blocks;
    totals->blocks += judged.blocks;
    totals->medians.push_back(judged.delay_median_ms);
  }
  const auto broken = vornix_test::voice_broken(judged);
  std::printf(
      "broken voiced blocks %zu of %zu (%.1f %%), silent blocks %zu of %zu, delay median %.1f "
      "ms (p10 %.1f, p90 %.1f), voice found in %zu of %zu voiced quarter seconds: %s\n",
      judged.broken_voiced_blocks, judged.voiced_blocks,
      judged.voiced_blocks == 0 ? 0.0 : 100.0 * judged.broken_voiced_blocks / judged.voiced_blocks,
      judged.silent_blocks, judged.blocks, judged.delay_median_ms, judged.delay_p10_ms,
      judged.delay_p90_ms, judged.steady_aligned_segments, judged.steady_voiced_segments,
      broken ? ("broken, " + *broken).c_str() : "whole");
}

void print(int index, const Recording& recording, Totals& totals) {
  std::printf("recording %d: first samples after %.0f ms; ", index, recording.first_samples_ms);
  if (recording.failed) {
    ++totals.refused;
    std::printf("%s\n", recording.failed->c_str());
  }
  for (std::size_t k = 0; k < recording.heard.size(); ++k) {
    if (k > 0) std::printf("  %s: ", recording.heard[k].source.c_str());
    print(recording.heard[k], k == 0 ? &totals : nullptr);
  }
  if (!recording.graph.empty()) std::printf("  graph as it joined: %s\n", recording.graph.c_str());
  if (!recording.new_log.empty()) {
    std::printf("  program logged: %s\n", recording.new_log.c_str());
  }
  std::fflush(stdout);
}

// What a recorder of "Desk" heard from before cleaning was turned on: a microphone that handed
// the program samples out of range, or not numbers, when it started would show here.
void print_extremes(vornix_test::Tap& heard) {
  std::lock_guard hold(heard.mutex);
  float largest = 0.0f;
  std::size_t not_numbers = 0;
  for (const float value : heard.samples) {
    if (!std::isfinite(value)) {
      ++not_numbers;
    } else {
      largest = std::max(largest, std::abs(value));
    }
  }
  std::printf("desk from the start: %zu samples, the largest %.3f, %zu not finite\n",
              heard.samples.size(), largest, not_numbers);
}

void print_total(const Totals& totals) {
  std::string medians;
  for (const double median : totals.medians) {
    if (!medians.empty()) medians += ", ";
    medians += std::to_string(static_cast<int>(median + 0.5));
  }
  std::printf(
      "total: %zu recordings judged, %zu not; broken voiced blocks %zu of %zu (%.2f %%), silent "
      "blocks %zu of %zu; delay medians %s ms; levels and quiet shares %s\n",
      totals.judged, totals.refused, totals.broken, totals.voiced,
      totals.voiced == 0 ? 0.0 : 100.0 * totals.broken / totals.voiced, totals.silent,
      totals.blocks, medians.c_str(), totals.levels.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(
        stderr,
        "recorders_joining: %s\nusage: recorders_joining pulseaudio|pipewire|pipewire-pulse "
        "[recordings, default 6] [seconds each, default 5] [sources, default "
        "vornix_microphone]\n",
        options.error().c_str());
    return 2;
  }
  try {
    Session session(*options);
    vornix_test::Tap desk_heard;
    std::optional<vornix_test::MonitorReader> desk;
    if (options->desk_from_start) {
      desk.emplace(session.server(), vornix_test::MonitorReader::Source{"desk"}, desk_heard);
      if (!desk->running()) std::fprintf(stderr, "recorders_joining: \"desk\" was not heard\n");
    }
    const auto backend = session.start_cleaning();
    if (!backend) {
      std::fprintf(stderr, "recorders_joining: %s\n", backend.error().c_str());
      return 1;
    }
    std::printf("%s\n", backend->c_str());
    // The engine settles before the first recorder joins, as a user's would before a call.
    std::this_thread::sleep_for(3s);
    Totals totals;
    for (int index = 1; index <= options->recordings; ++index) {
      if (index == options->turn_again_before) {
        std::printf("cleaning turned off and on again: %s\n",
                    session.turn_off_and_on() ? "yes" : "no, the menu did not take");
        std::this_thread::sleep_for(3s);
      }
      print(index, session.record(), totals);
      std::this_thread::sleep_for(1s);
    }
    print_total(totals);
    if (desk) {
      desk.reset();
      print_extremes(desk_heard);
    }
    session.keep_log();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "recorders_joining: %s\n", error.what());
    return 1;
  }
  return 0;
}
