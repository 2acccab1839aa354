// scripts/virtual-mic.sh against a PulseAudio server and against PipeWire's: it installs the
// virtual microphone once and whole, with the program's module arguments, even beside creators
// that race it without the lock or copies the program made natively, keeps the user's default
// output and input (chooses none that nobody chose), saves it for the next start of the server
// (through the user's symbolic links), removes everything it added, and gives up on a server
// that never answers.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vornix/host/pulse.hpp"
#include "vornix/test_support/sound_server.hpp"

namespace {

using vornix_test::SoundServer;

const std::string kScript = std::string(VORNIX_SOURCE_DIR) + "/scripts/virtual-mic.sh";

class VirtualMicScriptTest : public ::testing::TestWithParam<SoundServer::Kind> {
 protected:
  void SetUp() override {
    if (!SoundServer::installed(GetParam())) {
      GTEST_SKIP() << SoundServer::name(GetParam())
                   << " is not installed: virtual microphone script not tried";
    }
    server_.emplace(SoundServer::start(GetParam()));
  }

  std::string script(const std::string& arguments) {
    return server_->run(kScript + " " + arguments);
  }

  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t found = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
    return found;
  }

  std::filesystem::path saved_path() const {
    return GetParam() == SoundServer::Kind::PulseAudio
               ? server_->config_home() / "pulse/default.pa"
               : server_->config_home() / "pipewire/pipewire-pulse.conf.d/vornix-virtual-mic.conf";
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::string saved() const { return read(saved_path()); }

  bool installed_now() const {
    return count(server_->pactl("list short sinks"), "com.kestovar.vornix.output\t") == 1 &&
           count(server_->pactl("list short sources"), "vornix_microphone\t") == 1;
  }

  // Whatever the session manager does with new or removed devices (move a default to them, or
  // away), it has done once it has linked a device made after them: a remap source over the
  // speakers' monitor, whose input stream the session manager connects. A server without one
  // has done everything once it lists the marker.
  bool handled_what_came_before() {
    const unsigned marker = server_->load_module(
        "module-remap-source source_name=vornix_test_marker master=speakers.monitor");
    const bool handled = SoundServer::settles([&] {
      if (server_->pactl("list short sources").find("\tvornix_test_marker\t") ==
          std::string::npos) {
        return false;
      }
      return GetParam() == SoundServer::Kind::PulseAudio ||
             server_->run("pw-link -l").find("|-> input.vornix_test_marker:") != std::string::npos;
    });
    server_->unload_module(marker);
    return handled;
  }

  std::optional<SoundServer> server_;
};

TEST_P(VirtualMicScriptTest, InstallsOnceAndRemovesEverything) {
  script("install");
  script("install");
  const std::string sinks = server_->pactl("list short sinks");
  EXPECT_EQ(count(sinks, "com.kestovar.vornix.output\t"), 1u) << sinks;
  EXPECT_NE(sinks.find("float32le 1ch 48000Hz"), std::string::npos) << sinks;
  const std::string sources = server_->pactl("list short sources");
  EXPECT_EQ(count(sources, "vornix_microphone\t"), 1u) << sources;

  // Programs see it as an ordinary microphone named "Vornix Microphone".
  auto system = vornix_host::pulse::PulseAudioSystem::connect(server_->address());
  ASSERT_TRUE(system.has_value()) << system.error();
  std::vector<std::string> inputs;
  const auto ids = (*system)->devices();
  ASSERT_TRUE(ids.has_value());
  for (auto id : *ids) {
    auto configs = (*system)->supported_input_configs(id);
    if (configs && !configs->empty()) inputs.push_back(*(*system)->device_name(id));
  }
  EXPECT_EQ(inputs, std::vector<std::string>{"Vornix Microphone"});
  system->reset();

  script("remove");
  EXPECT_EQ(count(server_->pactl("list short modules"), "com.kestovar.vornix.output"), 0u);
  EXPECT_EQ(count(server_->pactl("list short sources"), "vornix_microphone"), 0u);
}

// Either creator's devices are alike: the script loads the modules that the program loads, with
// the same arguments (the low session priority that keeps the session manager from making them
// the defaults among them).
TEST_P(VirtualMicScriptTest, LoadsTheProgramsModules) {
  const auto ours = [&] {
    std::vector<std::string> found;
    std::istringstream lines(server_->pactl("list short modules"));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("com.kestovar.vornix.output") != std::string::npos) {
        found.push_back(line.substr(line.find('\t') + 1));
      }
    }
    return found;
  };
  {
    auto system = vornix_host::pulse::PulseAudioSystem::connect(server_->address());
    ASSERT_TRUE(system.has_value()) << system.error();
    const vornix_host::VirtualDeviceShape shape{
        "com.kestovar.vornix.output", "Vornix Output", "vornix_microphone",
        "Vornix Microphone",          48000,           1};
    ASSERT_TRUE((*system)->provide_virtual_device(shape).has_value());
  }
  const auto programs = ours();
  ASSERT_EQ(programs.size(), 2u) << server_->pactl("list short modules");
  script("remove");
  ASSERT_TRUE(ours().empty());
  script("install");
  EXPECT_EQ(ours(), programs);
}

// The defaults the user chose, by name; empty where nobody chose one.
struct Chosen {
  std::string sink;
  std::string source;
  bool operator==(const Chosen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Chosen& chosen) {
  return out << "{sink \"" << chosen.sink << "\", source \"" << chosen.source << "\"}";
}

// The name in a JSON object {"name": "..."}, as PipeWire keeps a default in its metadata; a
// text that is no such object is said to be malformed.
std::string json_name(const std::string& json) {
  std::size_t at = 0;
  const auto skip_spaces = [&] {
    while (at < json.size() && std::isspace(static_cast<unsigned char>(json[at]))) ++at;
  };
  const auto take = [&](char wanted) {
    skip_spaces();
    if (at >= json.size() || json[at] != wanted) return false;
    ++at;
    return true;
  };
  const auto string = [&]() -> std::optional<std::string> {
    if (!take('"')) return std::nullopt;
    std::string text;
    for (; at < json.size() && json[at] != '"'; ++at) {
      if (json[at] != '\\') {
        text += json[at];
        continue;
      }
      if (++at >= json.size()) return std::nullopt;
      switch (json[at]) {
        case '"':
        case '\\':
        case '/':
          text += json[at];
          break;
        case 'n':
          text += '\n';
          break;
        case 't':
          text += '\t';
          break;
        case 'u':
          if (at + 4 >= json.size()) return std::nullopt;
          text += static_cast<char>(std::stoi(json.substr(at + 1, 4), nullptr, 16));
          at += 4;
          break;
        default:
          return std::nullopt;
      }
    }
    if (at >= json.size()) return std::nullopt;
    ++at;
    return text;
  };
  const bool opened = take('{');
  const auto key = opened ? string() : std::nullopt;
  const auto value = key == "name" && take(':') ? string() : std::nullopt;
  const bool closed = value && take('}');
  skip_spaces();
  if (!closed || at != json.size()) return "malformed JSON: " + json;
  return *value;
}

// The user must go on hearing their speakers and talking through their microphone: a new sink
// that became the default output would swallow every sound. A default nobody chose stays
// unchosen, free to follow a headset plugged in later; only one that moved to the new devices is
// chosen back.
TEST_P(VirtualMicScriptTest, KeepsTheUsersDefaultOutputAndInput) {
  const bool pulse = GetParam() == SoundServer::Kind::PulseAudio;
  std::optional<unsigned> restore_module;
  // What the server keeps as chosen: PipeWire's "default.configured" metadata, or what
  // PulseAudio's module-default-device-restore saves for its next start (on being unloaded).
  const auto chosen = [&] {
    Chosen found;
    if (!pulse) {
      std::istringstream lines(server_->run("pw-metadata -n default 0"));
      for (std::string line; std::getline(lines, line);) {
        const auto value_at = line.find(" value:'");
        const auto type_at = line.rfind("' type:");
        if (value_at == std::string::npos || type_at == std::string::npos) continue;
        const std::string value = line.substr(value_at + 8, type_at - value_at - 8);
        if (line.find("key:'default.configured.audio.sink'") != std::string::npos) {
          found.sink = json_name(value);
        } else if (line.find("key:'default.configured.audio.source'") != std::string::npos) {
          found.source = json_name(value);
        }
      }
      return found;
    }
    server_->unload_module(*restore_module);
    for (const auto& entry : std::filesystem::directory_iterator(server_->dir() / "state")) {
      std::string saved = read(entry.path());
      while (!saved.empty() && saved.back() == '\n') saved.pop_back();
      const std::string file = entry.path().filename().string();
      if (file.ends_with("-default-sink")) found.sink = saved;
      if (file.ends_with("-default-source")) found.source = saved;
    }
    restore_module = server_->load_module("module-default-device-restore");
    return found;
  };
  // A pactl that moves the defaults to each new device of ours as it loads it, as a server that
  // picks new devices does.
  const auto mover = [&] {
    const auto shims = server_->dir() / "moving";
    std::filesystem::create_directories(shims);
    std::string real_pactl = server_->run("command -v pactl");
    real_pactl.pop_back();
    {
      std::ofstream shim(shims / "pactl");
      shim << "#!/bin/sh\n"
           << "'" << real_pactl << "' \"$@\" || exit\n"
           << "case \"$1 $2\" in\n"
           << "  'load-module module-null-sink') kind=sink name=com.kestovar.vornix.output ;;\n"
           << "  'load-module module-remap-source') kind=source name=vornix_microphone ;;\n"
           << "  *) exit 0 ;;\n"
           << "esac\n"
           << "n=0\n"
           << "until [ \"$('" << real_pactl
           << "' get-default-$kind)\" = $name ] || [ $n -ge 100 ]; "
           << "do '" << real_pactl << "' set-default-$kind $name 2>/dev/null; sleep 0.05; "
           << "n=$((n + 1)); done\n";
    }
    std::filesystem::permissions(shims / "pactl", std::filesystem::perms::owner_all);
    return "PATH='" + shims.string() + "':\"$PATH\" ";
  };

  // As the session manager writes a name into its metadata, and pw-cli reads one.
  const auto escaped = [](const std::string& name) {
    std::string text;
    for (const char c : name) {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    return text;
  };
  struct Case {
    std::string name;
    bool users_choice;     // the user chose their output and their microphone as the defaults
    bool moved_to_ours;    // the server moves the defaults to the new devices as they come
    std::string output{};  // a sink of the user's own, made natively, and their output
  };
  std::vector<Case> cases{
      {"defaults the user chose", true, false},
      {"defaults nobody chose", false, false},
      {"defaults moved to the new devices", true, true},
  };
  if (!pulse) {
    // PulseAudio's device names have neither; PipeWire's node names may.
    cases.push_back({"an output named with a quote and a backslash, moved to the new devices", true,
                     true, "my\"odd\\speakers"});
  }
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // A server of its own: a choice, once made, is kept.
    server_.reset();
    server_.emplace(SoundServer::start(GetParam()));
    if (pulse) restore_module = server_->load_module("module-default-device-restore");
    server_->load_module(
        "module-null-sink sink_name=speakers sink_properties=device.description=Speakers");
    server_->load_module("module-null-sink sink_name=headset_in");
    server_->load_module(
        "module-remap-source source_name=headset master=headset_in.monitor "
        "source_properties=device.description=Headset");
    std::string output = "speakers";
    if (!each.output.empty()) {
      output = each.output;
      server_->run(
          "pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=\"" +
          escaped(output) +
          "\" media.class=Audio/Sink object.linger=true "
          "audio.position=[ FL FR ] }'");
    }
    const Chosen users_choice = each.users_choice ? Chosen{output, "headset"} : Chosen{};
    if (each.users_choice && pulse) {
      server_->pactl("set-default-sink " + output);
      server_->pactl("set-default-source headset");
    } else if (each.users_choice) {
      // As the session manager writes a choice.
      ASSERT_TRUE(SoundServer::settles([&] {
        return server_->run("pactl list short sinks").find("\t" + output + "\t") !=
               std::string::npos;
      }));
      server_->run("pw-metadata -n default 0 default.configured.audio.sink '{\"name\":\"" +
                   escaped(output) + "\"}' Spa:String:JSON");
      server_->pactl("set-default-source headset");
    }
    ASSERT_TRUE(handled_what_came_before());
    ASSERT_TRUE(SoundServer::settles([&] {
      return !each.users_choice ||
             (server_->default_sink() == output && server_->default_source() == "headset");
    })) << server_->default_sink()
        << " " << server_->default_source();
    const std::string sink_before = server_->default_sink();
    const std::string source_before = server_->default_source();
    ASSERT_EQ(chosen(), users_choice);

    const std::string path = each.moved_to_ours ? mover() : "";
    EXPECT_EQ(server_->run(path + kScript + " install"),
              "virtual-mic: \"Vornix Microphone\" is available\n");
    ASSERT_TRUE(handled_what_came_before());
    EXPECT_TRUE(installed_now());
    EXPECT_EQ(server_->default_sink(), sink_before);
    EXPECT_EQ(server_->default_source(), source_before);
    EXPECT_EQ(chosen(), users_choice);

    script("remove");
    ASSERT_TRUE(handled_what_came_before());
    EXPECT_EQ(server_->default_sink(), sink_before);
    EXPECT_EQ(server_->default_source(), source_before);
    EXPECT_EQ(chosen(), users_choice);
  }
}

TEST_P(VirtualMicScriptTest, PersistedSetUpComesBackWithTheServerAndRemoveTakesItOut) {
  script("install --persist");
  script("install --persist");
  const std::string written = saved();
  if (GetParam() == SoundServer::Kind::PulseAudio) {
    EXPECT_TRUE(written.starts_with(".include /etc/pulse/default.pa\n")) << written;
  }
  EXPECT_EQ(count(written, "module-null-sink sink_name=com.kestovar.vornix.output"), 1u) << written;
  EXPECT_EQ(count(written, "module-remap-source source_name=vornix_microphone"), 1u) << written;

  // PipeWire's PulseAudio server runs its start-up commands file by file, ours before this
  // marker's, and may answer before they are done: once the marker is listed, ours have run. A
  // PulseAudio server runs its start-up script before it answers.
  const bool pulse = GetParam() == SoundServer::Kind::PulseAudio;
  if (!pulse) {
    std::ofstream(saved_path().parent_path() / "zz-test-marker.conf")
        << "pulse.cmd = [ { cmd = \"load-module\" args = \"module-null-sink "
           "sink_name=vornix_test_marker\" flags = [ ] } ]\n";
  }
  const auto restarted = [&] {
    server_->restart();
    return pulse || SoundServer::settles([&] {
             return server_->pactl("list short sinks").find("\tvornix_test_marker\t") !=
                    std::string::npos;
           });
  };
  ASSERT_TRUE(restarted()) << server_->log();
  EXPECT_TRUE(installed_now()) << "the saved set-up was not loaded at the server's start\n"
                               << server_->log();

  script("remove");
  EXPECT_FALSE(installed_now());
  if (pulse) {
    EXPECT_EQ(saved(), ".include /etc/pulse/default.pa\n");
  } else {
    EXPECT_FALSE(std::filesystem::exists(saved_path()));
  }
  ASSERT_TRUE(restarted()) << server_->log();
  EXPECT_EQ(count(server_->pactl("list short sinks"), "com.kestovar.vornix.output"), 0u);
}

// The user's saved set-up survives whatever stops the script half-way (an interrupt, a full
// disk), and a file the script cannot read safely is left alone and said so.
TEST_P(VirtualMicScriptTest, NeverLosesTheSavedSetUp) {
  const bool pulse = GetParam() == SoundServer::Kind::PulseAudio;
  // A `mv` that kills the script: it stops between writing the new file and renaming it. It
  // leaves the place it was to rename to, so that a script that died earlier does not pass.
  const auto shims = server_->dir() / "shims";
  const auto renaming_to = server_->dir() / "renaming-to";
  std::filesystem::create_directories(shims);
  {
    std::ofstream mv(shims / "mv");
    mv << "#!/bin/sh\nfor last; do :; done\nprintf %s \"$last\" >'" << renaming_to.string()
       << "'\nkill -KILL $PPID\nexit 1\n";
  }
  std::filesystem::permissions(shims / "mv", std::filesystem::perms::owner_all);
  const std::string stopped_before_rename = "PATH='" + shims.string() + "':\"$PATH\" ";
  // Room for 512 bytes a file, less than the script writes. pactl then keeps to private memory
  // (its shared memory is a file as large as its pool).
  const auto client_conf = server_->dir() / "client.conf";
  {
    std::ofstream conf(client_conf);
    conf << "enable-shm = no\nenable-memfd = no\ndefault-server = " << server_->address() << "\n";
  }
  const std::string full_disk =
      "PULSE_CLIENTCONFIG='" + client_conf.string() + "' sh -c 'ulimit -f 1; exec \"$@\"' limited ";

  const std::string users_own = pulse
                                    ? ".include /etc/pulse/default.pa\n# " + std::string(600, '=') +
                                          "\nload-module module-null-sink sink_name=mine\n"
                                    : "# an older set-up\n";
  const std::string begin = "# vornix virtual microphone: begin\n";
  const std::string with_ours = users_own + begin + "load-module module-null-sink sink_name=old\n" +
                                "# vornix virtual microphone: end\n" +
                                "load-module module-null-sink sink_name=later\n";
  const std::string unmatched =
      users_own + begin + "load-module module-null-sink sink_name=later\n";
  struct Case {
    std::string name;
    std::string before;
    std::string command;
    std::string says;  // in the script's output; empty where the script is killed at the rename
  };
  std::vector<Case> cases{
      {"persist stopped before the rename", users_own,
       stopped_before_rename + kScript + " install --persist", ""},
      {"persist on a full disk", users_own, full_disk + kScript + " install --persist",
       "left as it was"},
  };
  if (pulse) {
    cases.push_back({"remove stopped before the rename", with_ours,
                     stopped_before_rename + kScript + " remove", ""});
    cases.push_back(
        {"remove on a full disk", with_ours, full_disk + kScript + " remove", "left as it was"});
    cases.push_back({"persist after a begin mark without its end", unmatched,
                     kScript + " install --persist", "without"});
    cases.push_back(
        {"remove after a begin mark without its end", unmatched, kScript + " remove", "without"});
  }
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    std::filesystem::create_directories(saved_path().parent_path());
    {
      std::ofstream file(saved_path());
      file << each.before;
    }
    std::filesystem::remove(renaming_to);
    try {
      const std::string output = server_->run(each.command);
      ADD_FAILURE() << "the script did not stop: " << output;
    } catch (const std::runtime_error& failed) {
      if (each.says.empty()) {
        EXPECT_EQ(read(renaming_to), saved_path().string())
            << "the script stopped before it renamed its new file over the saved one: "
            << failed.what();
      } else {
        EXPECT_NE(std::string(failed.what()).find(each.says), std::string::npos) << failed.what();
      }
    }
    EXPECT_EQ(saved(), each.before);
  }
}

// Creators that cannot take the creation lock (its runtime folder is gone) end with one whole
// device: racers that each found none and loaded one at the same moment, a creator that finds
// the copies such racers left, and one that finds the source unlinked from the sink. Each says
// it is available only when it is.
TEST_P(VirtualMicScriptTest, CreatorsWithoutTheLockEndWithOneWholeDevice) {
  // A pactl that holds each creator's load until every creator is about to load the same
  // module: all of them found it missing, as creators racing on a busy machine do.
  const auto shims = server_->dir() / "racing";
  const auto barrier = server_->dir() / "loading";
  std::filesystem::create_directories(shims);
  std::string real_pactl = server_->run("command -v pactl");
  real_pactl.pop_back();
  {
    std::ofstream shim(shims / "pactl");
    shim << "#!/bin/sh\n"
         << "case \"$1 $2\" in\n"
         << "  'load-module module-null-sink' | 'load-module module-remap-source')\n"
         << "    : >'" << barrier.string() << "'/\"$2.$$\"\n"
         << "    n=0\n"
         << "    while [ \"$(ls '" << barrier.string() << "' | grep -c \"^$2\\.\")\" -lt "
         << "\"$RACERS\" ] && [ $n -lt 500 ]; do sleep 0.01; n=$((n + 1)); done ;;\n"
         << "esac\n"
         << "exec '" << real_pactl << "' \"$@\"\n";
  }
  std::filesystem::permissions(shims / "pactl", std::filesystem::perms::owner_all);
  const std::string sink =
      "module-null-sink sink_name=com.kestovar.vornix.output "
      "format=float32le rate=48000 channels=1 channel_map=mono";
  const std::string source =
      "module-remap-source source_name=vornix_microphone "
      "master=com.kestovar.vornix.output.monitor format=float32le "
      "rate=48000 channels=1 channel_map=mono";
  struct Case {
    std::string name;
    std::size_t creators;
    std::vector<std::string> left_before;  // modules loaded before the creators start
    std::string environment;               // of the creators
    bool unlinked = false;  // on PipeWire, the source left unlinked from the sink's monitor
    // On PipeWire, copies of each device made before the creators start as Vornix makes them
    // natively: nodes of the daemon that no module owns.
    std::size_t native_copies = 0;
    std::size_t modules = 1;  // of each device, left once the creators end
    bool available = true;    // whether the creators find one whole device
  };
  std::vector<Case> cases{
      {"three racing creators", 3, {}, ""},
      {"copies left by racers", 1, {sink, sink, source, source}, ""},
      // PipeWire's own tools reach no daemon, or another one than the server's.
      {"copies left, no PipeWire daemon at hand",
       1,
       {sink, sink, source, source},
       "PIPEWIRE_REMOTE='" + (server_->dir() / "none").string() + "' "},
      {"a source left unlinked from its sink", 1, {sink, source}, "", true},
  };
  if (GetParam() == SoundServer::Kind::PipeWire) {
    cases.push_back({"copies made natively", 1, {}, "", false, 2, 0});
    // Two sinks and two sources stay, which are no whole device.
    cases.push_back({"a copy made natively, no PipeWire daemon at hand",
                     1,
                     {sink, source},
                     "PIPEWIRE_REMOTE='" + (server_->dir() / "none").string() + "' ",
                     false,
                     1,
                     1,
                     false});
  }
  // As Vornix makes the devices natively.
  const auto native_node = [&](const std::string& name, const std::string& description,
                               const std::string& media_class) {
    server_->run("pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=" +
                 name + " node.description=\"" + description + "\" media.class=" + media_class +
                 " object.linger=true audio.format=F32LE audio.rate=48000 audio.channels=1 "
                 "audio.position=[ MONO ] priority.session=-1 }'");
  };
  const std::string link =
      "com.kestovar.vornix.output:monitor_MONO input.vornix_microphone:input_MONO";
  const auto linked = [&] {
    return server_->run("pw-link -l")
               .find(
                   "com.kestovar.vornix.output:monitor_MONO\n"
                   "  |-> input.vornix_microphone:input_MONO") != std::string::npos;
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    std::filesystem::remove_all(barrier);
    std::filesystem::create_directories(barrier);
    for (const std::string& module : each.left_before) server_->load_module(module);
    for (std::size_t copy = 0; copy < each.native_copies; ++copy) {
      native_node("com.kestovar.vornix.output", "Vornix Output", "Audio/Sink");
      native_node("vornix_microphone", "Vornix Microphone", "Audio/Source/Virtual");
    }
    if (each.native_copies > 0) {
      ASSERT_TRUE(SoundServer::settles([&] {
        return count(server_->pactl("list short sinks"), "\tcom.kestovar.vornix.output\t") ==
                   each.native_copies + each.left_before.size() / 2 &&
               count(server_->pactl("list short sources"), "\tvornix_microphone\t") ==
                   each.native_copies + each.left_before.size() / 2;
      }));
    }
    if (each.unlinked && GetParam() == SoundServer::Kind::PipeWire) {
      ASSERT_TRUE(SoundServer::settles(linked));
      server_->run("pw-link -d " + link);
      ASSERT_TRUE(SoundServer::settles([&] { return !linked(); }));
    }
    const std::string command = each.environment + "RACERS=" + std::to_string(each.creators) +
                                " XDG_RUNTIME_DIR='" + (server_->dir() / "gone").string() +
                                "' PATH='" + shims.string() + "':\"$PATH\" " + kScript + " install";

    std::vector<std::string> said(each.creators);
    {
      std::vector<std::jthread> creators;
      for (std::string& output : said) {
        creators.emplace_back([&] {
          try {
            output = server_->run(command);
          } catch (const std::runtime_error& failed) {
            output = failed.what();
          }
        });
      }
    }
    for (const std::string& output : said) {
      if (each.available) {
        EXPECT_EQ(output, "virtual-mic: \"Vornix Microphone\" is available\n");
      } else {
        EXPECT_NE(output.find("did not come up whole"), std::string::npos) << output;
      }
    }
    const std::string modules = server_->pactl("list short modules");
    EXPECT_EQ(count(modules, "module-null-sink\tsink_name=com.kestovar.vornix.output "),
              each.modules)
        << modules;
    EXPECT_EQ(count(modules, "module-remap-source\tsource_name=vornix_microphone "), each.modules)
        << modules;
    if (each.available) {
      EXPECT_TRUE(installed_now())
          << server_->pactl("list short sinks") << server_->pactl("list short sources");
    }
    if (each.available && GetParam() == SoundServer::Kind::PipeWire) {
      // The microphone hears the sink that is left, through the remap source's input or, on a
      // source made natively, its own.
      EXPECT_TRUE(SoundServer::settles([&] {
        return linked() || server_->run("pw-link -l")
                                   .find(
                                       "com.kestovar.vornix.output:monitor_MONO\n"
                                       "  |-> vornix_microphone:input_MONO") != std::string::npos;
      })) << server_->run("pw-link -l");
    }
    script("remove");
    EXPECT_TRUE(SoundServer::settles([&] {
      return count(server_->pactl("list short sinks"), "com.kestovar.vornix.output") == 0 &&
             count(server_->pactl("list short sources"), "vornix_microphone") == 0;
    })) << server_->pactl("list short sinks")
        << server_->pactl("list short sources");
  }
}

// A saved set-up kept elsewhere (a dotfiles repository) and linked into place is written where
// the links lead, and the links stay; a link that leads nowhere is refused before anything
// changes, on the server as in the files.
TEST_P(VirtualMicScriptTest, WritesThroughSymbolicLinks) {
  namespace fs = std::filesystem;
  const bool pulse = GetParam() == SoundServer::Kind::PulseAudio;
  const fs::path link = saved_path();
  const fs::path dotfiles = server_->dir() / "dotfiles";
  const fs::path real = dotfiles / "vornix.conf";
  const std::string users_own =
      pulse ? ".include /etc/pulse/default.pa\nload-module module-null-sink sink_name=mine\n"
            : "# kept in the user's repository\n";
  struct Case {
    std::string name;
    // Links from `link` (first) to the next, each as written into the link; the last is where
    // the chain ends.
    std::vector<fs::path> chain;
    std::string refusal;  // empty where the saved set-up is written
  };
  const fs::path relative_real = fs::relative(real, link.parent_path());
  const std::vector<Case> cases{
      {"absolute link", {real}, ""},
      {"relative link", {relative_real}, ""},
      {"chain of links", {dotfiles / "hop", "vornix.conf"}, ""},
      {"dangling link", {dotfiles / "gone.conf"}, "does not exist"},
      {"loop of links", {dotfiles / "one", "two", "one"}, "loop"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    fs::remove_all(dotfiles);
    fs::create_directories(dotfiles);
    fs::create_directories(link.parent_path());
    fs::remove(link);
    std::vector<fs::path> links{link};
    fs::create_symlink(each.chain.front(), link);
    for (std::size_t hop = 1; hop < each.chain.size(); ++hop) {
      links.push_back(dotfiles / each.chain[hop - 1].filename());
      fs::create_symlink(each.chain[hop], links.back());
    }
    if (each.refusal.empty()) std::ofstream(real) << users_own;
    const auto links_as_made = [&] {
      for (const fs::path& each_link : links) {
        if (!fs::is_symlink(each_link)) return false;
      }
      return fs::read_symlink(link) == each.chain.front();
    };
    const auto beside = [&] {
      std::vector<std::string> names;
      for (const fs::path& folder : {link.parent_path(), dotfiles}) {
        for (const auto& entry : fs::directory_iterator(folder)) {
          names.push_back(entry.path().filename().string());
        }
      }
      std::ranges::sort(names);
      return names;
    };
    const auto files_before = beside();

    if (each.refusal.empty()) {
      script("install --persist");
      EXPECT_TRUE(installed_now());
      EXPECT_TRUE(links_as_made());
      EXPECT_EQ(beside(), files_before) << "a temporary file was left behind";
      const std::string written = read(real);
      EXPECT_EQ(count(written, "module-null-sink sink_name=com.kestovar.vornix.output"), 1u)
          << written;
      if (pulse) {
        EXPECT_TRUE(written.starts_with(users_own)) << written;
      }

      script("remove");
      EXPECT_FALSE(installed_now());
      EXPECT_TRUE(links_as_made());
      EXPECT_EQ(beside(), files_before) << "a temporary file was left behind";
      if (pulse) {
        EXPECT_EQ(read(real), users_own);
      } else {
        EXPECT_EQ(count(read(real), "load-module"), 0u) << read(real);
      }
      continue;
    }

    // Refused with one line saying why, and nothing installed, written or unlinked.
    const auto refused = [&](const std::string& arguments) {
      try {
        const std::string output = script(arguments);
        ADD_FAILURE() << arguments << " went through the link: " << output;
      } catch (const std::runtime_error& failed) {
        const std::string what = failed.what();
        const std::string output = what.substr(what.find(" failed: ") + 9);
        EXPECT_NE(output.find(each.refusal), std::string::npos) << output;
        EXPECT_EQ(count(output, "\n"), 1u) << output;
      }
      EXPECT_TRUE(links_as_made());
      EXPECT_EQ(beside(), files_before);
    };
    refused("install --persist");
    EXPECT_EQ(count(server_->pactl("list short modules"), "com.kestovar.vornix.output"), 0u);
    script("install");
    refused("remove");
    EXPECT_TRUE(installed_now());
    fs::remove(link);
    script("remove");
  }
}

// A socket that takes connections and never answers, as a frozen server's does.
class FrozenSocket {
 public:
  explicit FrozenSocket(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot listen at " + path_.string());
    }
  }
  FrozenSocket(const FrozenSocket&) = delete;
  FrozenSocket& operator=(const FrozenSocket&) = delete;
  ~FrozenSocket() {
    close(fd_);
    std::filesystem::remove(path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// A server that never answers holds the script for a few seconds only: one that pactl asks makes
// it fail, saying so, and a PipeWire daemon behind the server that never answers is done
// without (the script goes on through the server).
TEST_P(VirtualMicScriptTest, NeverWaitsForGoodOnAServerThatNeverAnswers) {
  const FrozenSocket frozen(server_->dir() / "frozen");
  struct Case {
    std::string name;
    SoundServer::Kind server;
    std::string environment;
    std::string says;  // the script's last line
  };
  const std::vector<Case> cases{
      {"a PulseAudio server that never answers", SoundServer::Kind::PulseAudio,
       "PULSE_SERVER='unix:" + frozen.path().string() + "' ",
       "virtual-mic: no PulseAudio or PipeWire server answers\n"},
      {"a PipeWire daemon that never answers", SoundServer::Kind::PipeWire,
       "PIPEWIRE_REMOTE='" + frozen.path().string() + "' ",
       "virtual-mic: \"Vornix Microphone\" is available\n"},
  };
  for (const Case& each : cases) {
    if (each.server != GetParam()) continue;
    SCOPED_TRACE(each.name);
    const auto start = std::chrono::steady_clock::now();
    std::string output;
    try {
      // A script that waits for good is stopped here, well after any deadline of its own.
      output = server_->run(each.environment + "timeout 90 " + kScript + " install");
    } catch (const std::runtime_error& failed) {
      output = failed.what();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(output.ends_with(each.says)) << output;
    // The script's deadline is 10 seconds a question; libpulse's own is 30.
    EXPECT_LT(took, std::chrono::seconds(25)) << output;
    script("remove");
  }
}

TEST_P(VirtualMicScriptTest, RefusesUnknownArguments) {
  EXPECT_THROW(script("install --forever"), std::runtime_error);
  EXPECT_THROW(script("uninstall"), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(Servers, VirtualMicScriptTest,
                         ::testing::Values(SoundServer::Kind::PulseAudio,
                                           SoundServer::Kind::PipeWire),
                         vornix_test::server_name);

}  // namespace
