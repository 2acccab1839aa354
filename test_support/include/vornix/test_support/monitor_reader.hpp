#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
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
    if (pipe_ == nullptr) {
      state_ = State::Ended;
      return;
    }
    reader_ = std::thread([this, &heard] {
      pthread_setname_np(pthread_self(), "monitor-reader");
      std::vector<float> chunk(240);
      // The monitor streams all the time (silence included), so a read always comes back soon.
      while (listening_) {
        const std::size_t got = fread(chunk.data(), sizeof(float), chunk.size(), pipe_);
        if (got == 0) break;
        heard.add(chunk.data(), got);
        if (!received_) report(State::Receiving);
      }
      report(State::Ended);
    });
  }
  ~MonitorReader() {
    listening_ = false;
    if (reader_.joinable()) reader_.join();
    if (pipe_ != nullptr) pclose(pipe_);  // parec ends on its next write into the closed pipe
  }

  // Whether the recording runs: its first samples came within `patience` (a recorder that
  // could not connect, or a source that does not exist, ends without any).
  bool running(std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    std::unique_lock hold(mutex_);
    changed_.wait_for(hold, patience, [this] { return state_ != State::Waiting; });
    return state_ == State::Receiving;
  }

 private:
  enum class State { Waiting, Receiving, Ended };

  void report(State state) {
    {
      std::lock_guard hold(mutex_);
      if (state_ == State::Waiting || state == State::Ended) state_ = state;
    }
    received_ = true;
    changed_.notify_all();
  }

  FILE* pipe_ = nullptr;
  std::atomic<bool> listening_{true};
  std::atomic<bool> received_{false};  // the first samples came, or the reader ended
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Waiting;
  std::thread reader_;
};

}  // namespace vornix_test
