// The built program as a user meets it: `vornix` on a virtual X screen (Xvfb), its own session bus
// with a status-notifier watcher and host on it (this test, as a desktop panel would be), and a
// private PulseAudio server with a pipe-source microphone fed a noisy voice in real time and the
// virtual microphone installed by scripts/virtual-mic.sh. The test looks at the screen, clicks
// with xdotool, talks to the icon over the bus, and listens to the virtual microphone.
//
// It needs the server to keep time, so it runs alone (RUN_SERIAL). Screenshots are kept in
// VORNIX_E2E_ARTIFACTS for a person to look at.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "processes.hpp"
#include "status_notifier_host.hpp"
#include "vornix/config/images.hpp"
#include "vornix/test_support/noisy_voice.hpp"
#include "vornix/test_support/sound_server.hpp"

namespace vornix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vornix_test::Environment;
using vornix_test::Process;
using vornix_test::SoundServer;
using vornix_test::StatusNotifierHost;

constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
constexpr double kMicRate = 48000.0;
constexpr std::size_t kChunk = 480;  // 10 ms

// The card inside the popover window: the page leaves 40 pixels left of it and 24 above it.
constexpr int kCardLeft = 40;
constexpr int kCardTop = 24;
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
    auto image = config::decode_png(bytes);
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
  explicit Screenshot(config::RgbaImage image) : image_(std::move(image)) {}
  config::RgbaImage image_;
};

bool near(Rgb a, Rgb b, int tolerance = 24) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

std::string describe(Rgb c) {
  return "rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// The page's colours: the card's surface, the power button off and on.
constexpr Rgb kSurface{0x14, 0x14, 0x13};
constexpr Rgb kPowerOff{0x1e, 0x1d, 0x1b};
constexpr Rgb kPowerOn{0xc8, 0xf0, 0x5a};

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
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

std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class ProgramEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "dbus-daemon", "xdotool", "import", "parec"}) {
      if (!vornix_test::run_command(std::string("command -v ") + tool, {})) {
        GTEST_SKIP() << tool << " is not installed (scripts/setup-deps.sh installs it)";
      }
    }
    if (!SoundServer::installed(SoundServer::Kind::PulseAudio)) {
      GTEST_SKIP() << "pulseaudio is not installed";
    }

    std::string pattern = (std::filesystem::temp_directory_path() / "vornix-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* sub : {"config", "runtime", "home"})
      std::filesystem::create_directories(root_ / sub);
    chmod((root_ / "runtime").c_str(), 0700);
    artifacts_ = VORNIX_E2E_ARTIFACTS;
    std::filesystem::create_directories(artifacts_);

    // The sound server: a microphone fed through a pipe, a second one that stays silent, and the
    // virtual microphone as a user installs it.
    server_.emplace(SoundServer::start(SoundServer::Kind::PulseAudio));
    fifo_ = (server_->dir() / "desk.fifo").string();
    server_->load_module("module-pipe-source source_name=desk file=" + fifo_ +
                         " format=float32le rate=48000 channels=1"
                         " source_properties=device.description=Desk");
    server_->load_module(
        "module-null-sink sink_name=quiet format=float32le rate=48000 channels=1"
        " sink_properties=device.description=QuietSink");
    server_->load_module(
        "module-remap-source source_name=headset master=quiet.monitor"
        " source_properties=device.description=Headset");
    ASSERT_TRUE(server_->set_default_source("desk"));
    const auto installed =
        vornix_test::run_command(std::string(VORNIX_SOURCE_DIR) + "/scripts/virtual-mic.sh install",
                                 {{"PULSE_SERVER", server_->address()}});
    ASSERT_TRUE(installed.has_value()) << "virtual-mic.sh install failed";
    start_feeding();

    // The X screen.
    int display_pipe = -1;
    xvfb_.emplace(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                                           std::to_string(kScreenWidth) + "x" +
                                               std::to_string(kScreenHeight) + "x24",
                                           "-nolisten", "tcp", "-noreset"},
                  vornix_test::environment_with({}), root_ / "xvfb.log", &display_pipe);
    std::string number;
    char c = 0;
    while (read(display_pipe, &c, 1) == 1 && c != '\n') number += c;
    close(display_pipe);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start:\n" << xvfb_->log();
    display_ = ":" + number;

    // The session bus, and the panel on it.
    int bus_pipe = -1;
    bus_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                          "--print-address=1"},
                 vornix_test::environment_with({}), root_ / "dbus.log", &bus_pipe);
    std::string address;
    while (read(bus_pipe, &c, 1) == 1 && c != '\n') address += c;
    close(bus_pipe);
    ASSERT_FALSE(address.empty()) << "dbus-daemon did not start:\n" << bus_->log();
    bus_address_ = address;
    host_.emplace(bus_address_);
  }

  void TearDown() override {
    feeding_ = false;
    if (feeder_.joinable()) feeder_.join();
    program_.reset();
    host_.reset();
    bus_.reset();
    xvfb_.reset();
    server_.reset();
    if (!root_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(root_, ignored);
    }
  }

  // Writes the noisy voice into the microphone's pipe in real time, from now until the end.
  void start_feeding() {
    feeding_ = true;
    feeder_ = std::thread([this] {
      // Never blocks: while nobody records from the microphone the server stops reading the pipe,
      // and what does not fit is dropped, as a real microphone's samples would be.
      const int pipe = open(fifo_.c_str(), O_RDWR | O_NONBLOCK);
      if (pipe < 0) return;
      const vornix_test::NoisyVoice voice;
      std::vector<float> block(kChunk);
      const auto begin = Clock::now();
      for (std::uint64_t c = 0; feeding_; ++c) {
        std::this_thread::sleep_until(begin + c * 10ms);
        for (std::size_t i = 0; i < kChunk; ++i) {
          const std::uint64_t frame = (c * kChunk + i) % static_cast<std::uint64_t>(50 * kMicRate);
          block[i] = static_cast<float>(voice.captured(frame, kMicRate));
        }
        (void)!write(pipe, block.data(), sizeof(float) * kChunk);
      }
      close(pipe);
    });
  }

  Environment program_environment() const {
    return vornix_test::environment_with({
        {"DISPLAY", display_},
        {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
        {"PULSE_SERVER", server_->address()},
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

  void start_program() {
    host_->forget_item();
    program_.emplace(std::vector<std::string>{VORNIX_PROGRAM}, program_environment(),
                     root_ / "vornix.log");
    started_at_ = Clock::now();
  }

  std::optional<std::string> x(const std::string& arguments) const {
    return vornix_test::run_command("xdotool " + arguments, {{"DISPLAY", display_}});
  }

  // The popover window while it is mapped.
  std::optional<Geometry> visible_card_window() const {
    const auto ids = x("search --onlyvisible --name '^Vornix$'");
    if (!ids || ids->empty()) return std::nullopt;
    const std::string id = ids->substr(0, ids->find('\n'));
    const auto shell = x("getwindowgeometry --shell " + id);
    if (!shell) return std::nullopt;
    Geometry geometry;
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
    return Screenshot::take(display_, artifacts_ / (name + ".png"));
  }

  // Root-mean-square level of `seconds` recorded from the virtual microphone. (parec keeps what
  // it writes into a pipe buffered and loses it when stopped, so it writes a file; on a busy
  // machine its first connection may take longer than the recording, so it gets three tries.)
  std::optional<double> virtual_microphone_level(double seconds) const {
    const auto file = root_ / "recorded.raw";
    std::vector<float> samples;
    std::string output;
    for (int attempt = 0; attempt < 3 && samples.size() < 2400; ++attempt) {
      std::filesystem::remove(file);
      output =
          vornix_test::run_command("timeout " + std::to_string(seconds) +
                                       " parec --device=vornix_microphone --format=float32le"
                                       " --rate=48000 --channels=1 --raw --latency-msec=20 > '" +
                                       file.string() + "' || true",
                                   {{"PULSE_SERVER", server_->address()}})
              .value_or("(failed)");
      std::ifstream in(file, std::ios::binary);
      samples.clear();
      float value = 0.0f;
      while (in.read(reinterpret_cast<char*>(&value), sizeof(value))) samples.push_back(value);
    }
    if (samples.size() < 2400) {
      ADD_FAILURE() << "recorded " << samples.size() << " samples: " << output;
      return std::nullopt;
    }
    double sum = 0.0;
    for (float s : samples) sum += double(s) * s;
    return std::sqrt(sum / static_cast<double>(samples.size()));
  }

  std::optional<std::int32_t> menu_id(const std::string& label) {
    for (const auto& entry : host_->menu()) {
      if (entry.label == label) return entry.id;
    }
    return std::nullopt;
  }

  // Quits through the menu as a panel does; the exit status when the process ended in time.
  std::optional<int> quit_through_menu(std::chrono::milliseconds* took) {
    const auto quit = menu_id("Quit Vornix");
    if (!quit) return std::nullopt;
    const auto begin = Clock::now();
    host_->click_menu(*quit);
    const auto status = program_->wait_for_exit(3s);
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
    return status;
  }

  std::string program_log() const { return program_ ? program_->log() : std::string(); }

  std::filesystem::path root_, artifacts_;
  std::optional<SoundServer> server_;
  std::string fifo_;
  std::atomic<bool> feeding_{false};
  std::thread feeder_;
  std::optional<Process> xvfb_, bus_, program_;
  std::string display_, bus_address_;
  std::optional<StatusNotifierHost> host_;
  Clock::time_point started_at_;
};

TEST_F(ProgramEndToEndTest, CardIconMenuAndAudioAsAUserMeetsThem) {
  start_program();

  // At launch: the icon in the panel, off; the card at the top right of the screen, off.
  ASSERT_TRUE(host_->wait_for_item(15s)) << program_log();
  EXPECT_EQ(host_->tooltip_title(), "Vornix - Off");
  const auto off_icon = host_->icon_pixmap();
  ASSERT_TRUE(off_icon.has_value());
  std::optional<Geometry> card;
  ASSERT_TRUE(eventually([&] { return (card = visible_card_window()).has_value(); }, 15s))
      << "the card did not appear\n"
      << program_log();
  const double shown_after = std::chrono::duration<double>(Clock::now() - started_at_).count();
  RecordProperty("card_shown_after_seconds", std::to_string(shown_after));
  // No icon rectangle on this desktop: the card's corner 8 pixels from the right, 6 from the top.
  EXPECT_EQ(card->x + kCardLeft, kScreenWidth - 8 - 360);
  EXPECT_EQ(card->y + kCardTop, 6);
  EXPECT_EQ(card->width, 440);
  EXPECT_EQ(card->height, 236);
  const int left = card->x + kCardLeft, top = card->y + kCardTop;

  // The page has drawn the card: its surface and the power button in its off colours.
  std::optional<Screenshot> shot;
  ASSERT_TRUE(eventually(
      [&] {
        shot = screenshot("launch");
        return shot && near(shot->at(left + 200, top + 140), kSurface) &&
               near(shot->at(left + kPowerFillX, top + kPowerFillY), kPowerOff);
      },
      15s, 200ms))
      << "card not drawn: surface " << describe(shot ? shot->at(left + 200, top + 140) : Rgb{})
      << ", power " << describe(shot ? shot->at(left + kPowerFillX, top + kPowerFillY) : Rgb{})
      << "\n"
      << program_log();

  // Nothing reaches the virtual microphone while cleaning is off.
  const auto quiet = virtual_microphone_level(2.0);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_LT(*quiet, 1e-4);

  // A real click on the power button turns cleaning on.
  ASSERT_TRUE(x("mousemove " + std::to_string(left + kPowerX) + " " +
                std::to_string(top + kPowerY) + " click 1"));
  EXPECT_TRUE(eventually([&] { return host_->tooltip_title() == "Vornix - On"; }, 30s))
      << host_->tooltip_title().value_or("(none)") << "\n"
      << program_log();
  const auto on_icon = host_->icon_pixmap();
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

  // Enhanced audio arrives at the virtual microphone.
  const auto level = virtual_microphone_level(2.0);
  ASSERT_TRUE(level.has_value());
  EXPECT_GT(*level, 0.005) << "the virtual microphone stays silent";
  RecordProperty("virtual_microphone_rms", std::to_string(*level));

  // The picker: open it with a click, go to "Headset" (after "System default" and "Desk"), pick
  // it. The choice is remembered in the configuration folder.
  ASSERT_TRUE(x("mousemove " + std::to_string(left + kMicX) + " " + std::to_string(top + kMicY) +
                " click 1"));
  std::this_thread::sleep_for(500ms);
  screenshot("picker");
  ASSERT_TRUE(x("key Down Down Return"));
  const auto file = root_ / "config" / "com.kestovar.vornix" / "microphone";
  EXPECT_TRUE(eventually([&] { return read_text(file) == "Headset"; }, 5s))
      << "file holds \"" << read_text(file) << "\"";
  screenshot("picked");

  // Primary clicks from the panel: the first hides the card, the next shows it under the point.
  ASSERT_TRUE(host_->activate(1000, 10));
  EXPECT_TRUE(eventually([&] { return !visible_card_window().has_value(); }, 3s));
  std::this_thread::sleep_for(500ms);  // clear of the guard after a focus-loss hide
  ASSERT_TRUE(host_->activate(1000, 10));
  ASSERT_TRUE(eventually([&] { return (card = visible_card_window()).has_value(); }, 3s));
  EXPECT_EQ(card->x + kCardLeft, 1000 - 180);
  EXPECT_EQ(card->y + kCardTop, 10 + 6);
  screenshot("under-point");

  // Quit from the menu, as a panel sends it.
  const auto entries = host_->menu();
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
  // The pointer goes where a user's would be, off the corner where the card opens: this X
  // screen has no window manager, so the focus follows the pointer, and a card opening under it
  // gets the focus from the pointer and at once loses it to its own focus request (and hides).
  x("mousemove 960 900");
  start_program();
  ASSERT_TRUE(host_->wait_for_item(15s)) << program_log();
  EXPECT_TRUE(eventually([&] { return visible_card_window().has_value(); }, 15s))
      << "the card did not appear after the restart" << program_log();
  ASSERT_TRUE(eventually([&] { return menu_id("Turn on").has_value(); }, 5s));
  host_->click_menu(*menu_id("Turn on"));
  EXPECT_TRUE(eventually([&] { return host_->tooltip_title() == "Vornix - On"; }, 30s))
      << program_log();
  const auto outputs = server_->pactl("list source-outputs");
  const auto sources = server_->pactl("list short sources");
  std::string headset_index;
  std::istringstream source_lines(sources);
  for (std::string line; std::getline(source_lines, line);) {
    if (line.find("\theadset\t") != std::string::npos)
      headset_index = line.substr(0, line.find('\t'));
  }
  ASSERT_FALSE(headset_index.empty()) << sources;
  EXPECT_NE(outputs.find("Source: " + headset_index + "\n"), std::string::npos) << outputs;
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(visible_card_window().has_value()) << "the card hid by itself";
  screenshot("restarted");
  EXPECT_EQ(quit_through_menu(&took), 0) << program_log();
}

}  // namespace
}  // namespace vornix
