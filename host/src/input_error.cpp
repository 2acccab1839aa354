/*
 * Gives the byte width of each sample format and turns an InputError into the message shown to
 * callers. The message is chosen by the error's kind. For a missing device it also depends on the
 * operation: PlayStream and Stream use the stream wording. Backend-specific errors carry their
 * detail text into the message.
 */
#include <fmt/format.h>

#include "vornix/host/input.hpp"

namespace vornix_host {

namespace {

constexpr std::string_view kDeviceGone =
    "The requested device is no longer available. For example, it has been unplugged.";
constexpr std::string_view kStreamDeviceGone =
    "the device associated with the stream is no longer available";

}  // namespace

std::size_t sample_bytes(SampleFormat format) noexcept {
  switch (format) {
    case SampleFormat::I16:
      return 2;
    case SampleFormat::I24:
      return 3;
    case SampleFormat::U8:
      return 1;
    case SampleFormat::F64:
      return 8;
    case SampleFormat::I32:
    case SampleFormat::F32:
      return 4;
  }
  // Reached only for a value outside the named enumerators, which is then treated as four bytes
  // wide.
  return 4;
}

std::string InputError::text() const {
  switch (kind) {
    case InputErrorKind::DeviceNotAvailable:
      // Once a stream runs, its device is spoken of as the stream's.
      if (operation == InputOperation::PlayStream || operation == InputOperation::Stream) {
        return std::string(kStreamDeviceGone);
      }
      return std::string(kDeviceGone);
    case InputErrorKind::StreamTypeNotSupported:
      return "The requested stream type is not supported by the device.";
    case InputErrorKind::StreamConfigNotSupported:
      return "The requested stream configuration is not supported by the device.";
    case InputErrorKind::InvalidArgument:
      return "The requested device does not support this capability (invalid argument)";
    case InputErrorKind::StreamIdOverflow:
      return "Adding a new stream ID would cause an overflow";
    case InputErrorKind::BackendSpecific:
      return fmt::format("A backend-specific error has occurred: {}", detail);
  }
  // A kind outside the listed enumerators gets the backend-specific wording with its detail.
  return fmt::format("A backend-specific error has occurred: {}", detail);
}

}  // namespace vornix_host
