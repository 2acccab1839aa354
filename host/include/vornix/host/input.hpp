#pragma once

// The audio-device input library: which devices offer input, their names and input
// configurations, and input streams that hand each render cycle's interleaved samples to a data
// callback. Error kinds carry the texts that the engine writes to standard error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "vornix/host/hal.hpp"

namespace vornix_host {

enum class SampleFormat { I16, I32, F32, I24, U8, F64 };

// Bytes of one sample; 3 for the packed 24-bit format.
std::size_t sample_bytes(SampleFormat format) noexcept;

struct BufferSizeRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
};

struct SupportedInputConfig {
  std::uint16_t channels = 0;
  std::uint32_t min_sample_rate = 0;
  std::uint32_t max_sample_rate = 0;
  SampleFormat sample_format = SampleFormat::F32;
  std::optional<BufferSizeRange> buffer_size;
};

struct InputConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat sample_format = SampleFormat::F32;
  std::optional<BufferSizeRange> buffer_size;  // none when the device does not say
};

// What a stream is opened with; no `buffer_frames` means the device's default buffer size.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::optional<std::uint32_t> buffer_frames;
};

// The device to open. A stream opened with `is_default` false watches its device and reports
// its disappearance to the error callback; one opened as the default does not.
struct DeviceHandle {
  ObjectId device = kUnknownObject;
  bool is_default = false;
};

// Which operation failed: the same kind reads differently depending on where it arose.
enum class InputOperation { Devices, InputConfig, BuildStream, PlayStream, Stream };

enum class InputErrorKind {
  DeviceNotAvailable,
  StreamTypeNotSupported,
  StreamConfigNotSupported,
  InvalidArgument,
  StreamIdOverflow,
  BackendSpecific,
};

struct InputError {
  InputOperation operation = InputOperation::Stream;
  InputErrorKind kind = InputErrorKind::BackendSpecific;
  std::string detail;  // the system's own text, for BackendSpecific

  // The error's display text, e.g. "The requested device is no longer available. For example,
  // it has been unplugged."
  std::string text() const;
};

// One render cycle: `sample_count` interleaved samples of `format` at `data`.
struct InputData {
  const void* data = nullptr;
  std::size_t sample_count = 0;
  SampleFormat format = SampleFormat::F32;
};

struct InputTiming {
  double capture_time = 0.0;  // seconds on the stream's clock
};

// Both callbacks run on the input layer's own threads; the data callback must not lock,
// allocate or block.
using DataCallback = std::move_only_function<void(const InputData&, const InputTiming&)>;
using ErrorCallback = std::move_only_function<void(const InputError&)>;

// A built input stream. It delivers nothing until `play`; destroying it stops it, and no
// callback runs after the destructor has returned.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual std::expected<void, InputError> play() = 0;
};

}  // namespace vornix_host
