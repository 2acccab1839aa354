#pragma once

// What the input streams of both real backends share: the errors they give, the state a stream
// shares with its backend (made on the loop thread, read by the data callback on the data
// thread), reporting its device gone once, and the stream object the caller owns.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "vornix/host/input.hpp"

namespace vornix_host {

inline InputError error_of(InputOperation operation, InputErrorKind kind, std::string detail = {}) {
  return InputError{operation, kind, std::move(detail)};
}

// Why an input stream was not built.
inline std::unexpected<InputError> refuse_build(InputErrorKind kind, std::string detail = {}) {
  return std::unexpected(error_of(InputOperation::BuildStream, kind, std::move(detail)));
}

// Whether the cycle a configuration asks for, if any, lies within what the backend takes.
inline bool cycle_within(const StreamConfig& config, std::uint32_t min_frames,
                         std::uint32_t max_frames) {
  return !config.buffer_frames ||
         (*config.buffer_frames >= min_frames && *config.buffer_frames <= max_frames);
}

// An input stream's state, owned by its stream object and listed by its backend (`Impl`) while
// the stream lives; `Stream` is the backend's own stream.
template <class Impl, class Stream>
struct InputCoreOf {
  Impl* impl = nullptr;
  Stream* stream = nullptr;
  DeviceHandle device;
  SampleFormat format = SampleFormat::F32;
  std::uint32_t rate = 0;
  std::uint32_t channels = 1;
  DataCallback on_data;
  ErrorCallback on_error;
  bool reported = false;
  std::uint64_t frames_read = 0;  // data thread: frames of `channels` samples, the stream's clock

  void take(Impl* owner, DeviceHandle handle, const StreamConfig& config,
            SampleFormat sample_format, DataCallback data, ErrorCallback error) {
    impl = owner;
    device = handle;
    format = sample_format;
    rate = config.sample_rate;
    channels = config.channels;
    on_data = std::move(data);
    on_error = std::move(error);
  }
};

// Tells the stream's owner, once, that its device is gone.
template <class Core>
void report_gone(Core& input) {
  if (input.reported) return;
  input.reported = true;
  input.on_error(error_of(InputOperation::Stream, InputErrorKind::DeviceNotAvailable));
}

// The input stream handed to the caller. With the backend's loop lock (`Lock`) held it plays the
// stream through `play_stream(core)` and, when destroyed, takes the stream off its backend's list
// and ends it through `close_stream(core)`; both live beside the backend's core type.
template <class Core, class Lock>
class CoreInputStream final : public InputStream {
 public:
  explicit CoreInputStream(std::unique_ptr<Core> core) : core_(std::move(core)) {}

  ~CoreInputStream() override {
    Lock lock(core_->impl->loop.get());
    std::erase(core_->impl->inputs, core_.get());
    close_stream(*core_);
  }

  std::expected<void, InputError> play() override {
    Lock lock(core_->impl->loop.get());
    return play_stream(*core_);
  }

 private:
  std::unique_ptr<Core> core_;
};

}  // namespace vornix_host
