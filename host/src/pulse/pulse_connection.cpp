// The connection to the server, its queries and its events.

#include <algorithm>
#include <string_view>

#include "pulse_impl.hpp"
#include "vornix/host/answer_deadline.hpp"

namespace vornix_host::pulse {
namespace {

template <class Info>
void copy_info(const Info* info, DeviceInfo& out) {
  // Null name or description pointers become empty strings.
  out.index = info->index;
  out.name = info->name ? info->name : "";
  out.description = info->description ? info->description : "";
  out.spec = info->sample_spec;
  out.map = info->channel_map;
}

struct ListQuery {
  // Used only to signal the waiter once the list has ended.
  PulseAudioSystem::Impl* impl;
  std::vector<DeviceInfo> found;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto* query = static_cast<ListQuery*>(user);
  // libpulse calls this once per item and then once with eol nonzero, at the end or on error.
  // Signalling only then wakes the waiter after every item has been collected.
  if (eol == 0 && info != nullptr) {
    DeviceInfo device;
    copy_info(info, device);
    // A source is a monitor when it monitors a valid sink index.
    device.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    query->found.push_back(std::move(device));
  }
  if (eol != 0) query->impl->signal();
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* query = static_cast<ListQuery*>(user);
  if (eol == 0 && info != nullptr) {
    DeviceInfo device;
    copy_info(info, device);
    query->found.push_back(std::move(device));
  }
  if (eol != 0) query->impl->signal();
}

}  // namespace

// --- Loop helpers

void PulseAudioSystem::Impl::signal() {
  // This wakes every thread in pa_threaded_mainloop_wait; 0 means the signaller does not wait for
  // the woken thread to accept.
  pa_threaded_mainloop_signal(loop.get(), 0);
}

void PulseAudioSystem::Impl::on_done(pa_context*, int, void* impl) {
  // This serves as the completion callback for operations whose only result is that they finished.
  static_cast<Impl*>(impl)->signal();
}

bool PulseAudioSystem::Impl::wait_until(const std::function<bool()>& done,
                                        std::chrono::steady_clock::time_point deadline) {
  // If the condition already holds, no timer is created.
  if (done()) return true;
  // libpulse's threaded loop has no timed wait: a timer on the loop wakes the waiter instead.
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      deadline - std::chrono::steady_clock::now());
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop.get());
  timeval when{};
  pa_gettimeofday(&when);
  // A negative time left is clamped to 0, so a passed deadline gives a timer that fires at once.
  pa_timeval_add(&when, static_cast<pa_usec_t>(std::max<std::int64_t>(left.count(), 0)));
  // The timer counts on the wall clock: once it fires the wait is over whatever the steady clock
  // says, so a wall clock set forward cannot leave the waiter without a timer.
  struct Timer {
    Impl* impl;
    bool fired = false;
  } timer_state{this};
  pa_time_event* timer = api->time_new(
      api, &when,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
        auto* state = static_cast<Timer*>(user);
        state->fired = true;
        state->impl->signal();
      },
      &timer_state);
  bool held = false;
  // The loop ends when done holds, when the timer fires, or when the steady deadline passes. Each
  // wait is ended by a signal from a callback or from the timer. held keeps the last result of
  // done.
  while (!(held = done()) && !timer_state.fired && std::chrono::steady_clock::now() < deadline) {
    pa_threaded_mainloop_wait(loop.get());
  }
  // The timer is freed before returning because its state lives in this stack frame.
  api->time_free(timer);
  return held;
}

bool PulseAudioSystem::Impl::wait(pa_operation* operation) {
  // No request was issued, so there is nothing to wait for.
  if (operation == nullptr) return false;
  const bool answered =
      wait_until([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
                 std::chrono::steady_clock::now() + kAnswerDeadline);
  if (!answered) {
    // A server that does not answer in time is frozen: it counts as gone, and the next call
    // connects afresh (and is answered once it runs again).
    pa_operation_cancel(operation);
    missed_answer = true;
    if (context) pa_context_disconnect(context.get());
  }
  // The operation is released whether it was answered or not.
  pa_operation_unref(operation);
  return answered;
}

bool PulseAudioSystem::Impl::connected() {
  // Being connected requires a context in the READY state, not merely an existing one.
  return context && pa_context_get_state(context.get()) == PA_CONTEXT_READY;
}

std::string PulseAudioSystem::Impl::error_text() const {
  // The error comes from the current context's errno. With no context, a fixed text is given.
  return context ? pa_strerror(pa_context_errno(context.get())) : "no connection to the server";
}

void PulseAudioSystem::Impl::begin_connection() {
  if (context) {
    // The old context's callbacks are detached first. Only a context that reached READY is kept in
    // retired, because streams may have been made on it; any other is destroyed by the reset
    // below.
    pa_context_set_state_callback(context.get(), nullptr, nullptr);
    pa_context_set_subscribe_callback(context.get(), nullptr, nullptr);
    if (context_was_ready) retired.push_back(std::move(context));
    release_retired();
  }
  context.reset(pa_context_new(pa_threaded_mainloop_get_api(loop.get()), "Vornix"));
  // The counter goes up on every attempt, even when pa_context_new fails.
  ++connection;
  context_was_ready = false;
  subscribed = false;
  if (!context) return;
  pa_context_set_state_callback(context.get(), on_context_state, this);
  // NOAUTOSPAWN means no server is started; a null server name means the default server.
  pa_context_connect(context.get(), server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                     nullptr);
}

void PulseAudioSystem::Impl::subscribe() {
  // This is set before the request is waited on, so a failed subscription is not retried until
  // begin_connection clears the flag for a new context.
  subscribed = true;
  pa_context_set_subscribe_callback(context.get(), on_event, this);
  // Sink and source events go to on_event.
  wait(pa_context_subscribe(
      context.get(),
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE),
      on_done, this));
}

bool PulseAudioSystem::Impl::ensure_connected() {
  // Without a context, a first attempt is started here.
  if (!context) begin_connection();
  const auto deadline = std::chrono::steady_clock::now() + kAnswerDeadline;
  // Each call makes at most one fresh attempt. The first pass waits on the current context; if
  // that context has failed, begin_connection runs once and the second pass waits on the new one;
  // a second failure returns false.
  bool attempted = false;
  for (;;) {
    const auto state = [&] {
      return context ? pa_context_get_state(context.get()) : PA_CONTEXT_FAILED;
    };
    // Still connecting, on this call's attempt or another caller's.
    if (!wait_until([&] { return !PA_CONTEXT_IS_GOOD(state()) || state() == PA_CONTEXT_READY; },
                    deadline)) {
      // On a missed deadline the state callback is detached and the context disconnected, so the
      // next call finds it failed and connects afresh.
      missed_answer = true;
      pa_context_set_state_callback(context.get(), nullptr, nullptr);
      pa_context_disconnect(context.get());
      return false;
    }
    if (state() == PA_CONTEXT_READY) {
      context_was_ready = true;
      missed_answer = false;
      if (!subscribed) subscribe();
      // connected() checks again because subscribe's wait may have timed out and disconnected the
      // context.
      return connected();
    }
    if (attempted) return false;
    attempted = true;
    begin_connection();
  }
}

pa_stream_state_t PulseAudioSystem::Impl::wait_for_stream(pa_stream* stream,
                                                          const pa_context* made_on) {
  const auto deadline = std::chrono::steady_clock::now() + kAnswerDeadline;
  // The connection may have ended, and another caller retired it, while this one waited: the
  // stream is still whole (its context is held for it) but will never be ready.
  const auto ended = [&] { return context.get() != made_on || !connected(); };
  const auto settled = [&] { return ended() || pa_stream_get_state(stream) != PA_STREAM_CREATING; };
  // The step runs only while the stream is still being created, with the lock released around it;
  // the lock is taken again before the wait below.
  if (stream_waits && !settled()) {
    pa_threaded_mainloop_unlock(loop.get());
    stream_waits();
    pa_threaded_mainloop_lock(loop.get());
  }
  // A timeout or an ended connection reports failure whatever the stream's own state says.
  if (!wait_until(settled, deadline) || ended()) return PA_STREAM_FAILED;
  return pa_stream_get_state(stream);
}

void PulseAudioSystem::Impl::release_retired() {
  // Retired contexts are kept only while the streams set still holds them.
  std::erase_if(retired, [&](const auto& ended) { return !streams.contains(ended.get()); });
}

// --- Queries

std::optional<std::vector<DeviceInfo>> PulseAudioSystem::Impl::list(Kind kind) {
  ListQuery query{this, {}};
  if (!connected()) return std::nullopt;
  pa_operation* operation = kind == Kind::Source
                                ? pa_context_get_source_info_list(context.get(), on_source, &query)
                                : pa_context_get_sink_info_list(context.get(), on_sink, &query);
  if (!wait(operation)) return std::nullopt;
  return std::move(query.found);
}

std::optional<DeviceInfo> PulseAudioSystem::Impl::lookup(ObjectId id) {
  const Kind kind = kind_of(id);
  // Ids of other kinds, ids that current() rejects, and a missing connection all give nullopt
  // without asking the server.
  if (kind == Kind::Other || !current(id) || !connected()) return std::nullopt;
  ListQuery query{this, {}};
  pa_operation* operation =
      kind == Kind::Source
          ? pa_context_get_source_info_by_index(context.get(), index_of(id), on_source, &query)
          : pa_context_get_sink_info_by_index(context.get(), index_of(id), on_sink, &query);
  // An index the server does not know leaves found empty, which gives nullopt.
  if (!wait(operation) || query.found.empty()) return std::nullopt;
  return std::move(query.found.front());
}

std::optional<DeviceInfo> PulseAudioSystem::Impl::sink_by_name(const char* name) {
  if (!connected()) return std::nullopt;
  ListQuery query{this, {}};
  if (!wait(pa_context_get_sink_info_by_name(context.get(), name, on_sink, &query)) ||
      query.found.empty()) {
    return std::nullopt;
  }
  return std::move(query.found.front());
}

std::optional<std::string> PulseAudioSystem::Impl::default_source_name() {
  struct Query {
    Impl* impl;
    std::optional<std::string> name;
  } query{this, std::nullopt};
  auto on_server = [](pa_context*, const pa_server_info* info, void* user) {
    auto* query = static_cast<Query*>(user);
    if (info != nullptr && info->default_source_name != nullptr) {
      // A server with no default source leaves name empty even though the query succeeded.
      query->name = info->default_source_name;
    }
    query->impl->signal();
  };
  if (!connected() || !wait(pa_context_get_server_info(context.get(), on_server, &query))) {
    return std::nullopt;
  }
  return query.name;
}

std::optional<std::string> PulseAudioSystem::Impl::server_name() {
  const auto info = server_info();
  if (!info) return std::nullopt;
  return info->name;
}

std::optional<PulseAudioSystem::ServerInfo> PulseAudioSystem::Impl::server_info() {
  struct Query {
    Impl* impl;
    std::optional<ServerInfo> info;
  } query{this, std::nullopt};
  auto on_server = [](pa_context*, const pa_server_info* info, void* user) {
    auto* query = static_cast<Query*>(user);
    if (info != nullptr && info->server_name != nullptr) {
      // The cookie is carried along with the server name.
      query->info = ServerInfo{info->server_name, info->cookie};
    }
    query->impl->signal();
  };
  if (!connected() || !wait(pa_context_get_server_info(context.get(), on_server, &query))) {
    return std::nullopt;
  }
  return query.info;
}

bool PulseAudioSystem::Impl::server_is_pipewire() {
  const auto name = server_name();
  // The test is a substring search in the name the server reports.
  return name && name->find("PipeWire") != std::string::npos;
}

std::optional<DeviceInfo> PulseAudioSystem::Impl::source_by_name(const std::string& name) {
  if (!connected()) return std::nullopt;
  ListQuery query{this, {}};
  if (!wait(pa_context_get_source_info_by_name(context.get(), name.c_str(), on_source, &query)) ||
      query.found.empty()) {
    return std::nullopt;
  }
  return std::move(query.found.front());
}

// A null sink that nobody plays into sleeps in blocks of up to two seconds and only then
// notices a new stream's latency. Suspending and resuming an idle sink restarts its clock, so
// that the first cycles are asked for at once; nobody plays into it, so nobody loses sound.
void PulseAudioSystem::Impl::restart_idle_sink(ObjectId device) {
  struct Query {
    Impl* impl;
    std::optional<pa_sink_state_t> state;
  } query{this, std::nullopt};
  auto on_sink_state = [](pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* query = static_cast<Query*>(user);
    if (eol == 0 && info != nullptr) query->state = info->state;
    if (eol != 0) query->impl->signal();
  };
  if (!wait(pa_context_get_sink_info_by_index(context.get(), index_of(device), on_sink_state,
                                              &query)) ||
      query.state != PA_SINK_IDLE) {
    return;
  }
  // Suspend and resume are each waited for, so the resume always follows the suspend.
  wait(pa_context_suspend_sink_by_index(context.get(), index_of(device), 1, on_done, this));
  wait(pa_context_suspend_sink_by_index(context.get(), index_of(device), 0, on_done, this));
}

// --- Events

void PulseAudioSystem::Impl::on_context_state(pa_context* context, void* user) {
  auto* impl = static_cast<Impl*>(user);
  const pa_context_state_t state = pa_context_get_state(context);
  // Only the current context counts, and only if it had once been READY. A failed first attempt
  // reports nothing, while a lost connection sends kUnknownObject and marks every input as gone.
  if (context == impl->context.get() &&
      (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && impl->context_was_ready) {
    if (impl->notify) impl->notify->send(kUnknownObject);
    for (InputCore* input : impl->inputs) report_gone(*input);
  }
  // Every state change signals, so waiters in ensure_connected and wait_for_stream check again.
  impl->signal();
}

void PulseAudioSystem::Impl::on_event(pa_context*, pa_subscription_event_type_t type,
                                      std::uint32_t index, void* user) {
  auto* impl = static_cast<Impl*>(user);
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  // Only removals are reported; new and changed devices are ignored.
  if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_REMOVE) return;
  if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
    if (impl->notify) impl->notify->send(impl->sink_id(index));
  } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
    const ObjectId id = impl->source_id(index);
    if (impl->notify) impl->notify->send(id);
    for (InputCore* input : impl->inputs) {
      // An input that follows the default device is not reported gone when its source is removed.
      if (input->device.device == id && !input->device.is_default) report_gone(*input);
    }
  }
}

void PulseAudioSystem::Impl::run_notifier(vornix_base::Receiver<ObjectId> events) {
  // The unknown object stands for all of them: the connection was lost.
  while (auto id = events.recv()) listeners.notify(*owner, *id, selector::kIsAlive);
}

}  // namespace vornix_host::pulse
