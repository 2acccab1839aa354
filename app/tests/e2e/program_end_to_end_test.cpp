// The built program as a user meets it: `vornix` on a virtual X screen (Xvfb), its own session bus
// with a status-notifier watcher and host on it (this test, as a desktop panel would be), and a
// private sound server with a pipe-source microphone fed a noisy voice in real time and the
// virtual microphone installed by scripts/virtual-mic.sh: a PulseAudio server (which the program
// reaches through libpulse), then PipeWire (which it reaches natively), and PulseAudio beside a
// bare PipeWire daemon or beside a PipeWire socket that never answers. The test looks at the
// screen, clicks with xdotool, talks to the icon over the bus, and listens to the virtual
// microphone.
//
// It needs the server to keep time, so it runs alone (RUN_SERIAL). Screenshots are kept in
// VORNIX_E2E_ARTIFACTS for a person to look at.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_desktop.hpp"
#include "vornix/app_context/images.hpp"
#include "vornix/test_support/frozen_socket.hpp"
#include "vornix/test_support/sound_server.hpp"
#include "x_display.hpp"

namespace vornix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vornix_test::ProgramDesktop;
using vornix_test::SoundServer;
using vornix_test::StatusNotifierHost;

constexpr int kScreenWidth = ProgramDesktop::kScreenWidth;

// Where a compositing manager runs, the card sits in a see-through margin of its window: 40
// pixels left of it and 24 above it (56 below). Elsewhere the window is the card.
constexpr int kCardLeft = 40;
constexpr int kCardTop = 24;
constexpr int kCardWidth = 360;
constexpr int kCardHeight = 156;
// Without an icon rectangle the card opens 8 pixels from the right, 6 from the top.
constexpr int kCornerX = ProgramDesktop::kScreenWidth - 8 - kCardWidth;
constexpr int kCornerY = 6;
// Points of the card (relative to its top-left corner).
constexpr int kPowerX = 60, kPowerY = 94;          // the power button's centre
constexpr int kPowerFillX = 78, kPowerFillY = 94;  // inside the button, off the symbol
constexpr int kMicX = 330, kMicY = 22;             // the microphone button, right end of the header

struct Rgb {
  int r = 0, g = 0, b = 0;
};

class Screenshot {
 public:
  static std::optional<Screenshot> take(const std::string& display,
                                        const std::filesystem::path& file) {
    if (!vornix_test::run_command("import -window root png:'" + file.string() + "'",
                                  {{"DISPLAY", display}})) {
      return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    auto image = app_context::decode_png(bytes);
    if (!image) return std::nullopt;
    return Screenshot(std::move(*image));
  }

  Rgb at(int x, int y) const {
    if (x < 0 || y < 0 || x >= static_cast<int>(image_.width) ||
        y >= static_cast<int>(image_.height)) {
      return {};
    }
    const std::size_t i = (static_cast<std::size_t>(y) * image_.width + x) * 4;
    return {image_.rgba[i], image_.rgba[i + 1], image_.rgba[i + 2]};
  }

  // How many pixels of the rectangle differ between two screenshots.
  std::size_t differing(const Screenshot& other, int x, int y, int w, int h) const {
    std::size_t count = 0;
    for (int row = y; row < y + h; ++row) {
      for (int column = x; column < x + w; ++column) {
        const Rgb a = at(column, row), b = other.at(column, row);
        count += (a.r != b.r || a.g != b.g || a.b != b.b) ? 1 : 0;
      }
    }
    return count;
  }

 private:
  explicit Screenshot(app_context::RgbaImage image) : image_(std::move(image)) {}
  app_context::RgbaImage image_;
};

bool near(Rgb a, Rgb b, int tolerance = 24) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

std::string describe(Rgb c) {
  return "rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// The page's colours: the card's surface, the power button off and on, the picker's text.
constexpr Rgb kSurface{0x14, 0x14, 0x13};
constexpr Rgb kPowerOff{0x1e, 0x1d, 0x1b};
constexpr Rgb kPowerOn{0xc8, 0xf0, 0x5a};
constexpr Rgb kPickerText{0xe4, 0xe1, 0xd8};

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  unsigned long id = 0;
};

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = 50ms) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

double root_mean_square(std::span<const float> samples) {
  double sum = 0.0;
  for (float s : samples) sum += double(s) * s;
  return std::sqrt(sum / static_cast<double>(std::max<std::size_t>(samples.size(), 1)));
}

// The noise floor of a recording at 48 kHz: the level of the quietest tenth of its 10 ms blocks
// (the noisy voice pauses between syllables for about half the time), leaving out the blocks
// that are all zero (a stream's start, a dropout). None when less than a second of it sounds.
std::optional<double> noise_floor(const std::vector<float>& samples) {
  constexpr std::size_t kBlock = 480;
  std::vector<double> levels;
  for (std::size_t at = 0; at + kBlock <= samples.size(); at += kBlock) {
    const auto block = std::span<const float>(samples).subspan(at, kBlock);
    if (std::ranges::all_of(block, [](float s) { return s == 0.0f; })) continue;
    levels.push_back(root_mean_square(block));
  }
  if (levels.size() < 100) return std::nullopt;
  std::ranges::sort(levels);
  return levels[levels.size() / 10];
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The sound services of a desktop the program starts on.
struct Sound {
  const char* name;
  SoundServer::Kind kind;  // the server that plays programs' sound
  // A bare PipeWire daemon (screen sharing only) runs beside a PulseAudio server.
  bool bare_pipewire_beside = false;
  // The PipeWire socket beside the PulseAudio server takes connections and never answers.
  bool frozen_pipewire_beside = false;
};

void PrintTo(const Sound& sound, std::ostream* out) {
  *out << sound.name;
}

class ProgramEndToEndTest : public ::testing::TestWithParam<Sound> {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "dbus-daemon", "xdotool", "import", "parec"}) {
      if (!vornix_test::run_command(std::string("command -v ") + tool, {})) {
        GTEST_SKIP() << tool << " is not installed (scripts/setup-deps.sh installs it)";
      }
    }
    const Sound sound = GetParam();
    if (!SoundServer::installed(sound.kind) ||
        (sound.bare_pipewire_beside && !SoundServer::installed(SoundServer::Kind::PipeWire))) {
      GTEST_SKIP() << sound.name << " is not installed";
    }

    artifacts_ = VORNIX_E2E_ARTIFACTS;
    std::filesystem::create_directories(artifacts_);

    // Beside "Desk", a second microphone that stays silent.
    try {
      desktop_.emplace("vornix-e2e",
                       std::vector<std::string>{
                           "module-null-sink sink_name=quiet format=float32le rate=48000 channels=1"
                           " sink_properties=device.description=QuietSink",
                           "module-remap-source source_name=headset master=quiet.monitor"
                           " source_properties=device.description=Headset"},
                       [sound] {
                         return sound.bare_pipewire_beside
                                    ? SoundServer::start_beside_bare_pipewire()
                                    : SoundServer::start(sound.kind);
                       });
      if (sound.frozen_pipewire_beside) {
        frozen_pipewire_.emplace(desktop_->root() / "frozen-pipewire");
        desktop_->point_pipewire_at(frozen_pipewire_->path());
      }
    } catch (const std::exception& error) {
      FAIL() << error.what();
    }
  }

  void TearDown() override {
    desktop_.reset();
    frozen_pipewire_.reset();
  }

  StatusNotifierHost& host() { return desktop_->host(); }
  std::string program_log() const { return desktop_->program_log(); }

  void start_program() {
    desktop_->start_program();
    started_at_ = Clock::now();
  }

  std::optional<std::string> x(const std::string& arguments) const {
    return vornix_test::run_command("xdotool " + arguments, {{"DISPLAY", desktop_->display()}});
  }

  // The popover window while it is mapped.
  std::optional<Geometry> visible_card_window() const {
    const auto ids = x("search --onlyvisible --name '^Vornix$'");
    if (!ids || ids->empty()) return std::nullopt;
    const std::string id = ids->substr(0, ids->find('\n'));
    const auto shell = x("getwindowgeometry --shell " + id);
    if (!shell) return std::nullopt;
    Geometry geometry;
    geometry.id = std::stoul(id);
    std::istringstream lines(*shell);
    for (std::string line; std::getline(lines, line);) {
      const auto equals = line.find('=');
      if (equals == std::string::npos) continue;
      const std::string key = line.substr(0, equals);
      const int value = std::stoi(line.substr(equals + 1));
      if (key == "X") geometry.x = value;
      if (key == "Y") geometry.y = value;
      if (key == "WIDTH") geometry.width = value;
      if (key == "HEIGHT") geometry.height = value;
    }
    return geometry;
  }

  std::optional<Screenshot> screenshot(const std::string& name) const {
    return Screenshot::take(desktop_->display(), artifacts_ / (name + ".png"));
  }

  // Starts the program; the card's window once the icon is registered and the card shows.
  std::optional<Geometry> start_and_wait_for_card() {
    start_program();
    if (!host().wait_for_item(15s)) return std::nullopt;
    std::optional<Geometry> card;
    eventually([&] { return (card = visible_card_window()).has_value(); }, 15s);
    return card;
  }

  // Waits until a screenshot (kept as `name`) shows the card with its corner at (left, top) drawn:
  // its surface and the power button in its off colours. Empty once drawn, else what was seen.
  std::string wait_until_drawn(const std::string& name, int left, int top) const {
    std::optional<Screenshot> shot;
    const bool drawn = eventually(
        [&] {
          shot = screenshot(name);
          return shot && near(shot->at(left + 200, top + 140), kSurface) &&
                 near(shot->at(left + kPowerFillX, top + kPowerFillY), kPowerOff);
        },
        15s, 200ms);
    if (drawn) return {};
    return "card not drawn: surface " + describe(shot ? shot->at(left + 200, top + 140) : Rgb{}) +
           ", power " + describe(shot ? shot->at(left + kPowerFillX, top + kPowerFillY) : Rgb{}) +
           "\n" + program_log();
  }

  // `seconds` recorded from the source `device`, at 48 kHz. (parec keeps what it writes into a
  // pipe buffered and loses it when stopped, so it writes a file; on a busy machine its first
  // connection may take longer than the recording, so it gets three tries.)
  std::optional<std::vector<float>> recording(const std::string& device, double seconds) const {
    const auto file = desktop_->root() / "recorded.raw";
    std::vector<float> samples;
    std::string output;
    for (int attempt = 0; attempt < 3 && samples.size() < 2400; ++attempt) {
      std::filesystem::remove(file);
      output = vornix_test::run_command(
                   "timeout " + std::to_string(seconds) + " parec --device=" + device +
                       " --format=float32le"
                       " --rate=48000 --channels=1 --raw --latency-msec=20 > '" +
                       file.string() + "' || true",
                   {{"PULSE_SERVER", desktop_->server().address()}})
                   .value_or("(failed)");
      std::ifstream in(file, std::ios::binary);
      samples.clear();
      float value = 0.0f;
      while (in.read(reinterpret_cast<char*>(&value), sizeof(value))) samples.push_back(value);
    }
    if (samples.size() < 2400) {
      ADD_FAILURE() << "recorded " << samples.size() << " samples of " << device << ": " << output;
      return std::nullopt;
    }
    return samples;
  }

  // Root-mean-square level of `seconds` recorded from the virtual microphone.
  std::optional<double> virtual_microphone_level(double seconds) const {
    const auto samples = recording("vornix_microphone", seconds);
    if (!samples) return std::nullopt;
    return root_mean_square(*samples);
  }

  std::optional<std::int32_t> menu_id(const std::string& label) {
    for (const auto& entry : host().menu()) {
      if (entry.label == label) return entry.id;
    }
    return std::nullopt;
  }

  // Quits through the menu as a panel does; the exit status when the process ended in time.
  std::optional<int> quit_through_menu(std::chrono::milliseconds* took) {
    const auto quit = menu_id("Quit Vornix");
    if (!quit) return std::nullopt;
    const auto begin = Clock::now();
    host().click_menu(*quit);
    const auto status = desktop_->program().wait_for_exit(3s);
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
    return status;
  }

  std::filesystem::path artifacts_;
  std::optional<ProgramDesktop> desktop_;
  std::optional<vornix_test::FrozenSocket> frozen_pipewire_;
  Clock::time_point started_at_;
};

TEST_P(ProgramEndToEndTest, CardIconMenuAndAudioAsAUserMeetsThem) {
  // At launch: the icon in the panel, off; the card at the top right of the screen, off.
  std::optional<Geometry> card = start_and_wait_for_card();
  ASSERT_TRUE(card.has_value()) << "the card did not appear\n" << program_log();
  EXPECT_EQ(host().tooltip_title(), "Vornix - Off");
  const auto off_icon = host().icon_pixmap();
  ASSERT_TRUE(off_icon.has_value());
  const double shown_after = std::chrono::duration<double>(Clock::now() - started_at_).count();
  RecordProperty("card_shown_after_seconds", std::to_string(shown_after));
  // No icon rectangle and no compositor on this desktop: the window is the card, in the corner.
  EXPECT_EQ(card->x, kCornerX);
  EXPECT_EQ(card->y, kCornerY);
  EXPECT_EQ(card->width, kCardWidth);
  EXPECT_EQ(card->height, kCardHeight);
  const int left = card->x, top = card->y;

  // The page has drawn the card.
  ASSERT_EQ(wait_until_drawn("launch", left, top), "");
  std::optional<Screenshot> shot;

  // The audio system chosen once: PipeWire natively where PipeWire serves the sound; the line
  // may end with the reason, in brackets.
  const std::string backend =
      std::string("vornix: audio through ") + SoundServer::name(GetParam().kind);
  const std::string log = program_log();
  const auto line = log.find(backend);
  EXPECT_TRUE(line != std::string::npos && (log.compare(line + backend.size(), 1, "\n") == 0 ||
                                            log.compare(line + backend.size(), 2, " (") == 0))
      << log;
  EXPECT_EQ(log.find("audio through"), log.rfind("audio through"));
  if (GetParam().frozen_pipewire_beside) {
    EXPECT_NE(log.find("(the PipeWire daemon did not answer within"), std::string::npos) << log;
  }

  // Nothing reaches the virtual microphone while cleaning is off.
  const auto quiet = virtual_microphone_level(2.0);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_LT(*quiet, 1e-4);

  // A real click on the power button turns cleaning on.
  ASSERT_TRUE(x("mousemove " + std::to_string(left + kPowerX) + " " +
                std::to_string(top + kPowerY) + " click 1"));
  EXPECT_TRUE(eventually([&] { return host().tooltip_title() == "Vornix - On"; }, 30s))
      << host().tooltip_title().value_or("(none)") << "\n"
      << program_log();
  const auto on_icon = host().icon_pixmap();
  ASSERT_TRUE(on_icon.has_value());
  EXPECT_NE(*on_icon, *off_icon);
  EXPECT_TRUE(eventually(
      [&] {
        shot = screenshot("on");
        return shot && near(shot->at(left + kPowerFillX, top + kPowerFillY), kPowerOn, 40);
      },
      10s, 200ms))
      << "power button "
      << describe(shot ? shot->at(left + kPowerFillX, top + kPowerFillY) : Rgb{});

  // The meter moves: the status area right of the power button changes within two seconds (the
  // voice pauses between syllables, so two frames close together may show the same level).
  const auto first = screenshot("meter-1");
  ASSERT_TRUE(first.has_value());
  std::size_t most = 0;
  for (int frame = 0; frame < 10 && most <= 20; ++frame) {
    std::this_thread::sleep_for(200ms);
    const auto later = screenshot("meter-2");
    ASSERT_TRUE(later.has_value());
    most = std::max(most, first->differing(*later, left + 120, top + 40, 230, 40));
  }
  EXPECT_GT(most, 20u) << "the meter stands still";

  // Enhanced audio arrives at the virtual microphone: it sounds, and its noise floor lies at
  // least 10 dB below the microphone's (the noise passed on as it came would sound as loud).
  const auto cleaned = recording("vornix_microphone", 2.0);
  const auto captured = recording("desk", 2.0);
  ASSERT_TRUE(cleaned.has_value() && captured.has_value());
  const double level = root_mean_square(*cleaned);
  EXPECT_GT(level, 0.005) << "the virtual microphone stays silent";
  RecordProperty("virtual_microphone_rms", std::to_string(level));
  const auto floor_cleaned = noise_floor(*cleaned);
  const auto floor_captured = noise_floor(*captured);
  ASSERT_TRUE(floor_cleaned.has_value()) << "the virtual microphone sounded less than a second";
  ASSERT_TRUE(floor_captured.has_value()) << "the microphone sounded less than a second";
  const double floor_change_db =
      20.0 * std::log10(std::max(*floor_cleaned, 1e-9) / *floor_captured);
  RecordProperty("noise_floor_change_db", std::to_string(floor_change_db));
  EXPECT_LE(floor_change_db, -10.0) << "the noise reaches the virtual microphone";

  // The picker: open it with a click, go to "Headset" (after "System default" and "Desk"), pick
  // it. The choice is remembered in the configuration folder.
  ASSERT_TRUE(x("mousemove " + std::to_string(left + kMicX) + " " + std::to_string(top + kMicY) +
                " click 1"));
  // The keys go to the list once it is there: its third row ("Headset") drawn over the power
  // button, which the page does together with focusing the chosen row.
  EXPECT_TRUE(eventually(
      [&] {
        shot = screenshot("picker");
        int text = 0;
        for (int row = top + 109; shot && row < top + 129; ++row) {
          for (int column = left + 18; column < left + 88; ++column) {
            text += near(shot->at(column, row), kPickerText) ? 1 : 0;
          }
        }
        return text >= 20;
      },
      5s, 100ms))
      << "the picker did not list the microphones";
  ASSERT_TRUE(x("key Down Down Return"));
  const auto file = desktop_->root() / "config" / "com.kestovar.vornix" / "microphone";
  EXPECT_TRUE(eventually([&] { return read_text(file) == "Headset"; }, 5s))
      << "file holds \"" << read_text(file) << "\"";
  screenshot("picked");

  // Primary clicks from the panel: the first hides the card, the next shows it under the point.
  ASSERT_TRUE(host().activate(1000, 10));
  EXPECT_TRUE(eventually([&] { return !visible_card_window().has_value(); }, 3s));
  std::this_thread::sleep_for(500ms);  // clear of the guard after a focus-loss hide
  ASSERT_TRUE(host().activate(1000, 10));
  ASSERT_TRUE(eventually([&] { return (card = visible_card_window()).has_value(); }, 3s));
  EXPECT_EQ(card->x, 1000 - 180);
  EXPECT_EQ(card->y, 10 + 6);
  screenshot("under-point");

  // Quit from the menu, as a panel sends it.
  const auto entries = host().menu();
  std::vector<std::string> labels;
  for (const auto& entry : entries)
    labels.push_back(entry.type == "separator" ? "---" : entry.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"About Vornix", "Turn off", "Show full view", "---",
                                              "Quit Vornix"}));
  std::chrono::milliseconds took{};
  EXPECT_EQ(quit_through_menu(&took), 0) << program_log();
  EXPECT_LT(took, 3s);
  RecordProperty("quit_while_running_ms", std::to_string(took.count()));

  // A restart: the remembered microphone is the one captured once cleaning is on.
  start_program();
  ASSERT_TRUE(host().wait_for_item(15s)) << program_log();
  EXPECT_TRUE(eventually([&] { return visible_card_window().has_value(); }, 15s))
      << "the card did not appear after the restart" << program_log();
  ASSERT_TRUE(eventually([&] { return menu_id("Turn on").has_value(); }, 5s));
  host().click_menu(*menu_id("Turn on"));
  EXPECT_TRUE(eventually([&] { return host().tooltip_title() == "Vornix - On"; }, 30s))
      << program_log();
  const auto sources = desktop_->server().pactl("list short sources");
  std::string headset_index;
  std::istringstream source_lines(sources);
  for (std::string line; std::getline(source_lines, line);) {
    if (line.find("\theadset\t") != std::string::npos)
      headset_index = line.substr(0, line.find('\t'));
  }
  ASSERT_FALSE(headset_index.empty()) << sources;
  // PipeWire's PulseAudio server lists a native client's stream a moment after it is linked.
  std::string outputs;
  EXPECT_TRUE(eventually(
      [&] {
        outputs = desktop_->server().pactl("list source-outputs");
        return outputs.find("Source: " + headset_index + "\n") != std::string::npos;
      },
      5s))
      << outputs;
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(visible_card_window().has_value()) << "the card hid by itself";
  screenshot("restarted");
  EXPECT_EQ(quit_through_menu(&took), 0) << program_log();
}

// This X screen has no window manager, so the keyboard focus follows the pointer: a card opening
// under the pointer gets the pointer's focus and then its own, which must not count as losing it.
// Every way of hiding the card but a focus loss leaves the icon free to show it again at once.
TEST_P(ProgramEndToEndTest, CardOpensUnderThePointerAndReopensAtOnceAfterAHide) {
  ASSERT_TRUE(
      x("mousemove " + std::to_string(kCornerX + 150) + " " + std::to_string(kCornerY + 90)));
  const auto card = start_and_wait_for_card();
  ASSERT_TRUE(card.has_value()) << "the card did not appear under the pointer\n" << program_log();
  EXPECT_EQ(card->x, kCornerX);
  EXPECT_EQ(card->y, kCornerY);
  EXPECT_EQ(card->width, kCardWidth);
  EXPECT_EQ(card->height, kCardHeight);
  ASSERT_EQ(wait_until_drawn("under-pointer-no-compositor", kCornerX, kCornerY), "");
  EXPECT_TRUE(visible_card_window().has_value()) << "the card hid by itself";

  // [how the card is hidden, the action]
  const std::vector<std::pair<const char*, std::function<bool()>>> hides = {
      {"Escape", [&] { return x("key Escape").has_value(); }},
      {"icon click", [&] { return host().activate(1000, 10); }},
  };
  for (const auto& [name, hide] : hides) {
    // The menu shows the card whatever came before.
    const auto show = menu_id("Show full view");
    ASSERT_TRUE(show.has_value());
    host().click_menu(*show);
    ASSERT_TRUE(eventually([&] { return visible_card_window().has_value(); }, 3s)) << name;
    ASSERT_TRUE(hide()) << name;
    ASSERT_TRUE(eventually([&] { return !visible_card_window().has_value(); }, 3s)) << name;
    ASSERT_TRUE(host().activate(1000, 10)) << name;
    EXPECT_TRUE(eventually([&] { return visible_card_window().has_value(); }, 3s))
        << "a click on the icon right after " << name << " left the card hidden";
  }
}

// With a compositing manager the window is larger than the card and see-through around it, for
// the card's shadow; only the card takes presses, the margin lets them through.
TEST_P(ProgramEndToEndTest, WithACompositorOnlyTheCardTakesPresses) {
  if (!vornix_test::run_command("command -v xcompmgr", {})) {
    GTEST_SKIP() << "xcompmgr is not installed (scripts/setup-deps.sh installs it)";
  }
  vornix_test::Process compositor({"/usr/bin/xcompmgr"},
                                  vornix_test::environment_with({{"DISPLAY", desktop_->display()}}),
                                  desktop_->root() / "xcompmgr.log");
  ASSERT_TRUE(
      eventually([&] { return vornix_test::compositing_manager_runs(desktop_->display()); }, 10s))
      << compositor.log();
  const auto window = start_and_wait_for_card();
  ASSERT_TRUE(window.has_value()) << program_log();
  EXPECT_EQ(window->x + kCardLeft, kCornerX);
  EXPECT_EQ(window->y + kCardTop, kCornerY);
  EXPECT_EQ(window->width, kCardLeft + kCardWidth + 40);
  EXPECT_EQ(window->height, kCardTop + kCardHeight + 56);
  EXPECT_EQ(vornix_test::input_shape(desktop_->display(), window->id),
            (std::vector<vornix_test::XRect>{{kCardLeft, kCardTop, kCardWidth, kCardHeight}}));

  EXPECT_EQ(wait_until_drawn("compositor", kCornerX, kCornerY), "");

  // A press in the margin left of the card goes to the desktop below (the root window, here);
  // the next one, on the power button, reaches the card and not the desktop, and the card is
  // still shown after both.
  vornix_test::RootPresses desktop_presses(desktop_->display());
  ASSERT_TRUE(x("mousemove " + std::to_string(kCornerX - 20) + " " + std::to_string(kCornerY + 60) +
                " click 1"));
  EXPECT_TRUE(desktop_presses.pressed(5s)) << "the press in the margin did not reach the desktop";
  ASSERT_TRUE(x("mousemove " + std::to_string(kCornerX + kPowerX) + " " +
                std::to_string(kCornerY + kPowerY) + " click 1"));
  EXPECT_TRUE(eventually([&] { return host().tooltip_title() == "Vornix - On"; }, 30s))
      << program_log();
  EXPECT_FALSE(desktop_presses.pressed(0ms)) << "the press on the card reached the desktop";
  EXPECT_TRUE(visible_card_window().has_value()) << "a press beside the card hid it";
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ProgramEndToEndTest,
    ::testing::Values(Sound{"PulseAudio", SoundServer::Kind::PulseAudio},
                      Sound{"PipeWire", SoundServer::Kind::PipeWire},
                      Sound{"PulseAudioBesideBarePipeWire", SoundServer::Kind::PulseAudio, true},
                      Sound{"PulseAudioBesideFrozenPipeWire", SoundServer::Kind::PulseAudio, false,
                            true}),
    [](const ::testing::TestParamInfo<Sound>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornix
