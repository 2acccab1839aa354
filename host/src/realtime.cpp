/*
 * Raises the calling thread to SCHED_FIFO real-time scheduling, first directly through pthread
 * and, when that is refused, by asking the RealtimeKit broker over the D-Bus system bus.
 * promote_current_thread_to_realtime turns an audio period into a priority and passes it to
 * make_current_thread_realtime, which clamps it and tries set_fifo, then ask_broker. ask_broker
 * caps RLIMIT_RTTIME, opens a private system-bus connection, reads the broker's highest grantable
 * priority and requests the lesser of that and the asked priority for this thread's kernel id.
 */
#include "vornix/host/realtime.hpp"

#include <dbus/dbus.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vornix_host {
namespace {

constexpr const char* kBroker = "org.freedesktop.RealtimeKit1";
constexpr const char* kBrokerPath = "/org/freedesktop/RealtimeKit1";
// The broker only grants threads whose process bounds the CPU time a real-time thread may take
// without sleeping; a runaway thread then gets a signal instead of hanging the machine.
constexpr rlim_t kRealtimeCpuLimitUs = 200'000;

// Affects only the calling thread; a false result sends the caller to the broker instead.
bool set_fifo(int priority) noexcept {
  sched_param parameters{};
  parameters.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
}

// Holds one broker request's references so every early return in ask_broker releases the reply,
// the message and the connection, in that order.
struct BusCall {
  DBusConnection* bus = nullptr;
  DBusMessage* message = nullptr;
  DBusMessage* reply = nullptr;
  DBusError error{};
  BusCall() { dbus_error_init(&error); }
  ~BusCall() {
    if (reply != nullptr) dbus_message_unref(reply);
    if (message != nullptr) dbus_message_unref(message);
    if (bus != nullptr) dbus_connection_unref(bus);
    dbus_error_free(&error);
  }
  BusCall(const BusCall&) = delete;
  BusCall& operator=(const BusCall&) = delete;
};

// The broker's highest grantable priority, or none when it does not answer.
int broker_max_priority(DBusConnection* bus) noexcept {
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* message =
      dbus_message_new_method_call(kBroker, kBrokerPath, "org.freedesktop.DBus.Properties", "Get");
  if (message == nullptr) return -1;
  const char* interface = kBroker;
  const char* property = "MaxRealtimePriority";
  int result = -1;
  if (dbus_message_append_args(message, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                               DBUS_TYPE_INVALID)) {
    // The one-second timeout bounds how long a silent broker blocks the thread.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, message, 1000, &error);
    if (reply != nullptr) {
      DBusMessageIter iter, variant;
      // Properties.Get answers with a variant; only an int32 inside it is taken, anything else
      // leaves -1.
      if (dbus_message_iter_init(reply, &iter) &&
          dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&iter, &variant);
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_INT32) {
          dbus_int32_t value = 0;
          dbus_message_iter_get_basic(&variant, &value);
          result = value;
        }
      }
      dbus_message_unref(reply);
    }
  }
  dbus_message_unref(message);
  dbus_error_free(&error);
  return result;
}

bool ask_broker(int priority) noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_RTTIME, &limit) != 0) return false;
  // Example: an unlimited hard limit, or one of 500000 µs, becomes 200000 for both soft and hard;
  // a lower hard limit is left as it is.
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > kRealtimeCpuLimitUs) {
    limit.rlim_cur = limit.rlim_max = kRealtimeCpuLimitUs;
    if (setrlimit(RLIMIT_RTTIME, &limit) != 0) return false;
  }
  BusCall call;
  call.bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &call.error);
  if (call.bus == nullptr) return false;
  // Connections from dbus_bus_get default to exiting the process on disconnect, which must not
  // happen here.
  dbus_connection_set_exit_on_disconnect(call.bus, false);
  const int ceiling = broker_max_priority(call.bus);
  const bool granted = [&] {
    // A ceiling of 0 or -1 means the broker is absent or grants nothing.
    if (ceiling <= 0) return false;
    call.message =
        dbus_message_new_method_call(kBroker, kBrokerPath, kBroker, "MakeThreadRealtime");
    if (call.message == nullptr) return false;
    // The broker identifies threads by kernel thread id, not by pthread_t.
    const dbus_uint64_t thread = static_cast<dbus_uint64_t>(syscall(SYS_gettid));
    // Example: asked 60 with a ceiling of 20 requests 20.
    const dbus_uint32_t asked = static_cast<dbus_uint32_t>(std::min(priority, ceiling));
    if (!dbus_message_append_args(call.message, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &asked,
                                  DBUS_TYPE_INVALID)) {
      return false;
    }
    call.reply =
        dbus_connection_send_with_reply_and_block(call.bus, call.message, 1000, &call.error);
    return call.reply != nullptr && !dbus_error_is_set(&call.error);
  }();
  // A private connection has to be closed before BusCall's destructor drops its last reference.
  dbus_connection_close(call.bus);
  return granted;
}

}  // namespace

bool make_current_thread_realtime(int priority) noexcept {
  const int lowest = sched_get_priority_min(SCHED_FIFO);
  const int highest = sched_get_priority_max(SCHED_FIFO);
  if (lowest < 0 || highest < lowest) return false;
  priority = std::clamp(priority, lowest, highest);
  // The broker is asked only when the direct attempt fails.
  return set_fifo(priority) || ask_broker(priority);
}

bool promote_current_thread_to_realtime(std::size_t hop, double sample_rate) noexcept {
  if (hop == 0 || !(sample_rate > 0.0)) return false;
  // Shorter periods get higher priority, within the range that leaves room above us for the
  // system's own audio threads: 10 ms maps near the middle of the FIFO range.
  const int lowest = sched_get_priority_min(SCHED_FIFO);
  const int highest = sched_get_priority_max(SCHED_FIFO);
  if (lowest < 0 || highest < lowest) return false;
  // Example: hop 480 at 48000 Hz gives 10 ms; with a FIFO range of 1 to 99 the ceiling is 1 +
  // 98*3/4 = 74, so priority 64; periods past 73 ms fall to the lowest priority.
  const double period_ms = 1000.0 * static_cast<double>(hop) / sample_rate;
  const int ceiling = lowest + (highest - lowest) * 3 / 4;
  const int priority =
      std::clamp(ceiling - static_cast<int>(std::lround(period_ms)), lowest, ceiling);
  return make_current_thread_realtime(priority);
}

}  // namespace vornix_host
