#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
// A short latency: the default fragment delivers in second-long chunks. The recorder is ended
// before the reading thread is joined: a source that sends nothing would keep the thread in its
// read for good.
class MonitorReader {
 public:
  // A source to record, as a call program records its microphone.
  struct Source {
    std::string name;
  };

  MonitorReader(const SoundServer& server, const std::string& sink, Tap& heard)
      : MonitorReader(server, Source{sink + ".monitor"}, heard) {}

  MonitorReader(const SoundServer& server, const Source& source, Tap& heard) {
    pipe_ = start_recorder("PULSE_SERVER='" + server.address() +
                           "' exec parec --device=" + source.name +
                           " --format=float32le --rate=48000 --channels=1 --raw "
                           "--latency-msec=10 2>/dev/null");
    if (pipe_ == nullptr) {
      state_ = State::Ended;
      return;
    }
    reader_ = std::thread([this, &heard] {
      pthread_setname_np(pthread_self(), "monitor-reader");
      std::vector<float> chunk(240);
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
    // The recorder's end closes the pipe's other side, which ends a read that waits.
    if (recorder_ > 0) kill(recorder_, SIGTERM);
    if (reader_.joinable()) reader_.join();
    if (pipe_ != nullptr) fclose(pipe_);
    if (recorder_ > 0) waitpid(recorder_, nullptr, 0);
  }

  MonitorReader(const MonitorReader&) = delete;
  MonitorReader& operator=(const MonitorReader&) = delete;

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

  // Runs `command` in a shell that execs the recorder, whose output is returned; the shell's
  // process is the recorder's.
  FILE* start_recorder(const std::string& command) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    const char* const argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (spawned != 0) {
      close(ends[0]);
      return nullptr;
    }
    recorder_ = pid;
    return fdopen(ends[0], "r");
  }

  pid_t recorder_ = 0;
  FILE* pipe_ = nullptr;
  std::atomic<bool> listening_{true};
  std::atomic<bool> received_{false};  // the first samples came, or the reader ended
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Waiting;
  std::thread reader_;
};

}  // namespace vornix_test
