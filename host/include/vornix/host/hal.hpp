#pragma once

// The hardware-abstraction vocabulary of the platform layer: objects named by 32-bit ids,
// properties named by four-character selectors, IO procedures that fill output buffer lists and
// property listeners. Every address the engine uses has the global scope and the main element.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vornix_host {

class AudioSystem;

using ObjectId = std::uint32_t;
using Status = std::int32_t;
using Selector = std::uint32_t;

// Packs a four-character code the way the HAL does: first character in the highest byte.
constexpr Selector fourcc(std::string_view code) {
  return (Selector(static_cast<unsigned char>(code[0])) << 24) |
         (Selector(static_cast<unsigned char>(code[1])) << 16) |
         (Selector(static_cast<unsigned char>(code[2])) << 8) |
         Selector(static_cast<unsigned char>(code[3]));
}

constexpr ObjectId kSystemObject = 1;
constexpr ObjectId kUnknownObject = 0;

namespace selector {
constexpr Selector kDefaultInputDevice = fourcc("dIn ");    // system: the default input's id
constexpr Selector kTranslateUidToDevice = fourcc("uidd");  // system: device id for a UID
constexpr Selector kNominalSampleRate = fourcc("nsrt");     // device: f64 Hz
constexpr Selector kIsAlive = fourcc("livn");               // device: u32, 0 once gone
constexpr Selector kBufferFrameSize = fourcc("fsiz");       // device: u32 IO buffer frames
}  // namespace selector

namespace scope {
constexpr Selector kGlobal = fourcc("glob");
constexpr Selector kInput = fourcc("inpt");
constexpr Selector kOutput = fourcc("outp");
}  // namespace scope

constexpr std::uint32_t kMainElement = 0;

struct PropertyAddress {
  Selector selector = 0;
  Selector scope = scope::kGlobal;
  std::uint32_t element = kMainElement;
};

// Result codes. 0 is success; the others mirror the HAL's four-character errors.
namespace status {
constexpr Status kOk = 0;
constexpr Status kBadObject = static_cast<Status>(fourcc("!obj"));
constexpr Status kUnknownProperty = static_cast<Status>(fourcc("who?"));
constexpr Status kBadPropertySize = static_cast<Status>(fourcc("!siz"));
constexpr Status kIllegalOperation = static_cast<Status>(fourcc("nope"));
constexpr Status kUnspecified = static_cast<Status>(fourcc("what"));
constexpr Status kBadDevice = static_cast<Status>(fourcc("!dev"));
}  // namespace status

// One buffer of an IO cycle: `byte_size` bytes of interleaved f32 frames of `channels` samples.
// `data` may be null (the buffer is then skipped by whoever fills it).
struct AudioBuffer {
  std::uint32_t channels = 0;
  std::uint32_t byte_size = 0;
  void* data = nullptr;
};

struct AudioBufferList {
  std::uint32_t count = 0;
  AudioBuffer* buffers = nullptr;
};

struct TimeStamp {
  double sample_time = 0.0;
  std::uint64_t host_time = 0;
};

// Called once per IO cycle on the device's IO thread. Must not lock, allocate or block.
using IoProc = Status (*)(ObjectId device, const TimeStamp* now, const AudioBufferList* input,
                          const TimeStamp* input_time, AudioBufferList* output,
                          const TimeStamp* output_time, void* client_data);

// Called on a notification thread when a watched property may have changed. The system is
// passed along because the listener usually reads the property again.
using PropertyListenerProc = Status (*)(AudioSystem& system, ObjectId object,
                                        std::uint32_t address_count,
                                        const PropertyAddress* addresses, void* client_data);

// Identifies one registration of an IO procedure on a device; 0 is never a valid id.
using IoProcId = std::uint64_t;

// For backends: writes a property's value into the caller's `data`, whose size `*data_size` must
// be exactly the value's.
template <class T>
Status write_property(std::uint32_t* data_size, void* data, T value) {
  if (data_size == nullptr || data == nullptr || *data_size != sizeof(T)) {
    return status::kBadPropertySize;
  }
  std::memcpy(data, &value, sizeof(T));
  return status::kOk;
}

}  // namespace vornix_host
