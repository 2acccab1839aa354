/*
 * Implements a desktop-shell Backend in memory for tests and the FakeShell that drives it. `Impl`
 * logs every backend call as one text line, can fail calls a test has scripted, and keeps windows,
 * menus, trays and sent events as plain containers under one mutex. FakeShell passes the test's
 * actions (events, clicks, page calls) to the `detail::Core` taken in `start`, and reads `Impl`'s
 * state under that mutex for inspection. `start` must precede every call that uses `core_`. The
 * same mutex and condition variable serve the loop's wake-ups and the page replies.
 */
#include "vornix/shell/fake.hpp"

#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <utility>

#include "core.hpp"

namespace vornix_shell::fake {

namespace {

// PhysicalRect{2400, 0, 44, 48} gives "2400 0 44 48"; a logical rect gets a "logical " prefix so
// the two can be told apart in `calls()`.
std::string rect_text(const IconRect& rect) {
  if (const auto* physical = std::get_if<PhysicalRect>(&rect)) {
    return fmt::format("{} {} {} {}", physical->x, physical->y, physical->width, physical->height);
  }
  const auto& logical = std::get<LogicalRect>(rect);
  return fmt::format("logical {} {} {} {}", logical.x, logical.y, logical.width, logical.height);
}

}  // namespace

// Plain state behind one mutex; handlers are never called under it.
class FakeShell::Impl final : public vornix_shell::Backend {
 public:
  // ---- Scripting ------------------------------------------------------------------------------
  void fail(std::string operation, std::string message, int times) {
    // Assignment replaces any earlier script for the same operation, so the counts of two `fail`
    // calls do not add up.
    std::lock_guard lock(mutex_);
    failures_[std::move(operation)] = {std::move(message), times};
  }

  // Set by `initialize`; `run_loop` dereferences it, so `initialize` must have run first.
  detail::Core* core = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // Set by `wake_main`. It is consumed by `run_loop`, or cleared by `run_main_queue` when the test
  // drains the queue itself.
  bool wake_pending_ = false;
  bool quit_ = false;

  std::vector<std::string> calls_;
  // Operation name maps to the failure message and the number of calls left to fail. `std::less<>`
  // lets lookups use string_view keys without building a string.
  std::map<std::string, std::pair<std::string, int>, std::less<>> failures_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::vector<Monitor> monitors_;
  std::optional<std::size_t> primary_;
  void* native_window_ = nullptr;
  bool compositing_ = true;
  std::map<std::uint64_t, FakeMenuItem> items_;
  // Each menu handle maps to its entries' item handles, in menu order.
  std::map<std::uint64_t, std::vector<std::uint64_t>> menus_;
  std::map<std::string, FakeTray, std::less<>> trays_;
  std::vector<SentEvent> sent_;
  std::vector<DeliveredEvent> delivered_;
  std::vector<std::string> opened_;
  std::optional<ActivationPolicy> policy_;
  std::optional<std::filesystem::path> config_home_ = std::filesystem::path("/home/user/.config");
  std::vector<std::string> languages_ = {"en_US", "en"};

  // Records the call and tells whether it is scripted to fail.
  std::optional<Error> record(std::string_view operation, std::string arguments = {}) {
    // The call is logged before the failure check, so failed calls also appear in `calls()`. The
    // count drops on each failure and the entry is erased when it reaches 0: with times 2, the
    // first two calls fail and the third succeeds.
    std::lock_guard lock(mutex_);
    calls_.push_back(arguments.empty() ? std::string(operation)
                                       : std::string(operation) + " " + arguments);
    const auto found = failures_.find(operation);
    if (found == failures_.end()) return std::nullopt;
    Error error{found->second.first};
    if (--found->second.second <= 0) failures_.erase(found);
    return error;
  }

  // ---- Backend -------------------------------------------------------------------------------
  std::expected<void, Error> initialize(detail::Core& attached) override {
    // Attached before the failure check, so the core pointer is set even when `initialize` is
    // scripted to fail.
    core = &attached;
    if (auto failed = record("initialize")) return std::unexpected(*failed);
    return {};
  }

  void run_loop() override {
    core->start();
    std::unique_lock lock(mutex_);
    while (!quit_) {
      // The predicate covers spurious wake-ups. The lock is released while jobs run, because jobs
      // that post work (`wake_main`) or call backend methods take `mutex_` themselves.
      wake_.wait(lock, [&] { return quit_ || wake_pending_; });
      if (quit_) break;
      // Cleared before draining, so a job posted during the drain sets the flag again and causes
      // another round.
      wake_pending_ = false;
      lock.unlock();
      core->drain_main_queue();
      lock.lock();
    }
  }

  void quit_loop() override {
    std::lock_guard lock(mutex_);
    // Quitting wins over a pending wake: the loop breaks without draining again.
    quit_ = true;
    wake_.notify_all();
  }

  void wake_main() override {
    std::lock_guard lock(mutex_);
    wake_pending_ = true;
    wake_.notify_all();
  }

  void shutdown() override {
    // Logged, but it cannot be made to fail. Only windows and trays are dropped; menus, logs and
    // events stay available for inspection.
    record("shutdown");
    std::lock_guard lock(mutex_);
    windows_.clear();
    trays_.clear();
  }

  std::expected<void, Error> set_activation_policy(ActivationPolicy policy) override {
    if (auto failed = record("set_activation_policy", std::to_string(static_cast<int>(policy)))) {
      return std::unexpected(*failed);
    }
    std::lock_guard lock(mutex_);
    policy_ = policy;
    return {};
  }

  std::expected<void, Error> create_window(const WindowAttributes& attributes) override {
    if (auto failed = record("create_window", attributes.label)) return std::unexpected(*failed);
    std::lock_guard lock(mutex_);
    FakeWindow window;
    window.attributes = attributes;
    window.visible = attributes.visible;
    // A window is focused only if it is also visible. Its scale comes from the first monitor, not
    // the primary one, and a window with the same label is replaced.
    window.focused = attributes.visible && attributes.focused;
    if (!monitors_.empty()) window.scale_factor = monitors_.front().scale_factor;
    windows_[attributes.label] = window;
    return {};
  }

  bool has_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return windows_.contains(label);
  }

  template <class Change>
  std::expected<void, Error> change_window(std::string_view operation, std::string_view label,
                                           std::string arguments, Change change) {
    // Logs "<operation> <label> [<arguments>]". A scripted failure takes precedence over a missing
    // window, and the call is logged either way. `record` releases the mutex before it is locked
    // here again.
    if (auto failed = record(operation, std::string(label) + (arguments.empty() ? "" : " " + arguments))) {
      return std::unexpected(*failed);
    }
    std::lock_guard lock(mutex_);
    const auto found = windows_.find(label);
    if (found == windows_.end()) return std::unexpected(make_error("no such window"));
    change(found->second);
    return {};
  }

  std::expected<void, Error> show_window(std::string_view label) override {
    return change_window("show_window", label, "", [](FakeWindow& w) { w.visible = true; });
  }
  std::expected<void, Error> hide_window(std::string_view label) override {
    return change_window("hide_window", label, "", [](FakeWindow& w) {
      w.visible = false;
      w.focused = false;
    });
  }
  std::expected<void, Error> focus_window(std::string_view label) override {
    return change_window("focus_window", label, "", [](FakeWindow& w) { w.focused = true; });
  }
  std::expected<void, Error> set_window_position(std::string_view label,
                                                 PhysicalPosition position) override {
    return change_window("set_window_position", label,
                         fmt::format("{} {}", position.x, position.y),
                         [&](FakeWindow& w) { w.position = position; });
  }

  template <class Value, class Read>
  std::expected<Value, Error> read_window(std::string_view operation, std::string_view label,
                                          Read read) {
    // Same order as `change_window`: log, scripted failure, then window lookup.
    if (auto failed = record(operation, std::string(label))) return std::unexpected(*failed);
    std::lock_guard lock(mutex_);
    const auto found = windows_.find(label);
    if (found == windows_.end()) return std::unexpected(make_error("no such window"));
    return read(found->second);
  }

  std::expected<bool, Error> window_visible(std::string_view label) override {
    return read_window<bool>("window_visible", label, [](const FakeWindow& w) { return w.visible; });
  }
  std::expected<double, Error> window_scale_factor(std::string_view label) override {
    return read_window<double>("window_scale_factor", label,
                               [](const FakeWindow& w) { return w.scale_factor; });
  }
  std::expected<void, Error> set_window_input_region(
      std::string_view label, const std::optional<LogicalRect>& region) override {
    return change_window("set_window_input_region", label,
                         region ? rect_text(*region) : std::string("none"),
                         [&](FakeWindow& w) { w.input_region = region; });
  }
  std::expected<void, Error> set_window_inner_size(std::string_view label,
                                                   LogicalSize size) override {
    return change_window("set_window_inner_size", label,
                         fmt::format("{} {}", size.width, size.height),
                         [&](FakeWindow& w) { w.attributes.inner_size = size; });
  }
  std::expected<void*, Error> native_window(std::string_view label) override {
    if (auto failed = record("native_window", std::string(label))) return std::unexpected(*failed);
    std::lock_guard lock(mutex_);
    // Fails with "no native window" until a test calls `set_native_window` with a non-null
    // pointer.
    if (native_window_ == nullptr) return std::unexpected(make_error("no native window"));
    return native_window_;
  }

  bool compositing() override {
    // Logged, but it cannot be made to fail, since it returns a plain bool.
    record("compositing");
    std::lock_guard lock(mutex_);
    return compositing_;
  }

  std::expected<std::vector<Monitor>, Error> monitors() override {
    if (auto failed = record("monitors")) return std::unexpected(*failed);
    std::lock_guard lock(mutex_);
    return monitors_;
  }

  std::expected<std::optional<Monitor>, Error> primary_monitor() override {
    if (auto failed = record("primary_monitor")) return std::unexpected(*failed);
    std::lock_guard lock(mutex_);
    // No primary, or an index beyond the monitor list (primary 2 with two monitors), yields an
    // empty optional, not an error.
    if (!primary_ || *primary_ >= monitors_.size()) return std::optional<Monitor>{};
    return std::optional<Monitor>(monitors_[*primary_]);
  }

  std::expected<void, Error> create_menu_item(std::uint64_t handle, const std::string& id,
                                              const std::string& text, bool enabled) override {
    if (auto failed = record("create_menu_item", id + " " + text)) return std::unexpected(*failed);
    std::lock_guard lock(mutex_);
    items_[handle] = FakeMenuItem{id, text, enabled, false};
    return {};
  }

  std::expected<void, Error> set_menu_item_text(std::uint64_t handle,
                                                const std::string& text) override {
    // The item's id is read under its own lock scope because `record` locks the same non-recursive
    // mutex. An unknown handle logs an empty id, for example "set_menu_item_text  Quit", and then
    // fails.
    std::string id;
    {
      std::lock_guard lock(mutex_);
      const auto found = items_.find(handle);
      if (found != items_.end()) id = found->second.id;
    }
    if (auto failed = record("set_menu_item_text", id + " " + text)) return std::unexpected(*failed);
    std::lock_guard lock(mutex_);
    const auto found = items_.find(handle);
    if (found == items_.end()) return std::unexpected(make_error("no such menu item"));
    found->second.text = text;
    return {};
  }

  // Neither logged nor scriptable to fail.
  std::expected<std::string, Error> menu_item_text(std::uint64_t handle) override {
    std::lock_guard lock(mutex_);
    const auto found = items_.find(handle);
    if (found == items_.end()) return std::unexpected(make_error("no such menu item"));
    return found->second.text;
  }

  std::expected<void, Error> create_separator(std::uint64_t handle) override {
    if (auto failed = record("create_separator")) return std::unexpected(*failed);
    std::lock_guard lock(mutex_);
    // A separator has empty id and text and is disabled.
    items_[handle] = FakeMenuItem{"", "", false, true};
    return {};
  }

  std::expected<void, Error> create_menu(std::uint64_t handle,
                                         const std::vector<MenuEntryRef>& entries) override {
    // The log lists entries comma-separated, with '-' for a separator and '?' for an unknown
    // handle, for example "toggle,-,quit".
    std::string ids;
    {
      std::lock_guard lock(mutex_);
      for (const auto& entry : entries) {
        const auto found = items_.find(entry.handle);
        if (!ids.empty()) ids.push_back(',');
        if (found == items_.end()) {
          ids.push_back('?');
        } else if (found->second.separator) {
          ids.push_back('-');
        } else {
          ids.append(found->second.id);
        }
      }
    }
    if (auto failed = record("create_menu", ids)) return std::unexpected(*failed);
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> handles;
    for (const auto& entry : entries) {
      // Checked again under the lock after logging. An unknown entry fails the call and leaves any
      // earlier menu at this handle untouched.
      if (!items_.contains(entry.handle)) return std::unexpected(make_error("unknown menu entry"));
      handles.push_back(entry.handle);
    }
    menus_[handle] = std::move(handles);
    return {};
  }

  std::expected<void, Error> build_tray(const TrayIconAttributes& attributes) override {
    // The rect is not taken from the attributes and starts empty, so `set_tray_rect` only has an
    // effect after `build_tray`. Rebuilding an id replaces the tray and clears its rect.
    if (auto failed = record("build_tray", attributes.id)) return std::unexpected(*failed);
    std::lock_guard lock(mutex_);
    FakeTray tray;
    tray.id = attributes.id;
    tray.icon = attributes.icon;
    tray.icon_as_template = attributes.icon_as_template;
    tray.tooltip = attributes.tooltip;
    if (attributes.menu) tray.menu = attributes.menu->handle();
    tray.menu_on_left_click = attributes.menu_on_left_click;
    trays_[attributes.id] = std::move(tray);
    return {};
  }

  bool has_tray(std::string_view id) override {
    std::lock_guard lock(mutex_);
    return trays_.contains(id);
  }

  template <class Change>
  std::expected<void, Error> change_tray(std::string_view operation, std::string_view id,
                                         std::string arguments, Change change) {
    if (auto failed = record(operation, std::string(id) + (arguments.empty() ? "" : " " + arguments))) {
      return std::unexpected(*failed);
    }
    std::lock_guard lock(mutex_);
    const auto found = trays_.find(id);
    if (found == trays_.end()) return std::unexpected(make_error("no such icon"));
    change(found->second);
    return {};
  }

  std::expected<void, Error> set_tray_icon(std::string_view id,
                                           const std::optional<Image>& icon) override {
    // The log shows the icon's size ("16x16") or "none", never its pixels.
    const std::string size =
        icon ? fmt::format("{}x{}", icon->width, icon->height) : std::string("none");
    return change_tray("set_tray_icon", id, size, [&](FakeTray& tray) { tray.icon = icon; });
  }
  std::expected<void, Error> set_tray_template(std::string_view id, bool is_template) override {
    return change_tray("set_tray_template", id, is_template ? "true" : "false",
                       [&](FakeTray& tray) { tray.icon_as_template = is_template; });
  }
  std::expected<void, Error> set_tray_tooltip(std::string_view id,
                                              const std::optional<std::string>& tip) override {
    // A tooltip whose text is "none" is logged the same way as clearing the tooltip.
    return change_tray("set_tray_tooltip", id, tip.value_or("none"),
                       [&](FakeTray& tray) { tray.tooltip = tip; });
  }
  std::expected<std::optional<IconRect>, Error> tray_rect(std::string_view id) override {
    if (auto failed = record("tray_rect", std::string(id))) return std::unexpected(*failed);
    std::lock_guard lock(mutex_);
    const auto found = trays_.find(id);
    if (found == trays_.end()) return std::unexpected(make_error("no such icon"));
    return found->second.rect;
  }

  void record_emit(std::string_view target, std::string_view event,
                   const std::string& payload) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({std::string(target), std::string(event), payload});
  }

  std::expected<void, Error> deliver_event(std::string_view label, std::string_view event,
                                           const std::vector<std::uint64_t>& ids,
                                           const std::string& payload) override {
    // Logs label and event name only. The payload and listener ids are kept in `delivered_`.
    if (auto failed = record("deliver_event", std::string(label) + " " + std::string(event))) {
      return std::unexpected(*failed);
    }
    std::lock_guard lock(mutex_);
    delivered_.push_back({std::string(label), std::string(event), ids, payload});
    return {};
  }

  std::expected<void, Error> open_url(std::string_view url) override {
    if (auto failed = record("open_url", std::string(url))) return std::unexpected(*failed);
    std::lock_guard lock(mutex_);
    opened_.emplace_back(url);
    return {};
  }

  // Neither logged nor failing; `set_config_home` controls the answer, and an empty optional can
  // be set.
  std::optional<std::filesystem::path> config_home() override {
    std::lock_guard lock(mutex_);
    return config_home_;
  }

  std::vector<std::string> preferred_languages() override {
    std::lock_guard lock(mutex_);
    return languages_;
  }
};

// Only the backend exists at first; `core_` stays empty until `start`.
FakeShell::FakeShell() : backend_(std::make_shared<Impl>()) {}
// An application built on the fake lives until the test program ends, as the real one lives
// until the process ends: its managed state may hold handles of itself (a cycle) and its
// threads may still use that state after the test is over.
FakeShell::~FakeShell() {
  // A shell that never started has nothing to keep. The vector is allocated and never freed, so
  // retired cores are not destroyed even at static destruction. The mutex serialises FakeShells
  // destroyed on different threads.
  if (!core_) return;
  static std::mutex mutex;
  static auto* retired = new std::vector<std::shared_ptr<detail::Core>>();
  std::lock_guard lock(mutex);
  retired->push_back(std::move(core_));
}

Builder FakeShell::builder() { return Builder(backend_); }

void FakeShell::start(App app, RunEventHandler on_run_event) {
  core_ = app.core();
  // The handler is installed before `start`, so it receives the run events that `start` triggers.
  core_->set_run_event_handler(std::move(on_run_event));
  core_->start();
  // A fatal error during setup is rethrown here, as `App::run` would.
  core_->rethrow_fatal();
}

std::size_t FakeShell::run_main_queue() {
  std::size_t before = 0;
  {
    std::lock_guard lock(backend_->mutex_);
    // The test drains the queue directly, so a pending wake from posting those jobs is dropped
    // here.
    backend_->wake_pending_ = false;
  }
  // Counted before draining, so jobs queued by the drained jobs are not included in the result.
  before = core_->queued_jobs();
  core_->drain_main_queue();
  core_->rethrow_fatal();
  return before;
}

// Safe before `start`: with no core, it answers false.
bool FakeShell::exit_requested() const { return core_ && core_->exit_was_requested(); }

int FakeShell::finish() { return core_->finish(); }

AppHandle FakeShell::handle() const { return core_->handle(); }

void FakeShell::fail(std::string operation, std::string message, int times) {
  backend_->fail(std::move(operation), std::move(message), times);
}

void FakeShell::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary) {
  std::lock_guard lock(backend_->mutex_);
  backend_->monitors_ = std::move(monitors);
  backend_->primary_ = primary;
}

void FakeShell::set_window_scale_factor(std::string_view label, double scale) {
  std::lock_guard lock(backend_->mutex_);
  const auto found = backend_->windows_.find(label);
  if (found != backend_->windows_.end()) found->second.scale_factor = scale;
}

void FakeShell::set_compositing(bool compositing) {
  std::lock_guard lock(backend_->mutex_);
  backend_->compositing_ = compositing;
}

void FakeShell::set_native_window(void* window) {
  std::lock_guard lock(backend_->mutex_);
  backend_->native_window_ = window;
}

void FakeShell::set_tray_rect(std::string_view id, std::optional<IconRect> rect) {
  std::lock_guard lock(backend_->mutex_);
  const auto found = backend_->trays_.find(id);
  if (found != backend_->trays_.end()) found->second.rect = rect;
}

void FakeShell::set_config_home(std::optional<std::filesystem::path> home) {
  std::lock_guard lock(backend_->mutex_);
  backend_->config_home_ = std::move(home);
}

void FakeShell::set_preferred_languages(std::vector<std::string> languages) {
  std::lock_guard lock(backend_->mutex_);
  backend_->languages_ = std::move(languages);
}

WindowEvent FakeShell::fire_window_event(std::string_view label, WindowEvent event) {
  // The handler may mark the close as prevented on `event`, which is returned afterwards.
  core_->window_event(label, event);
  if (event.kind() == WindowEventKind::kCloseRequested && !event.close_prevented()) {
    {
      std::lock_guard lock(backend_->mutex_);
      // The window is erased before kDestroyed is fired, so handlers of that event already see
      // `has_window` false.
      backend_->windows_.erase(std::string(label));
    }
    WindowEvent destroyed(WindowEventKind::kDestroyed);
    core_->window_event(label, destroyed);
  }
  core_->rethrow_fatal();
  return event;
}

void FakeShell::click_icon(std::string_view id, IconRect rect, MouseButton button,
                           MouseButtonState state) {
  TrayIconEvent event;
  event.kind = TrayIconEventKind::kClick;
  event.id = std::string(id);
  if (const auto* physical = std::get_if<PhysicalRect>(&rect)) {
    // The pointer is the rectangle's centre: {2400, 0, 44, 48} gives (2422, 24).
    event.x = physical->x + physical->width / 2.0;
    event.y = physical->y + physical->height / 2.0;
  } else {
    const auto& logical = std::get<LogicalRect>(rect);
    event.x = logical.x + logical.width / 2.0;
    event.y = logical.y + logical.height / 2.0;
  }
  event.rect = rect;
  event.button = button;
  event.button_state = state;
  // Logged before firing, so the click line precedes any backend calls made by the handlers.
  backend_->record("click_icon", std::string(id) + " " + rect_text(rect));
  fire_tray_event(event);
}

void FakeShell::fire_tray_event(const TrayIconEvent& event) {
  bool menu_instead = false;
  {
    std::lock_guard lock(backend_->mutex_);
    const auto found = backend_->trays_.find(event.id);
    // An event for an icon that was never built, or was removed by shutdown, is dropped silently.
    if (found == backend_->trays_.end()) return;
    // Only a left click on an icon that has a menu and opens it on left click is withheld. Other
    // buttons and event kinds are always delivered.
    menu_instead = event.kind == TrayIconEventKind::kClick && event.button == MouseButton::kLeft &&
                   found->second.menu_on_left_click && found->second.menu.has_value();
  }
  // An icon whose menu opens on a primary click reports no such click.
  if (!menu_instead) core_->tray_event(event);
  core_->rethrow_fatal();
}

void FakeShell::activate_menu_item(std::string_view id) {
  // Goes to the core whether or not an item with that id was ever created.
  core_->menu_event(std::string(id));
  core_->rethrow_fatal();
}

namespace {

std::shared_ptr<PageReply> answer_record(Reply* reply_out, std::mutex& mutex,
                                         std::condition_variable& changed) {
  auto record = std::make_shared<PageReply>();
  *reply_out = detail::make_reply(
      [record, &mutex, &changed](std::expected<std::string, std::string> answer) {
        std::lock_guard lock(mutex);
        record->answered = true;
        record->ok = answer.has_value();
        record->text = answer ? *answer : answer.error();
        changed.notify_all();
      });
  return record;
}

}  // namespace

std::shared_ptr<PageReply> FakeShell::invoke(std::string_view label, std::string_view command,
                                             nlohmann::json args, bool from_asset_page) {
  // A placeholder, overwritten by `answer_record` before use.
  Reply reply = detail::make_reply([](auto) {});
  auto record = answer_record(&reply, backend_->mutex_, backend_->wake_);
  // Only the label and command are logged, not the arguments.
  backend_->record("invoke", std::string(label) + " " + std::string(command));
  core_->invoke(Invoke{std::string(command), std::string(label), std::move(args)}, from_asset_page,
                std::move(reply));
  core_->rethrow_fatal();
  return record;
}

std::shared_ptr<PageReply> FakeShell::invoke_raw(std::string_view label, std::string_view command,
                                                 std::vector<std::uint8_t> bytes) {
  Reply reply = detail::make_reply([](auto) {});
  auto record = answer_record(&reply, backend_->mutex_, backend_->wake_);
  backend_->record("invoke", std::string(label) + " " + std::string(command));
  // A raw-bytes call always counts as coming from the asset page.
  core_->invoke(Invoke{std::string(command), std::string(label), std::move(bytes)}, true,
                std::move(reply));
  core_->rethrow_fatal();
  return record;
}

PageReply FakeShell::wait_reply(const std::shared_ptr<PageReply>& reply, int timeout_ms) {
  std::unique_lock lock(backend_->mutex_);
  // The copy is taken under the lock. After a timeout it still comes back with `answered` false.
  backend_->wake_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return reply->answered; });
  return *reply;
}

std::vector<std::string> FakeShell::calls() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->calls_;
}

void FakeShell::clear_calls() {
  std::lock_guard lock(backend_->mutex_);
  backend_->calls_.clear();
}

std::optional<FakeWindow> FakeShell::window(std::string_view label) const {
  std::lock_guard lock(backend_->mutex_);
  const auto found = backend_->windows_.find(label);
  if (found == backend_->windows_.end()) return std::nullopt;
  return found->second;
}

std::optional<FakeTray> FakeShell::tray(std::string_view id) const {
  std::lock_guard lock(backend_->mutex_);
  const auto found = backend_->trays_.find(id);
  if (found == backend_->trays_.end()) return std::nullopt;
  return found->second;
}

std::optional<FakeMenuItem> FakeShell::menu_item(std::uint64_t handle) const {
  std::lock_guard lock(backend_->mutex_);
  const auto found = backend_->items_.find(handle);
  if (found == backend_->items_.end()) return std::nullopt;
  return found->second;
}

std::vector<FakeMenuItem> FakeShell::menu_entries(std::uint64_t menu) const {
  std::lock_guard lock(backend_->mutex_);
  std::vector<FakeMenuItem> entries;
  const auto found = backend_->menus_.find(menu);
  if (found == backend_->menus_.end()) return entries;
  // `create_menu` stores only handles present in `items_`, and no code here erases items, so `at`
  // finds each one.
  for (const auto handle : found->second) entries.push_back(backend_->items_.at(handle));
  return entries;
}

std::vector<SentEvent> FakeShell::sent_events() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->sent_;
}

void FakeShell::clear_sent_events() {
  std::lock_guard lock(backend_->mutex_);
  backend_->sent_.clear();
}

std::vector<DeliveredEvent> FakeShell::delivered_events() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->delivered_;
}

std::vector<std::string> FakeShell::opened_urls() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->opened_;
}

std::optional<ActivationPolicy> FakeShell::activation_policy() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->policy_;
}

}  // namespace vornix_shell::fake
