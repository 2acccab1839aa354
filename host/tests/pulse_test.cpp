#include "vornix/host/pulse.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/backend_checks.hpp"
#include "vornix/test_support/sound_server.hpp"

namespace {

using namespace vornix_test;

// Every case runs against a PulseAudio server and against PipeWire's PulseAudio server.
class PulseTest : public ::testing::TestWithParam<SoundServer::Kind> {
 protected:
  void SetUp() override {
    if (!SoundServer::installed(GetParam())) {
      GTEST_SKIP() << SoundServer::name(GetParam()) << " is not installed: backend tests skipped";
    }
    server_.emplace(SoundServer::start(GetParam()));
    auto connected = pulse::PulseAudioSystem::connect(server_->address());
    ASSERT_TRUE(connected.has_value()) << connected.error();
    system_ = std::move(*connected);
  }

  void TearDown() override {
    system_.reset();
    server_.reset();
  }

  unsigned add_virtual_sink(unsigned rate = 48000, unsigned channels = 2) {
    return load_device(*server_, "sinks", kUid,
                       "module-null-sink sink_name=" + kUid + " format=float32le rate=" +
                           std::to_string(rate) + " channels=" + std::to_string(channels) +
                           " sink_properties=device.description=VirtualOut");
  }

  std::optional<ObjectId> find(const std::string& name) { return find_device(*system_, name); }
  std::optional<ObjectId> virtual_device() { return vornix_test::virtual_device(*system_); }
  std::optional<ObjectId> default_input() { return vornix_test::default_input(*system_); }

  std::optional<SoundServer> server_;
  std::unique_ptr<pulse::PulseAudioSystem> system_;
};

TEST_P(PulseTest, ListsSourcesWithoutMonitorsAndFindsTheVirtualSink) {
  EXPECT_FALSE(virtual_device().has_value());
  add_virtual_sink(44100);
  add_pipe_source(*server_, "Desk", "s16le", 44100, 1);
  add_pipe_source(*server_, "Laptop", "float32le", 48000, 2);

  const DeviceNames names = device_names(*system_);
  // The sink's monitor is not an input; the sink itself is listed without input.
  EXPECT_EQ(names.inputs, (std::vector<std::string>{"Desk", "Laptop"}));
  EXPECT_EQ(names.outputs, (std::vector<std::string>{"VirtualOut"}));

  const ObjectId desk = *find("Desk");
  const auto desk_config = system_->default_input_config(desk);
  ASSERT_TRUE(desk_config.has_value());
  EXPECT_EQ(desk_config->sample_rate, 44100u);
  EXPECT_EQ(desk_config->channels, 1u);
  EXPECT_EQ(desk_config->sample_format, SampleFormat::I16);
  ASSERT_TRUE(desk_config->buffer_size.has_value());
  const auto laptop_config = system_->default_input_config(*find("Laptop"));
  ASSERT_TRUE(laptop_config.has_value());
  EXPECT_EQ(laptop_config->channels, 2u);
  EXPECT_EQ(laptop_config->sample_format, SampleFormat::F32);

  ASSERT_TRUE(server_->set_default_source("Laptop"));
  EXPECT_EQ(default_input(), find("Laptop"));
  ASSERT_TRUE(server_->set_default_source(kUid + ".monitor"));
  EXPECT_FALSE(default_input().has_value()) << "a monitor is no default input";

  const auto device = virtual_device();
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(nominal_rate(*system_, *device), 44100.0);
  std::uint32_t alive = 0;
  std::uint32_t size = sizeof(alive);
  EXPECT_EQ(system_->get_property_data(*device, {selector::kIsAlive}, 0, nullptr, &size, &alive),
            status::kOk);
  EXPECT_EQ(alive, 1u);
}

// The samples arrive unchanged at the source's own rate. PipeWire runs its whole graph at one
// rate (48 kHz here) and resamples anything else on the way in and out, so a source at 44.1 kHz
// arrives bit for bit only from PulseAudio; on PipeWire the source runs at the graph's rate.
TEST_P(PulseTest, InputStreamDeliversTheFedSamplesUnchanged) {
  const unsigned rate = GetParam() == SoundServer::Kind::PulseAudio ? 44100 : 48000;
  const std::size_t cycle = rate / 100;
  add_pipe_source(*server_, "Desk", "s16le", rate, 1);
  const ObjectId desk = *find("Desk");
  Collected collected;
  auto stream = system_->build_input_stream(
      {desk, false}, {1, rate, static_cast<std::uint32_t>(cycle)}, SampleFormat::I16,
      [&collected](const InputData& data, const InputTiming&) {
        std::lock_guard hold(collected.mutex);
        EXPECT_EQ(data.format, SampleFormat::I16);
        const auto* samples = static_cast<const std::int16_t*>(data.data);
        collected.samples.insert(collected.samples.end(), samples, samples + data.sample_count);
        collected.cycles.push_back(data.sample_count);
      },
      [&collected](const InputError& error) {
        std::lock_guard hold(collected.mutex);
        collected.errors.push_back(error.text());
      });
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  ASSERT_TRUE((*stream)->play().has_value());

  // One second is checked; a quarter second more keeps the source fed until all of it is through
  // (PipeWire's pipe source plays silence for a part of a cycle that is still missing).
  const std::size_t kFed = rate;
  std::vector<std::int16_t> fed(kFed + rate / 4);
  for (std::size_t at = 0; at < fed.size(); ++at) fed[at] = pattern(at);
  const int pipe = open(pipe_source_fifo(*server_, "Desk").c_str(), O_WRONLY);
  ASSERT_GE(pipe, 0);
  // Written at the source's pace, as a microphone delivers: PipeWire's pipe source drops what
  // arrives far ahead of its clock.
  std::thread writer([&] {
    const auto begin = Clock::now();
    for (std::size_t at = 0; at + cycle <= fed.size(); at += cycle) {
      std::this_thread::sleep_until(begin + (at / cycle) * std::chrono::milliseconds(10));
      ASSERT_EQ(write(pipe, fed.data() + at, cycle * sizeof(std::int16_t)),
                static_cast<ssize_t>(cycle * sizeof(std::int16_t)));
    }
  });
  writer.join();
  auto has_all = [&] {
    std::lock_guard hold(collected.mutex);
    auto first = std::ranges::find(collected.samples, fed[0]);
    return first != collected.samples.end() &&
           static_cast<std::size_t>(std::count_if(first, collected.samples.end(),
                                                  [](auto v) { return v != 0; })) >= kFed;
  };
  EXPECT_TRUE(wait_until(has_all));
  close(pipe);
  stream->reset();

  // The pattern is never zero: zeros are silence that the source played while the fifo was
  // short of a cycle (PipeWire's does), and are left out. Everything else must arrive in order,
  // nothing lost, changed or repeated.
  std::lock_guard hold(collected.mutex);
  std::vector<std::int16_t> sound;
  std::ranges::copy_if(collected.samples, std::back_inserter(sound),
                       [](std::int16_t sample) { return sample != 0; });
  auto first = std::ranges::find(sound, fed[0]);
  ASSERT_NE(first, sound.end());
  ASSERT_GE(static_cast<std::size_t>(sound.end() - first), kFed);
  const auto checked_end = fed.begin() + static_cast<std::ptrdiff_t>(kFed);
  const auto [fed_at, got_at] = std::mismatch(fed.begin(), checked_end, first);
  EXPECT_EQ(fed_at, checked_end) << "the fed samples arrive unchanged; sample "
                                 << (fed_at - fed.begin()) << " was " << *fed_at << ", arrived "
                                 << *got_at;
  EXPECT_TRUE(collected.errors.empty());
}

// The capture time runs on the stream's clock: frames, not samples, at the stream's rate, so a
// stereo stream's clock runs no faster than a mono one's.
TEST_P(PulseTest, CaptureTimeCountsFramesOfEveryChannel) {
  const unsigned rate = 48000;
  const std::size_t cycle = rate / 100;
  add_pipe_source(*server_, "Stereo", "float32le", rate, 2);
  struct Seen {
    std::mutex mutex;
    std::size_t samples = 0;                       // before the current callback
    std::vector<std::pair<double, double>> times;  // (capture time, samples / channels / rate)
  } seen;
  auto stream = system_->build_input_stream(
      {*find("Stereo"), false}, {2, rate, static_cast<std::uint32_t>(cycle)}, SampleFormat::F32,
      [&seen, rate](const InputData& data, const InputTiming& timing) {
        std::lock_guard hold(seen.mutex);
        seen.times.emplace_back(timing.capture_time,
                                static_cast<double>(seen.samples) / 2.0 / rate);
        seen.samples += data.sample_count;
      },
      [](const InputError&) {});
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  ASSERT_TRUE((*stream)->play().has_value());
  const int pipe = open(pipe_source_fifo(*server_, "Stereo").c_str(), O_WRONLY);
  ASSERT_GE(pipe, 0);
  const std::vector<float> block(cycle * 2, 0.25f);
  const auto begin = Clock::now();
  for (int at = 0; at < 50; ++at) {
    std::this_thread::sleep_until(begin + at * std::chrono::milliseconds(10));
    ASSERT_EQ(write(pipe, block.data(), block.size() * sizeof(float)),
              static_cast<ssize_t>(block.size() * sizeof(float)));
  }
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard hold(seen.mutex);
    return seen.samples >= 40 * cycle * 2;
  }));
  close(pipe);
  stream->reset();
  std::lock_guard hold(seen.mutex);
  ASSERT_GT(seen.times.size(), 1u);
  for (const auto& [capture_time, expected] : seen.times) EXPECT_DOUBLE_EQ(capture_time, expected);
}

TEST_P(PulseTest, IoProcedureOutputArrivesAtTheSink) {
  add_virtual_sink();
  const ObjectId device = *virtual_device();
  const std::uint32_t frames = 128;
  IoRecord record;
  IoProcId proc = 0;
  ASSERT_NO_FATAL_FAILURE(create_counting_io_proc(*system_, device, frames, record, proc));

  // Read back what the sink plays through its monitor.
  FILE* monitor = popen(("PULSE_SERVER='" + server_->address() + "' exec parec --device=" + kUid +
                         ".monitor --format=float32le --rate=48000 --channels=2 --raw "
                         "--latency-msec=20 2>/dev/null")
                            .c_str(),
                        "r");
  ASSERT_NE(monitor, nullptr);
  ASSERT_EQ(system_->device_start(device, proc), status::kOk);

  // The sound frames must continue the pattern, in order, for 24000 frames.
  std::size_t heard = 0;
  EXPECT_TRUE(recorder_hears_pattern(monitor, 2, 24000, &heard))
      << "heard " << heard << " frames without the procedure's output";
  // On PipeWire a cycle lasts at least 10 ms, whatever was asked: its PulseAudio server hands
  // the microphone on in bursts that a shorter cycle's reserve cannot bridge.
  const bool pipewire = GetParam() == SoundServer::Kind::PipeWire;
  const std::uint32_t cycle = pipewire ? 480 : frames;
  EXPECT_LE(record.largest.load(), cycle) << "each IO cycle holds at most one cycle";
  if (pipewire) {
    EXPECT_EQ(record.largest.load(), cycle) << "PipeWire's cycle is 10 ms";
  }

  expect_stop_ends_the_calls(*system_, device, proc, record);
  pclose(monitor);
}

// Nobody listens to the sink here, so it idles in long blocks; the procedure must still be
// asked for its cycles from the start, at the device's pace.
TEST_P(PulseTest, IoProcedureRunsFromTheStartWithoutAListener) {
  add_virtual_sink();
  const ObjectId device = *virtual_device();
  const std::uint32_t frames = 128;
  system_->set_property_data(device, {selector::kBufferFrameSize}, 0, nullptr, sizeof(frames),
                             &frames);
  // Let the idle sink settle into its long block first.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  IoRecord record;
  IoProcId proc = 0;
  ASSERT_EQ(system_->create_io_proc_id(device, counting_io_proc, &record, &proc), status::kOk);
  ASSERT_EQ(system_->device_start(device, proc), status::kOk);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const std::uint64_t done = record.frames.load();
  system_->device_stop(device, proc);
  system_->destroy_io_proc_id(device, proc);
  EXPECT_GE(done, 24000u) << "in 1.2 s the procedure filled only " << done << " frames";
}

TEST_P(PulseTest, RemovingTheSinkRaisesTheAliveListener) {
  const unsigned module = add_virtual_sink();
  const ObjectId device = *virtual_device();
  AliveRecord record;
  ASSERT_EQ(system_->add_property_listener(device, {selector::kIsAlive}, alive_listener, &record),
            status::kOk);
  IoRecord io;
  IoProcId proc = 0;
  ASSERT_EQ(system_->create_io_proc_id(device, counting_io_proc, &io, &proc), status::kOk);
  ASSERT_EQ(system_->device_start(device, proc), status::kOk);

  server_->unload_module(module);
  EXPECT_TRUE(wait_until([&] { return record.dead.load() > 0; }));
  EXPECT_FALSE(virtual_device().has_value());

  EXPECT_EQ(
      system_->remove_property_listener(device, {selector::kIsAlive}, alive_listener, &record),
      status::kOk);
  system_->device_stop(device, proc);
  EXPECT_EQ(system_->destroy_io_proc_id(device, proc), status::kOk);

  // A new sink of the same name is a new device; the removed listener hears nothing of it. A
  // listener added to the new device after it is called after it for the same removal, so once
  // that one heard of it, the removed one would have.
  const int heard = record.notifications.load();
  const unsigned again = add_virtual_sink();
  std::optional<ObjectId> renewed;
  ASSERT_TRUE(wait_until([&] { return (renewed = virtual_device()).has_value(); }));
  AliveRecord later;
  ASSERT_EQ(system_->add_property_listener(*renewed, {selector::kIsAlive}, alive_listener, &later),
            status::kOk);
  server_->unload_module(again);
  ASSERT_TRUE(wait_until([&] { return later.dead.load() > 0; }));
  EXPECT_EQ(record.notifications.load(), heard);
  EXPECT_EQ(
      system_->remove_property_listener(*renewed, {selector::kIsAlive}, alive_listener, &later),
      status::kOk);
}

TEST_P(PulseTest, RemovingTheSourceRaisesTheStreamErrorCallback) {
  const unsigned module = add_pipe_source(*server_, "Desk", "s16le", 48000, 1);
  expect_removal_reaches_the_stream(*system_, *find("Desk"),
                                    [&] { server_->unload_module(module); });
}

// The server dies (a crash, an update, a restart of the user's sound service) and comes back
// with its set-up loaded again: the backend answers for the new server on its own.
// A program started before the sound service (as a desktop session may start them) runs without
// it and finds its devices once the server answers.
TEST_P(PulseTest, OpensWithoutAServerAndFindsItWhenItAnswers) {
  system_.reset();
  server_->kill();
  EXPECT_FALSE(pulse::PulseAudioSystem::connect(server_->address()).has_value());
  auto opened = pulse::PulseAudioSystem::open(server_->address());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  system_ = std::move(*opened);
  EXPECT_FALSE(system_->devices().has_value());
  EXPECT_FALSE(virtual_device().has_value());

  server_->start_again();
  add_virtual_sink();
  EXPECT_TRUE(wait_until([&] { return virtual_device().has_value(); }, std::chrono::seconds(5)))
      << "the backend never reached the server that started after it";
}

TEST_P(PulseTest, ReconnectsWhenTheServerComesBack) {
  expect_reconnection(*system_, *server_, [&] { add_virtual_sink(); });
}

TEST_P(PulseTest, RefusesStreamsItCannotOpen) {
  add_virtual_sink();
  add_pipe_source(*server_, "Desk", "s16le", 48000, 1);
  expect_refused_streams(*system_, *find("Desk"), *virtual_device(), pulse::kMinFragmentFrames,
                         pulse::kMaxFragmentFrames, {SampleFormat::I24, SampleFormat::U8});
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseTest,
                         ::testing::Values(SoundServer::Kind::PulseAudio,
                                           SoundServer::Kind::PipeWire),
                         vornix_test::server_name);

}  // namespace
