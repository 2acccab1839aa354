#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "vornix/test_support/sound_server.hpp"
#include "vornix/test_support/voice_judge.hpp"

namespace vornix_test {

// Reads what the virtual device plays from its monitor (or from a source, as a call program
// records the virtual microphone), from its start until it is dropped (or the server goes away).
// A short latency: the default fragment delivers in second-long chunks.
class MonitorReader {
 public:
  // A source to record, as a call program records its microphone.
  struct Source {
    std::string name;
  };

  MonitorReader(const SoundServer& server, const std::string& sink, Tap& heard)
      : MonitorReader(server, Source{sink + ".monitor"}, heard) {}

  MonitorReader(const SoundServer& server, const Source& source, Tap& heard) {
    pipe_ = popen(("PULSE_SERVER='" + server.address() + "' exec parec --device=" + source.name +
                   " --format=float32le --rate=48000 --channels=1 --raw "
                   "--latency-msec=10 2>/dev/null")
                      .c_str(),
                  "r");
    if (pipe_ == nullptr) return;
    reader_ = std::thread([this, &heard] {
      std::vector<float> chunk(240);
      // The monitor streams all the time (silence included), so a read always comes back soon.
      while (listening_) {
        const std::size_t got = fread(chunk.data(), sizeof(float), chunk.size(), pipe_);
        if (got == 0) break;
        heard.add(chunk.data(), got);
      }
    });
  }
  ~MonitorReader() {
    listening_ = false;
    if (reader_.joinable()) reader_.join();
    if (pipe_ != nullptr) pclose(pipe_);  // parec ends on its next write into the closed pipe
  }
  bool running() const { return pipe_ != nullptr; }

 private:
  FILE* pipe_ = nullptr;
  std::atomic<bool> listening_{true};
  std::thread reader_;
};

}  // namespace vornix_test
