#pragma once

// What the tests of the real backends share: queries through the audio system's interface, an IO
// procedure that writes a recognisable pattern, a recorder that finds it again, an is-alive
// listener, and waiting for a condition.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vornix/host/audio_system.hpp"

namespace vornix_test {

using namespace vornix_host;
using Clock = std::chrono::steady_clock;

inline const std::string kUid = "com.kestovar.vornix.output";

template <class Done>
bool wait_until(Done done, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::optional<ObjectId> find_device(AudioSystem& system, const std::string& name) {
  auto ids = system.devices();
  if (!ids) return std::nullopt;
  for (ObjectId id : *ids) {
    if (system.device_name(id) == name) return id;
  }
  return std::nullopt;
}

inline std::optional<ObjectId> virtual_device(AudioSystem& system) {
  const char* uid = kUid.c_str();
  ObjectId device = 0;
  std::uint32_t size = sizeof(device);
  if (system.get_property_data(kSystemObject, {selector::kTranslateUidToDevice}, sizeof(uid), &uid,
                               &size, &device) != status::kOk ||
      device == 0) {
    return std::nullopt;
  }
  return device;
}

inline std::optional<ObjectId> default_input(AudioSystem& system) {
  ObjectId device = 0;
  std::uint32_t size = sizeof(device);
  if (system.get_property_data(kSystemObject, {selector::kDefaultInputDevice}, 0, nullptr, &size,
                               &device) != status::kOk) {
    return std::nullopt;
  }
  return device;
}

// The names of the devices with input and of those without, in the system's order.
struct DeviceNames {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

inline DeviceNames device_names(AudioSystem& system) {
  DeviceNames names;
  const auto ids = system.devices();
  EXPECT_TRUE(ids.has_value());
  if (!ids) return names;
  for (ObjectId id : *ids) {
    auto name = system.device_name(id);
    auto configs = system.supported_input_configs(id);
    EXPECT_TRUE(name && configs);
    if (!name || !configs) continue;
    (configs->empty() ? names.outputs : names.inputs).push_back(*name);
  }
  return names;
}

struct Collected {
  std::mutex mutex;
  std::vector<std::int16_t> samples;
  std::vector<std::size_t> cycles;
  std::vector<std::string> errors;
};

// A distinctive, never silent pattern.
inline std::int16_t pattern(std::size_t at) {
  return static_cast<std::int16_t>(1000 + (at * 7919) % 30000);
}

struct IoRecord {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint32_t> largest{0};
  std::atomic<std::uint32_t> calls{0};
};

// The first channel carries a frame counter pattern, the second (if any) its negative.
inline float io_value(std::uint64_t frame) {
  return static_cast<float>((frame % 977) + 1) / 1024.0f;
}

inline Status counting_io_proc(ObjectId, const TimeStamp*, const AudioBufferList*, const TimeStamp*,
                               AudioBufferList* output, const TimeStamp*, void* client_data) {
  auto* record = static_cast<IoRecord*>(client_data);
  AudioBuffer& buffer = output->buffers[0];
  auto* samples = static_cast<float*>(buffer.data);
  const std::uint32_t frames = buffer.byte_size / (buffer.channels * sizeof(float));
  std::uint64_t frame = record->frames.load();
  for (std::uint32_t j = 0; j < frames; ++j, ++frame) {
    samples[j * buffer.channels] = io_value(frame);
    if (buffer.channels > 1) samples[j * buffer.channels + 1] = -io_value(frame);
  }
  record->frames.store(frame);
  record->calls.fetch_add(1);
  if (frames > record->largest.load()) record->largest.store(frames);
  return status::kOk;
}

// Whether `heard` (frames of `channels` f32 samples) holds `wanted` frames of the IO procedure's
// pattern in a row, in order, without a frame lost or repeated. Silent frames are left out: the
// recorder may join after the first cycles, and a loaded machine may play silence between them.
inline bool holds_pattern_run(const std::vector<float>& heard, std::size_t channels,
                              std::size_t wanted) {
  std::size_t run = 0;
  std::uint64_t next = 0;
  for (std::size_t at = 0; at + channels <= heard.size(); at += channels) {
    const float left = heard[at];
    const bool mirrored = channels == 1 || heard[at + 1] == -left;
    if (left == 0.0f && (channels == 1 || heard[at + 1] == 0.0f)) continue;
    if (run > 0 && left == io_value(next) && mirrored) {
      ++next;
      if (++run >= wanted) return true;
      continue;
    }
    run = 0;
    if (left <= 0.0f || !mirrored) continue;
    const auto phase = static_cast<std::uint64_t>(left * 1024.0f) - 1;
    if (io_value(phase) != left) continue;
    run = 1;
    next = phase + 1;
  }
  return false;
}

// Reads a recorder's raw f32 output until the pattern shows or ten seconds pass.
inline bool recorder_hears_pattern(FILE* recorder, std::size_t channels, std::size_t wanted,
                                   std::size_t* heard_frames) {
  std::vector<float> heard;
  std::vector<float> chunk(4096);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    const std::size_t got = fread(chunk.data(), sizeof(float), chunk.size(), recorder);
    if (got == 0) break;
    heard.insert(heard.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    if (heard.size() >= channels * (wanted + 6000) && holds_pattern_run(heard, channels, wanted)) {
      *heard_frames = heard.size() / channels;
      return true;
    }
  }
  *heard_frames = heard.size() / channels;
  return false;
}

struct AliveRecord {
  std::atomic<int> notifications{0};
  std::atomic<int> dead{0};
};

inline Status alive_listener(AudioSystem& system, ObjectId object, std::uint32_t,
                             const PropertyAddress*, void* client_data) {
  auto* record = static_cast<AliveRecord*>(client_data);
  std::uint32_t alive = 1;
  std::uint32_t size = sizeof(alive);
  const Status read =
      system.get_property_data(object, {selector::kIsAlive}, 0, nullptr, &size, &alive);
  record->notifications.fetch_add(1);
  if (read != status::kOk || alive == 0) record->dead.fetch_add(1);
  return status::kOk;
}

}  // namespace vornix_test
