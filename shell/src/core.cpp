// detail::Core: the running application's common part (core.hpp).

#include "core.hpp"

#include <algorithm>
#include <utility>

#include "vornix/base/fatal.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/shell/page_api.hpp"

namespace vornix_shell::detail {

namespace {

// Glob with '*' (any run) and '?' (one character); nothing else is special.
bool glob_matches(std::string_view pattern, std::string_view text) {
  // Matches by backtracking to the last '*' seen: `star` is where it sits in the pattern and
  // `mark` is how much text it has absorbed. Example: pattern "a*c" against "abc" matches 'a',
  // records the star with mark 1, fails 'b' against 'c', and retries with the star absorbing 'b';
  // then 'c' matches and the whole pattern is used up.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Event names the page may use: letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name) {
  // Empty names and names longer than 256 characters are refused before any character is checked.
  if (name.empty() || name.size() > 256) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// A missing key and a non-string value give the same error text, which names both the key and the
// command.
std::expected<std::string, std::string> string_arg(const nlohmann::json& args,
                                                   const char* key, const std::string& command) {
  const auto found = args.find(key);
  if (found == args.end() || !found->is_string()) {
    return std::unexpected("invalid args `" + std::string(key) + "` for command `" + command +
                           "`: expected a string");
  }
  return found->get<std::string>();
}

}  // namespace

// Only stores its arguments; nothing runs until `run`, or a test double, drives the loop and the
// backend calls `start`.
Core::Core(std::shared_ptr<Backend> backend, Context context, bool opener, SetupHook setup,
           WindowEventHandler on_window_event, CommandHandler on_command)
    : backend_(std::move(backend)),
      context_(std::move(context)),
      opener_(opener),
      setup_(std::move(setup)),
      on_window_event_(std::move(on_window_event)),
      on_command_(std::move(on_command)) {}

Core::~Core() = default;

// ---- Loop --------------------------------------------------------------------------------------

void Core::set_run_event_handler(RunEventHandler on_run_event) {
  on_run_event_ = std::move(on_run_event);
}

int Core::run(RunEventHandler on_run_event) {
  set_run_event_handler(std::move(on_run_event));
  // `running_` is true only while `run_loop` is on the stack; `loop_running` reports it.
  running_.store(true);
  backend_->run_loop();
  running_.store(false);
  return finish();
}

void Core::start() {
  guard([&] {
    if (setup_) {
      AppHandle self = handle();
      // The hook is moved into a local, so it is destroyed when this body ends rather than staying
      // in the Core.
      SetupHook setup = std::move(setup_);
      // A failed hook goes to `vornix_base::fatal`; anything it throws is caught by `guard`, kept
      // in `fatal_`, and ends the loop.
      if (auto done = setup(self); !done) {
        vornix_base::fatal("Failed to setup app: " + done.error().message);
      }
    }
  });
  // After a setup failure, `started_` stays false, so queued jobs never run and kReady is never
  // sent.
  if (fatal_) return;
  bool queued = false;
  {
    std::lock_guard lock(queue_mutex_);
    // `started_` changes under the queue lock. A racing `post_main` either sees it and wakes the
    // loop itself, or has already pushed and is counted in `queued` here.
    started_ = true;
    queued = !queue_.empty();
  }
  if (queued) backend_->wake_main();
  guard([&] {
    if (on_run_event_) on_run_event_(handle(), RunEvent{RunEventKind::kReady, 0});
  });
}

int Core::finish() {
  // The code is read before kExit, so an `exit` called from the kExit handler does not change what
  // `finish` returns.
  const int code = exit_code_.load();
  if (!fatal_) {
    guard([&] {
      if (on_run_event_) on_run_event_(handle(), RunEvent{RunEventKind::kExit, code});
    });
  }
  // Setting `closed_` makes later `post_main` calls fail. The dropped jobs are destroyed outside
  // the lock, so a captured object whose destructor posts again does not block on `queue_mutex_`.
  std::deque<Job> dropped;
  {
    std::lock_guard lock(queue_mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  dropped.clear();
  backend_->shutdown();
  // No event comes any more; handlers often hold an AppHandle, which would keep this alive.
  release_handlers();
  // The kept error is rethrown only after the queue, the backend and the handlers are released;
  // `exchange` clears it so it is thrown once.
  if (fatal_) std::rethrow_exception(std::exchange(fatal_, nullptr));
  return code;
}

void Core::release_handlers() {
  // Each handler is moved into a local that dies on return, which releases any AppHandle it
  // captured. The tray handlers are swapped out under the lock and destroyed after it is released.
  RunEventHandler run_event = std::move(on_run_event_);
  WindowEventHandler window_event = std::move(on_window_event_);
  CommandHandler command = std::move(on_command_);
  std::vector<TrayHandlers> trays;
  {
    std::lock_guard lock(trays_mutex_);
    trays.swap(trays_);
  }
}

void Core::keep_fatal(std::exception_ptr error) {
  // Only the first fatal error is kept; later ones are dropped, but each still asks the loop to
  // quit.
  if (!fatal_) fatal_ = std::move(error);
  backend_->quit_loop();
}

std::size_t Core::queued_jobs() {
  std::lock_guard lock(queue_mutex_);
  return queue_.size();
}

void Core::rethrow_fatal() {
  if (fatal_) std::rethrow_exception(std::exchange(fatal_, nullptr));
}

void Core::exit(int code) {
  // The first code wins: exit(3) followed by exit(5) makes `finish` return 3. Every call still
  // asks the loop to quit.
  if (!exit_requested_.exchange(true)) exit_code_.store(code);
  backend_->quit_loop();
}

// ---- Main-thread queue and tasks ------------------------------------------------------------------

std::expected<void, Error> Core::post_main(Job job) {
  // Before `start`, a job is queued without a wake; `start` wakes the loop if anything is waiting.
  // After `finish`, posting fails.
  bool wake = false;
  {
    std::lock_guard lock(queue_mutex_);
    if (closed_) return std::unexpected(make_error("the event loop has ended"));
    queue_.push_back(std::move(job));
    wake = started_;
  }
  if (wake) backend_->wake_main();
  return {};
}

void Core::drain_main_queue() {
  std::deque<Job> batch;
  {
    std::lock_guard lock(queue_mutex_);
    // Nothing runs before setup has returned or after the loop has closed. Taking the whole batch
    // means jobs posted by a running job wait for the next drain, and their `post_main` wakes the
    // loop again.
    if (!started_ || closed_) return;
    batch.swap(queue_);
  }
  while (!batch.empty()) {
    Job job = std::move(batch.front());
    batch.pop_front();
    // Once a job has raised a fatal error, the rest of the batch is destroyed without running.
    if (fatal_) continue;  // the loop is ending: drop the rest
    guard([&] { job(); });
  }
}

std::expected<void, Error> Core::spawn(Job task) {
  // The task runs on its own detached thread, so the Core neither joins it nor learns when it
  // finishes.
  auto thread = vornix_base::spawn_named("shell-task", std::move(task));
  if (!thread) return std::unexpected(make_error(thread.error()));
  thread->detach();
  return {};
}

// ---- State ---------------------------------------------------------------------------------------

bool Core::manage(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(state_mutex_);
  // The first value stored for a type wins; a duplicate returns false and the old value stays.
  return state_.try_emplace(type, std::move(value)).second;
}

void* Core::find(std::type_index type) {
  std::lock_guard lock(state_mutex_);
  const auto found = state_.find(type);
  // The caller gets a non-owning pointer, or nullptr for a type that was never managed.
  return found == state_.end() ? nullptr : found->second.get();
}

// ---- Window, menu and icon events -------------------------------------------------------------

void Core::window_event(std::string_view label, WindowEvent& event) {
  guard([&] {
    if (on_window_event_) on_window_event_(Window(shared_from_this(), std::string(label)), event);
  });
  // The window's listeners are dropped after the handler has run, even if the handler threw.
  if (event.kind() == WindowEventKind::kDestroyed) forget_listeners(label);
}

void Core::menu_event(const std::string& item_id) {
  // The handlers are copied under the lock and called without it, so a handler may call
  // `add_tray`. Every tray's menu handler receives every item id.
  std::vector<MenuEventHandler> handlers;
  {
    std::lock_guard lock(trays_mutex_);
    for (const auto& tray : trays_) {
      if (tray.on_menu_event) handlers.push_back(tray.on_menu_event);
    }
  }
  const AppHandle self = handle();
  for (auto& handler : handlers) guard([&] { handler(self, MenuEvent{item_id}); });
}

void Core::tray_event(const TrayIconEvent& event) {
  TrayIconEventHandler handler;
  {
    std::lock_guard lock(trays_mutex_);
    for (const auto& tray : trays_) {
      // If two trays share an id, the last one registered gets the event.
      if (tray.id == event.id) handler = tray.on_tray_icon_event;
    }
  }
  if (handler) guard([&] { handler(handle(), event); });
}

std::expected<void, Error> Core::add_tray(TrayIconAttributes attributes) {
  // If the backend fails to build the tray, its handlers are not recorded.
  if (auto built = backend_->build_tray(attributes); !built) return built;
  std::lock_guard lock(trays_mutex_);
  trays_.push_back({attributes.id, std::move(attributes.on_menu_event),
                    std::move(attributes.on_tray_icon_event)});
  return {};
}

// ---- Page bridge -------------------------------------------------------------------------------

bool Core::granted(const std::string& command, const std::string& label,
                   bool from_asset_page) const {
  // Pages not served from the asset provider are never granted anything. Commands without '|' are
  // the application's and are checked against `command_windows`. Shell commands need a grant rule
  // with that exact command whose window glob matches; for example, a rule ("event|emit", "main*")
  // grants the label "main-2".
  if (!from_asset_page) return false;
  if (command.find('|') == std::string::npos) {
    return std::any_of(context_.command_windows.begin(), context_.command_windows.end(),
                       [&](const std::string& pattern) { return glob_matches(pattern, label); });
  }
  return std::any_of(context_.grant.begin(), context_.grant.end(), [&](const GrantRule& rule) {
    return rule.command == command && glob_matches(rule.window_pattern, label);
  });
}

void Core::invoke(Invoke call, bool from_asset_page, Reply reply) {
  const std::string& command = call.command;
  if (!granted(command, call.window_label, from_asset_page)) {
    reply.reject(command + " not allowed for window \"" + call.window_label + "\"");
    return;
  }
  // Names containing '|' belong to the shell and never reach `on_command_`.
  if (command.find('|') != std::string::npos) {
    if (command.starts_with("event|")) {
      invoke_event_command(call, reply);
      return;
    }
    // Without a registered opener, the open-URL command falls through to "not found".
    if (command == kCommandOpenUrl && opener_) {
      const auto* args = std::get_if<nlohmann::json>(&call.body);
      if (args == nullptr || !args->is_object()) {
        reply.reject("invalid args for command `" + command + "`");
        return;
      }
      auto url = string_arg(*args, "url", command);
      if (!url) {
        reply.reject(url.error());
        return;
      }
      auto opened = backend_->open_url(*url);
      // A successful open resolves with the JSON text "null".
      if (opened) reply.resolve("null"); else reply.reject(opened.error().message);
      return;
    }
    reply.reject("Command " + command + " not found");
    return;
  }
  bool handled = false;
  guard([&] {
    try {
      // A handler that returns false, or no handler at all, leaves `handled` false and leads to
      // "not found" below.
      if (on_command_) handled = on_command_(handle(), call, reply);
    } catch (const vornix_base::FatalError&) {
      // FatalError propagates to `guard`, which keeps it and ends the loop. Exceptions not derived
      // from std::exception also reach `guard`.
      throw;
    } catch (const std::exception& error) {
      // A command that trips over its input answers with the error; the program goes on.
      reply.reject(error.what());
      handled = true;
    }
  });
  if (!handled) reply.reject("Command " + command + " not found");
}

void Core::invoke_event_command(const Invoke& call, const Reply& reply) {
  const std::string& command = call.command;
  const auto* args = std::get_if<nlohmann::json>(&call.body);
  // Checks run in order: an object body, then a string "event", then the name's characters, and
  // only then the command itself.
  if (args == nullptr || !args->is_object()) {
    reply.reject("invalid args for command `" + command + "`: expected a JSON object");
    return;
  }
  auto event = string_arg(*args, "event", command);
  if (!event) {
    reply.reject(event.error());
    return;
  }
  if (!valid_event_name(*event)) {
    reply.reject("invalid event name \"" + *event + "\"");
    return;
  }
  const auto payload_of = [&]() -> std::string {
    const auto found = args->find("payload");
    // A missing payload becomes "null"; any other payload is serialized again with `dump`.
    return found == args->end() ? "null" : found->dump();
  };
  if (command == kCommandListen) {
    // `fetch_add` returns the old value, so the first id is 1.
    const std::uint64_t id = next_listener_.fetch_add(1) + 1;
    {
      std::lock_guard lock(listeners_mutex_);
      // Counting and pushing happen under one lock, so the cap holds across concurrent calls: a
      // window's 257th listen is refused.
      const auto count = std::count_if(listeners_.begin(), listeners_.end(),
                                       [&](const Listener& l) { return l.label == call.window_label; });
      if (count >= kMaxListenersPerWindow) {
        reply.reject("the window \"" + call.window_label + "\" has " +
                     std::to_string(kMaxListenersPerWindow) + " listeners, the most it may have");
        return;
      }
      listeners_.push_back({id, call.window_label, *event});
    }
    reply.resolve(std::to_string(id));
  } else if (command == kCommandUnlisten) {
    const auto found = args->find("eventId");
    // The sign is checked on a signed read before the unsigned read.
    if (found == args->end() || !found->is_number_integer() || found->get<std::int64_t>() < 0) {
      reply.reject("invalid args `eventId` for command `" + command + "`: expected an id");
      return;
    }
    const auto id = found->get<std::uint64_t>();
    bool removed = false;
    {
      std::lock_guard lock(listeners_mutex_);
      const auto at = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
        // An unlisten must match the id, the window and the event, so a page cannot remove another
        // window's listener.
        return l.id == id && l.label == call.window_label && l.event == *event;
      });
      if (at != listeners_.end()) {
        listeners_.erase(at);
        removed = true;
      }
    }
    if (removed) reply.resolve("null"); else reply.reject("unknown listener " + std::to_string(id));
  } else if (command == kCommandEmit) {
    // Emit from a page reaches listeners in every window; emit-to reaches only the window labelled
    // `target`.
    auto sent = deliver("", *event, payload_of(), true);
    if (sent) reply.resolve("null"); else reply.reject(sent.error().message);
  } else if (command == kCommandEmitTo) {
    auto target = string_arg(*args, "target", command);
    if (!target) {
      reply.reject(target.error());
      return;
    }
    auto sent = deliver(*target, *event, payload_of(), false);
    if (sent) reply.resolve("null"); else reply.reject(sent.error().message);
  } else {
    reply.reject("Command " + command + " not found");
  }
}

void Core::forget_listeners(std::string_view label) {
  std::lock_guard lock(listeners_mutex_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.label == label; });
}

std::expected<void, Error> Core::emit_to(std::string_view target, std::string_view event,
                                         std::string payload_json) {
  if (!nlohmann::json::accept(payload_json)) {
    return std::unexpected(make_error("the payload is not JSON"));
  }
  // The emit is recorded with the backend before delivery is posted, so it is recorded even when
  // posting fails after the loop has ended.
  backend_->record_emit(target, event, payload_json);
  return deliver(std::string(target), std::string(event), std::move(payload_json), false);
}

std::expected<void, Error> Core::emit(std::string_view event, std::string payload_json) {
  if (!nlohmann::json::accept(payload_json)) {
    return std::unexpected(make_error("the payload is not JSON"));
  }
  // "*" marks an emit to every window in the record.
  backend_->record_emit("*", event, payload_json);
  return deliver("", std::string(event), std::move(payload_json), true);
}

// Delivery happens on the main thread, in posting order with the other main-thread jobs; the
// listeners are those registered when the job runs.
std::expected<void, Error> Core::deliver(std::string target, std::string event,
                                         std::string payload, bool every_window) {
  return post_main([this, target = std::move(target), event = std::move(event),
                    payload = std::move(payload), every_window] {
    // The matching listener ids are grouped by window, so each window gets one `deliver_event`
    // call. Example: (1,"main","tick"), (2,"tray","tick") and (3,"main","tick") with "tick" give
    // main:[1,3] and tray:[2].
    std::vector<std::pair<std::string, std::vector<std::uint64_t>>> by_window;
    {
      std::lock_guard lock(listeners_mutex_);
      for (const Listener& listener : listeners_) {
        if (listener.event != event || (!every_window && listener.label != target)) continue;
        auto at = std::find_if(by_window.begin(), by_window.end(),
                               [&](const auto& entry) { return entry.first == listener.label; });
        if (at == by_window.end()) {
          by_window.push_back({listener.label, {}});
          at = std::prev(by_window.end());
        }
        at->second.push_back(listener.id);
      }
    }
    // Backend calls are made after the listener lock is released, and their results are ignored.
    for (const auto& [label, ids] : by_window) {
      (void)backend_->deliver_event(label, event, ids, payload);
    }
  });
}

}  // namespace vornix_shell::detail
