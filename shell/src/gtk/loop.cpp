// The gtk backend's life: GTK and the web context at initialisation, the GLib main loop with the
// core's start inside it, the wake-up that drains the core's main-thread queue, and the exit.

#include <cstdio>
#include <cstdlib>

#include "gtk_backend.hpp"

namespace vornix_shell {

namespace gtk {

GtkBackend::~GtkBackend() = default;

std::expected<void, Error> GtkBackend::initialize(detail::Core& core) {
  core_ = &core;
  // A Wayland client cannot place its own windows; the popover must go under the icon, so
  // X11 (XWayland on Wayland sessions) comes first.
  gdk_set_allowed_backends("x11,*");
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(make_error("cannot open the display"));
  }
  const Context& context = core.context();
  // GLib takes the application name once per process.
  static const bool named = [&] {
    if (!context.product_name.empty()) g_set_application_name(context.product_name.c_str());
    return true;
  }();
  (void)named;

  GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new_ephemeral());
  resources_->web_context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  if (std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS") == nullptr) {
    webkit_web_context_set_sandbox_enabled(resources_->web_context.get(), TRUE);
  }
  register_asset_scheme();
  if (GdkScreen* screen = gdk_screen_get_default()) {
    resources_->compositing_changed =
        SignalConnection(screen, "composited-changed", G_CALLBACK(+[](GdkScreen*, gpointer data) {
                           static_cast<GtkBackend*>(data)->on_compositing_changed();
                         }),
                         this);
  }

  GError* error = nullptr;
  resources_->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!resources_->bus) {
    std::fprintf(stderr, "vornix: no session bus (%s); the status-bar icon is not shown\n",
                 take_message(error).c_str());
  }
  return {};
}

void GtkBackend::run_loop() {
  loop_.reset(g_main_loop_new(nullptr, FALSE));
  std::weak_ptr<GtkBackend> weak = weak_from_this();
  post_idle(
      [weak] {
        auto self = weak.lock();
        if (!self || self->released_) return;
        self->started_ = true;
        self->core_->start();
        if (self->quit_requested_.load()) g_main_loop_quit(self->loop_.get());
      },
      G_PRIORITY_HIGH);
  g_main_loop_run(loop_.get());
  loop_.reset();
}

void GtkBackend::quit_loop() {
  quit_requested_.store(true);
  std::weak_ptr<GtkBackend> weak = weak_from_this();
  post_idle(
      [weak] {
        auto self = weak.lock();
        // Before the start-up hook ran, the start itself ends the loop.
        if (self && self->loop_ && self->started_) g_main_loop_quit(self->loop_.get());
      },
      G_PRIORITY_HIGH);
}

void GtkBackend::wake_main() {
  if (wake_pending_.exchange(true)) return;
  std::weak_ptr<GtkBackend> weak = weak_from_this();
  post_idle([weak] {
    auto self = weak.lock();
    if (!self || self->released_) return;
    self->wake_pending_.store(false);
    self->core_->drain_main_queue();
  });
}

void GtkBackend::shutdown() {
  if (released_) return;
  released_ = true;
  for (const auto& [label, entry] : resources_->windows) core_->forget_listeners(label);
  // Everything goes in member order; late calls find nothing.
  resources_ = std::make_unique<Resources>();
}

std::expected<void, Error> GtkBackend::set_activation_policy(ActivationPolicy policy) {
  // Accessory: no task-bar or pager entry, the nearest Linux has to "no Dock icon".
  policy_ = policy;
  for (auto& [label, entry] : resources_->windows) apply_policy(*entry);
  return {};
}

}  // namespace gtk

std::shared_ptr<Backend> make_gtk_backend() { return std::make_shared<gtk::GtkBackend>(); }

}  // namespace vornix_shell
