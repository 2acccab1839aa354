// The handles of app.hpp (windows, menu items, the icon, the application handle, the app and its
// builder) and page replies: each checks what it can and forwards to the core and its backend.

#include "vornix/shell/app.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <utility>

#include "core.hpp"
#include "vornix/base/fatal.hpp"

namespace vornix_shell {

namespace detail {

// Asks the C++ ABI to demangle the type's name. On success it returns a malloc'd buffer with
// status 0, which is copied and then released with std::free. On any failure it falls back to the
// raw mangled name, so callers always get some text.
std::string demangle(const std::type_info& type) {
  int status = 0;
  char* text = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return type.name();
  std::string name(text);
  std::free(text);
  return name;
}

}  // namespace detail

// ---- Reply -------------------------------------------------------------------------------------

class Reply::State {
 public:
  using Answer = std::move_only_function<void(std::expected<std::string, std::string>)>;
  // Holds the single callback that carries a command's outcome back to the page. Every Reply copy
  // shares one State through a shared_ptr.
  explicit State(Answer answer) : answer_(std::move(answer)) {}
  // When the last Reply copy goes away without resolve or reject, the page still gets an answer
  // (this rejection) rather than waiting forever.
  ~State() {
    if (!answered_.exchange(true)) answer_(std::unexpected(std::string("the command dropped its reply")));
  }
  void answer(std::expected<std::string, std::string> value) {
    // The exchange makes only the first answer count, even across threads; later resolve or reject
    // calls, and the destructor, do nothing.
    if (answered_.exchange(true)) return;
    // The callback is moved into a local before it is invoked, so it is consumed exactly once and
    // released right after the call.
    Answer answer = std::move(answer_);
    answer(std::move(value));
  }
  bool answered() const { return answered_.load(); }

 private:
  // Set by the first answer or by the destructor; it is what keeps the callback from running
  // twice.
  std::atomic<bool> answered_{false};
  Answer answer_;
};

void Reply::resolve(std::string json_text) const {
  // Only valid JSON text is passed on as a success. For example, the bare word ok is rejected here
  // with an error, while "\"ok\"" resolves with a string value.
  if (!nlohmann::json::accept(json_text)) {
    state_->answer(std::unexpected(std::string("the reply is not JSON")));
    return;
  }
  state_->answer(std::move(json_text));
}

// Rejections carry free text, so they are passed on unchecked; the page's promise is rejected with
// this text.
void Reply::reject(std::string error) const { state_->answer(std::unexpected(std::move(error))); }

bool Reply::answered() const { return state_->answered(); }

namespace detail {

// Builds the Reply that the core hands to a command handler. Nothing answers the page until the
// handler, or the State destructor, does.
Reply make_reply(std::move_only_function<void(std::expected<std::string, std::string>)> answer) {
  return Reply(std::make_shared<Reply::State>(std::move(answer)));
}

}  // namespace detail

// ---- Handles -----------------------------------------------------------------------------------

namespace {

Error no_window(std::string_view label) {
  return make_error("no window labelled \"" + std::string(label) + "\"");
}

// Shared by every TrayIcon call when the backend has no icon with this id.
Error no_tray(std::string_view id) {
  return make_error("no status-bar icon with id \"" + std::string(id) + "\"");
}

// Returned by every handle call made after the core is gone, since handles keep only a weak_ptr to
// it.
Error ended() { return make_error("the application has ended"); }

// An icon's pixels fill its size exactly: the status-bar protocol reads width x height x 4 bytes.
std::expected<void, Error> check_icon(const std::optional<Image>& icon) {
  // An absent icon means "no icon" and always passes. The size is computed in std::size_t; a 16 x
  // 16 image, for example, needs exactly 1024 bytes.
  if (!icon) return {};
  if (icon->width == 0 || icon->height == 0 ||
      icon->rgba.size() != std::size_t{icon->width} * icon->height * 4) {
    return std::unexpected(make_error("the icon image's size does not match its pixels"));
  }
  return {};
}

// Runs `call` with the backend while the application lives and has the window (or icon) that
// `has` finds; the error of whichever is missing otherwise.
template <class Call>
auto with_backend(const std::weak_ptr<detail::Core>& weak, bool (Backend::*has)(std::string_view),
                  const std::string& name, Error (*missing)(std::string_view), Call call)
    -> decltype(call(std::declval<Backend&>())) {
  // The order of checks fixes which error wins. An ended application is reported first, then a
  // missing window or icon; only after both does the call reach the backend.
  const auto core = weak.lock();
  if (!core) return std::unexpected(ended());
  // `has` is Backend::has_window or Backend::has_tray, selected through a member pointer so that
  // windows and icons share this one path.
  if (!(core->backend().*has)(name)) return std::unexpected(missing(name));
  return call(core->backend());
}

}  // namespace

// A Window keeps only its label, so each call looks the window up again; a window closed since the
// handle was made yields no_window.
std::expected<void, Error> Window::show() const {
  return with_backend(core_, &Backend::has_window, label_, no_window,
                      [&](Backend& backend) { return backend.show_window(label_); });
}

std::expected<void, Error> Window::hide() const {
  return with_backend(core_, &Backend::has_window, label_, no_window,
                      [&](Backend& backend) { return backend.hide_window(label_); });
}

std::expected<void, Error> Window::set_focus() const {
  return with_backend(core_, &Backend::has_window, label_, no_window,
                      [&](Backend& backend) { return backend.focus_window(label_); });
}

std::expected<void, Error> Window::set_position(PhysicalPosition position) const {
  return with_backend(core_, &Backend::has_window, label_, no_window, [&](Backend& backend) {
    return backend.set_window_position(label_, position);
  });
}

std::expected<bool, Error> Window::is_visible() const {
  return with_backend(core_, &Backend::has_window, label_, no_window,
                      [&](Backend& backend) { return backend.window_visible(label_); });
}

std::expected<double, Error> Window::scale_factor() const {
  return with_backend(core_, &Backend::has_window, label_, no_window,
                      [&](Backend& backend) { return backend.window_scale_factor(label_); });
}

std::expected<void, Error> Window::set_input_region(std::optional<LogicalRect> region) const {
  return with_backend(core_, &Backend::has_window, label_, no_window, [&](Backend& backend) {
    return backend.set_window_input_region(label_, region);
  });
}

std::expected<void, Error> Window::set_inner_size(LogicalSize size) const {
  return with_backend(core_, &Backend::has_window, label_, no_window, [&](Backend& backend) {
    return backend.set_window_inner_size(label_, size);
  });
}

std::expected<void*, Error> Window::native_window() const {
  return with_backend(core_, &Backend::has_window, label_, no_window,
                      [&](Backend& backend) { return backend.native_window(label_); });
}

// Menu items are not looked up first; only the core's lifetime is checked, and an unknown handle
// is left to the backend to report.
std::expected<void, Error> MenuItem::set_text(std::string text) const {
  const auto core = core_.lock();
  if (!core) return std::unexpected(ended());
  return core->backend().set_menu_item_text(handle_, text);
}

std::expected<std::string, Error> MenuItem::text() const {
  const auto core = core_.lock();
  if (!core) return std::unexpected(ended());
  return core->backend().menu_item_text(handle_);
}

std::expected<void, Error> TrayIcon::set_icon(std::optional<Image> icon) const {
  return with_backend(core_, &Backend::has_tray, id_, no_tray,
                      [&](Backend& backend) -> std::expected<void, Error> {
                        // The image is checked only after the icon is found to exist, so a missing
                        // id is reported ahead of a malformed image.
                        if (auto checked = check_icon(icon); !checked) return checked;
                        return backend.set_tray_icon(id_, icon);
                      });
}

std::expected<void, Error> TrayIcon::set_icon_as_template(bool is_template) const {
  return with_backend(core_, &Backend::has_tray, id_, no_tray,
                      [&](Backend& backend) { return backend.set_tray_template(id_, is_template); });
}

std::expected<void, Error> TrayIcon::set_tooltip(std::optional<std::string> tooltip) const {
  return with_backend(core_, &Backend::has_tray, id_, no_tray,
                      [&](Backend& backend) { return backend.set_tray_tooltip(id_, tooltip); });
}

std::expected<std::optional<IconRect>, Error> TrayIcon::rect() const {
  return with_backend(core_, &Backend::has_tray, id_, no_tray,
                      [&](Backend& backend) { return backend.tray_rect(id_); });
}

// ---- AppHandle ---------------------------------------------------------------------------------

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  return core_->manage(type, std::move(value));
}

void* AppHandle::find_erased(std::type_index type) const { return core_->find(type); }

// Terminates through vornix_base::fatal rather than returning null when no value of this type was
// ever managed.
void* AppHandle::find_erased_or_fatal(std::type_index type, const std::string& name) const {
  void* value = core_->find(type);
  if (value == nullptr) vornix_base::fatal("state() called before manage() for " + name);
  return value;
}

std::expected<void, Error> AppHandle::run_on_main_thread(Job job) const {
  return core_->post_main(std::move(job));
}

std::expected<void, Error> AppHandle::spawn(Job task) const { return core_->spawn(std::move(task)); }

void AppHandle::exit(int code) const { core_->exit(code); }

std::expected<void, Error> AppHandle::set_activation_policy(ActivationPolicy policy) const {
  return core_->backend().set_activation_policy(policy);
}

// Empty and duplicate labels are refused here, before the backend is asked. The label then becomes
// the handle's whole identity.
std::expected<Window, Error> AppHandle::create_window(const WindowAttributes& attributes) const {
  if (attributes.label.empty()) return std::unexpected(make_error("a window needs a label"));
  if (core_->backend().has_window(attributes.label)) {
    return std::unexpected(
        make_error("a window labelled \"" + attributes.label + "\" already exists"));
  }
  if (auto made = core_->backend().create_window(attributes); !made) {
    return std::unexpected(made.error());
  }
  return Window(core_, attributes.label);
}

// Returns a handle only for a window the backend knows now; it can still go stale later.
std::optional<Window> AppHandle::get_window(std::string_view label) const {
  if (!core_->backend().has_window(label)) return std::nullopt;
  return Window(core_, std::string(label));
}

bool AppHandle::compositing() const { return core_->backend().compositing(); }

std::expected<std::vector<Monitor>, Error> AppHandle::available_monitors() const {
  return core_->backend().monitors();
}

std::expected<std::optional<Monitor>, Error> AppHandle::primary_monitor() const {
  return core_->backend().primary_monitor();
}

std::expected<MenuItem, Error> AppHandle::create_menu_item(std::string id, std::string text,
                                                           bool enabled) const {
  // The handle is taken from the core's counter before the backend is asked, so a failed creation
  // still uses up a handle.
  const std::uint64_t handle = core_->next_handle();
  if (auto made = core_->backend().create_menu_item(handle, id, text, enabled); !made) {
    return std::unexpected(made.error());
  }
  return MenuItem(core_, handle, std::move(id));
}

std::expected<Separator, Error> AppHandle::create_separator() const {
  const std::uint64_t handle = core_->next_handle();
  if (auto made = core_->backend().create_separator(handle); !made) {
    return std::unexpected(made.error());
  }
  return Separator{handle};
}

// Each entry is reduced to its backend handle plus a separator flag. Separator handles come from
// create_separator and item handles from create_menu_item.
std::expected<Menu, Error> AppHandle::create_menu(const std::vector<MenuEntry>& entries) const {
  std::vector<MenuEntryRef> refs;
  refs.reserve(entries.size());
  for (const MenuEntry& entry : entries) {
    if (const auto* item = std::get_if<MenuItem>(&entry)) {
      refs.push_back({item->handle_, false});
    } else {
      refs.push_back({std::get<Separator>(entry).handle, true});
    }
  }
  // The menu's own handle is drawn only after every entry has been converted.
  const std::uint64_t handle = core_->next_handle();
  if (auto made = core_->backend().create_menu(handle, refs); !made) {
    return std::unexpected(made.error());
  }
  return Menu(handle);
}

std::expected<TrayIcon, Error> AppHandle::build_tray_icon(TrayIconAttributes attributes) const {
  if (attributes.id.empty()) return std::unexpected(make_error("a status-bar icon needs an id"));
  if (core_->backend().has_tray(attributes.id)) {
    return std::unexpected(
        make_error("a status-bar icon with id \"" + attributes.id + "\" already exists"));
  }
  if (auto checked = check_icon(attributes.icon); !checked) return std::unexpected(checked.error());
  // The id is copied because `attributes` is moved into the core on the next line, and the handle
  // still needs the id afterwards.
  std::string id = attributes.id;
  if (auto made = core_->add_tray(std::move(attributes)); !made) {
    return std::unexpected(made.error());
  }
  return TrayIcon(core_, std::move(id));
}

std::optional<TrayIcon> AppHandle::tray_by_id(std::string_view id) const {
  if (!core_->backend().has_tray(id)) return std::nullopt;
  return TrayIcon(core_, std::string(id));
}

std::expected<void, Error> AppHandle::emit_to(std::string_view target, std::string_view event,
                                              std::string payload_json) const {
  return core_->emit_to(target, event, std::move(payload_json));
}

std::expected<void, Error> AppHandle::emit(std::string_view event,
                                           std::string payload_json) const {
  return core_->emit(event, std::move(payload_json));
}

std::expected<void, Error> AppHandle::open_url(std::string_view url) const {
  // Fails unless the core reports the opener as registered. Builder::plugin_opener sets the flag
  // that build passes to the core.
  if (!core_->opener_registered()) {
    return std::unexpected(make_error("the URL opener plugin is not registered"));
  }
  return core_->backend().open_url(url);
}

// Joins the backend's configuration base with the identifier. For example, a base of ~/.config and
// an identifier of a.b.c give ~/.config/a.b.c.
std::expected<std::filesystem::path, Error> AppHandle::app_config_dir() const {
  const std::string& identifier = core_->context().identifier;
  if (identifier.empty()) return std::unexpected(make_error("the application has no identifier"));
  const auto home = core_->backend().config_home();
  if (!home) return std::unexpected(make_error("no home directory"));
  return *home / identifier;
}

std::vector<std::string> AppHandle::preferred_languages() const {
  return core_->backend().preferred_languages();
}

const Context& AppHandle::context() const { return core_->context(); }

// ---- App and Builder ---------------------------------------------------------------------------

App::~App() = default;

// Callable only on an rvalue App. The core is moved into a local, so the App no longer holds it
// and the local keeps the core alive until the loop returns.
int App::run(RunEventHandler on_run_event) && {
  std::shared_ptr<detail::Core> core = std::move(core_);
  return core->run(std::move(on_run_event));
}

// With no backend given, the builder uses the gtk backend.
Builder::Builder() : backend_(make_gtk_backend()) {}
Builder::Builder(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::plugin_opener() {
  opener_ = true;
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  on_window_event_ = std::move(handler);
  return *this;
}

Builder& Builder::on_command(CommandHandler handler) {
  on_command_ = std::move(handler);
  return *this;
}

std::expected<App, Error> Builder::build(Context context) && {
  // Catches a builder whose backend has already been moved out, for example by an earlier build.
  if (!backend_) return std::unexpected(make_error("the builder has no backend"));
  // Assets are prepared once, before the core exists, so that any look-up the core makes finds
  // them ready.
  if (context.assets) context.assets->prepare();
  auto core = std::make_shared<detail::Core>(std::move(backend_), std::move(context), opener_,
                                             std::move(setup_), std::move(on_window_event_),
                                             std::move(on_command_));
  // Runs on the calling thread, which the Backend contract requires to be the thread that will
  // later run the loop. On failure the freshly made core is dropped and no App is returned.
  if (auto ready = core->backend().initialize(*core); !ready) return std::unexpected(ready.error());
  return App(std::move(core));
}

}  // namespace vornix_shell
