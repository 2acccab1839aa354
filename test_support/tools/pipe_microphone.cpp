// A microphone for tests on PipeWire: a source node fed through a named pipe, which hands on in
// every graph cycle the frames the cycle asks for, oldest first, as a device hands on what it
// captured. A device's buffer holds a bounded amount and loses the oldest samples when nobody
// read them in time; so does this one, which keeps at most 20 ms beyond its reserve and what a
// cycle takes. The reserve stands in for the device's clock: a device is never late with its
// samples, but the writer that plays its part is a thread that a loaded machine may wake several
// milliseconds late. So once a writer comes, the first cycles hand on nothing until the pipe
// holds 10 ms beyond what a cycle takes, and a late write then finds them still fed. Without it
// such a write left a cycle short: a gap in the microphone's voice, which the enhancer may answer
// with seconds of suppressed voice, and a test then blamed the program for the writer's delay.
// PipeWire's own pipe source keeps for good whatever a late or missed cycle left in the pipe
// (48 ms of it was measured on a quiet machine, and more under load), so its delay only grows.
// When it ends, it prints the cycles it ran, those short of what they asked while a writer was
// there, and the frames it dropped.
//
//   vornix_pipe_microphone <fifo> <node name> <description> <float32le|s16le> <rate> <channels>
//
// Writers write whole frames, at most PIPE_BUF bytes at a time, so that each write goes in whole
// and the pipe only ever holds whole frames. The pipe is made when missing. The process runs
// until its daemon goes away or it is told to end; it reaches the daemon the environment names
// (XDG_RUNTIME_DIR, PIPEWIRE_REMOTE).

#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// What the pipe holds back once a writer comes, and what it may hold beyond that and the frames
// a cycle takes, in seconds.
constexpr std::uint32_t kReservePerSecond = 100;
constexpr std::uint32_t kBufferPerSecond = 50;

struct Microphone {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_hook stream_listener{};
  spa_hook core_listener{};
  int fifo = -1;
  std::uint32_t stride = 0;         // bytes per frame
  std::uint32_t reserve_bytes = 0;  // held back before a cycle hands anything on
  std::uint32_t buffer_bytes = 0;   // kept beyond the reserve and a cycle's frames
  // Set when the node starts running: what was written while nobody recorded was never
  // captured, so the first cycle drops it.
  std::atomic<bool> starting{true};
  // Whether cycles wait for the reserve (data thread only): at the start, and after the writer
  // went away.
  bool filling = true;
  // What a listener may hear break, told when the process ends: the cycles, those that got
  // less than they asked while a writer was there, and the frames dropped from the pipe.
  std::atomic<std::uint64_t> cycles{0};
  std::atomic<std::uint64_t> short_cycles{0};
  std::atomic<std::uint64_t> dropped_frames{0};
};

std::size_t pending_bytes(const Microphone& mic) {
  int pending = 0;
  return ioctl(mic.fifo, FIONREAD, &pending) == 0 && pending > 0 ? static_cast<std::size_t>(pending)
                                                                 : 0;
}

// Reads and forgets `bytes` of the oldest frames, through `scratch`.
void discard(const Microphone& mic, std::uint8_t* scratch, std::uint32_t capacity,
             std::size_t bytes) {
  while (bytes > 0) {
    const ssize_t got = read(mic.fifo, scratch, std::min<std::size_t>(bytes, capacity));
    if (got <= 0) break;
    bytes -= static_cast<std::size_t>(got);
  }
}

// Fills `out` (room for `capacity` bytes, whole frames) with what this cycle asks for; returns
// the bytes filled.
std::uint32_t fill_cycle(Microphone& mic, const pw_buffer& buffer, std::uint8_t* out,
                         std::uint32_t capacity) {
  const std::uint64_t asked = buffer.requested != 0 ? buffer.requested : capacity / mic.stride;
  const auto wanted =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(asked * mic.stride, capacity));
  const bool starting = mic.starting.exchange(false);
  if (starting) mic.filling = true;
  const std::size_t reserved = std::size_t{wanted} + mic.reserve_bytes;
  const std::size_t kept = starting ? 0 : reserved + mic.buffer_bytes;
  std::size_t pending = pending_bytes(mic);
  if (pending > kept) {
    discard(mic, out, capacity, pending - kept);
    mic.dropped_frames.fetch_add((pending - kept) / mic.stride, std::memory_order_relaxed);
    pending = kept;
  }
  mic.cycles.fetch_add(1, std::memory_order_relaxed);
  if (mic.filling) {
    if (pending < reserved) return 0;
    mic.filling = false;
  }
  const ssize_t got = read(mic.fifo, out, wanted);
  // An empty pipe reads as the end of the stream while nobody writes, as "try again" while a
  // writer is there: only then is a cycle short of what it asked. The next writer starts with a
  // fresh reserve.
  const bool writer_there = got > 0 || (got < 0 && errno == EAGAIN);
  if (!writer_there) mic.filling = true;
  if (writer_there && got < static_cast<ssize_t>(wanted)) {
    mic.short_cycles.fetch_add(1, std::memory_order_relaxed);
  }
  return got > 0 ? static_cast<std::uint32_t>(got) : 0;
}

// On the data thread, once per graph cycle.
void on_process(void* user) {
  auto& mic = *static_cast<Microphone*>(user);
  pw_buffer* buffer = pw_stream_dequeue_buffer(mic.stream);
  if (buffer == nullptr) return;
  spa_data& data = buffer->buffer->datas[0];
  std::uint32_t bytes = 0;
  if (data.data != nullptr) {
    const std::uint32_t capacity = data.maxsize - data.maxsize % mic.stride;
    bytes = fill_cycle(mic, *buffer, static_cast<std::uint8_t*>(data.data), capacity);
  }
  data.chunk->offset = 0;
  data.chunk->stride = static_cast<std::int32_t>(mic.stride);
  data.chunk->size = bytes;
  pw_stream_queue_buffer(mic.stream, buffer);
}

void on_state(void* user, pw_stream_state, pw_stream_state state, const char* error) {
  auto& mic = *static_cast<Microphone*>(user);
  if (state == PW_STREAM_STATE_STREAMING) mic.starting = true;
  if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
    std::fprintf(stderr, "pipe microphone: the stream ended (%s)\n", error ? error : "no reason");
    pw_main_loop_quit(mic.loop);
  }
}

void on_core_error(void* user, std::uint32_t id, int, int res, const char* message) {
  if (id == PW_ID_CORE && res == -EPIPE) {
    std::fprintf(stderr, "pipe microphone: the daemon went away (%s)\n", message);
    pw_main_loop_quit(static_cast<Microphone*>(user)->loop);
  }
}

void on_signal(void* user, int) {
  pw_main_loop_quit(static_cast<Microphone*>(user)->loop);
}

struct Format {
  spa_audio_format format;
  std::uint32_t bytes;
};

bool parse_format(std::string_view name, Format& out) {
  if (name == "float32le") {
    out = {SPA_AUDIO_FORMAT_F32_LE, 4};
  } else if (name == "s16le") {
    out = {SPA_AUDIO_FORMAT_S16_LE, 2};
  } else {
    return false;
  }
  return true;
}

int run(int argc, char** argv) {
  Format format{};
  if (argc != 7 || !parse_format(argv[4], format)) {
    std::fprintf(stderr,
                 "usage: %s <fifo> <node name> <description> <float32le|s16le> <rate> "
                 "<channels>\n",
                 argv[0]);
    return 2;
  }
  const auto rate = static_cast<std::uint32_t>(std::strtoul(argv[5], nullptr, 10));
  const auto channels = static_cast<std::uint32_t>(std::strtoul(argv[6], nullptr, 10));
  if (rate < kBufferPerSecond || channels == 0 || channels > SPA_AUDIO_MAX_CHANNELS) {
    std::fprintf(stderr, "pipe microphone: unsupported rate or channels\n");
    return 2;
  }

  Microphone mic;
  mic.stride = channels * format.bytes;
  mic.reserve_bytes = rate / kReservePerSecond * mic.stride;
  mic.buffer_bytes = rate / kBufferPerSecond * mic.stride;
  if (mkfifo(argv[1], 0600) != 0 && errno != EEXIST) {
    std::perror("pipe microphone: mkfifo");
    return 1;
  }
  // Non-blocking, so that a cycle never waits for the writer, and opened before any writer
  // comes, so that the writer's open does not wait either.
  mic.fifo = open(argv[1], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (mic.fifo < 0) {
    std::perror("pipe microphone: open");
    return 1;
  }

  pw_init(nullptr, nullptr);
  mic.loop = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(mic.loop);
  pw_loop_add_signal(loop, SIGINT, on_signal, &mic);
  pw_loop_add_signal(loop, SIGTERM, on_signal, &mic);
  // The data thread real-time, as a device's is.
  pw_context* context =
      pw_context_new(loop, pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  pw_core* core = context == nullptr ? nullptr : pw_context_connect(context, nullptr, 0);
  if (core == nullptr) {
    std::fprintf(stderr, "pipe microphone: no PipeWire daemon answers\n");
    return 1;
  }
  pw_core_events core_events{};
  core_events.version = PW_VERSION_CORE_EVENTS;
  core_events.error = on_core_error;
  pw_core_add_listener(core, &mic.core_listener, &core_events, &mic);

  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_CLASS,
      "Audio/Source", PW_KEY_NODE_NAME, argv[2], PW_KEY_NODE_DESCRIPTION, argv[3], nullptr);
  mic.stream = pw_stream_new(core, argv[3], props);
  pw_stream_events stream_events{};
  stream_events.version = PW_VERSION_STREAM_EVENTS;
  stream_events.state_changed = on_state;
  stream_events.process = on_process;
  pw_stream_add_listener(mic.stream, &mic.stream_listener, &stream_events, &mic);

  std::array<std::uint8_t, 1024> storage{};
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage.data(), storage.size());
  spa_audio_info_raw info{};
  info.format = format.format;
  info.rate = rate;
  info.channels = channels;
  const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  // No autoconnection: a source node waits for those who record it, as a device does.
  const auto flags =
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  if (pw_stream_connect(mic.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) {
    std::fprintf(stderr, "pipe microphone: the stream did not connect\n");
    return 1;
  }
  pw_main_loop_run(mic.loop);
  // One line for those who measure with it (the process's output goes to its log).
  std::printf("pipe microphone %s counted: cycles %llu, short cycles %llu, dropped frames %llu\n",
              argv[2], static_cast<unsigned long long>(mic.cycles.load()),
              static_cast<unsigned long long>(mic.short_cycles.load()),
              static_cast<unsigned long long>(mic.dropped_frames.load()));
  std::fflush(stdout);

  pw_stream_destroy(mic.stream);
  pw_core_disconnect(core);
  pw_context_destroy(context);
  pw_main_loop_destroy(mic.loop);
  close(mic.fifo);
  pw_deinit();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run(argc, argv);
}
