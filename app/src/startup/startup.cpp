/*
 * Starts the application. run first builds the shell context on a thread with a large stack, then
 * builds the app. The app's setup hook starts the meter thread and the audio engine, creates the
 * hidden popover window and builds the tray. register_handlers must run before the build, since it
 * installs setup, the window-event handler and the command handler. Setup also records the app
 * handle that window events need. On exit the engine is shut down.
 */
#include "vornix/startup/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "vornix/app_context/asset_table.hpp"
#include "vornix/base/fatal.hpp"
#include "vornix/base/parker.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/commands/commands.hpp"
#include "vornix/i18n/catalogs.hpp"
#include "vornix/meter/meter.hpp"
#include "vornix/popover/popover.hpp"
#include "vornix/preferred_microphone/preferred_microphone.hpp"
#include "vornix/startup/page_script.hpp"
#include "vornix/tray/tray.hpp"

namespace vornix::startup {
namespace {

using vornix_engine::engine::Engine;
using vornix_shell::AppHandle;
using vornix_shell::Error;

constexpr std::size_t kConfigurationStack = 8 * 1024 * 1024;

// Runs `body` on a thread with an 8 MiB stack and waits for it.
template <class Body>
void run_with_large_stack(Body body) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kConfigurationStack);
  pthread_t thread;
  // The body moves to the heap so the thread can own it. The thread's unique_ptr frees it after
  // the call, and this function frees it only when the thread never started.
  auto* job = new Body(std::move(body));
  const int started = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        std::unique_ptr<Body> owned(static_cast<Body*>(argument));
        (*owned)();
        return nullptr;
      },
      job);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    delete job;
    vornix_base::fatal("unable to create thread with 8MiB stack");
  }
  // Joining makes the call synchronous, so the body may capture the caller's locals by reference,
  // as run does.
  pthread_join(thread, nullptr);
}

}  // namespace

vornix_shell::WindowAttributes popover_attributes(std::string initialization_script,
                                                 const popover::CardInsets& insets) {
  vornix_shell::WindowAttributes attributes;
  attributes.label = std::string(popover::kWindowLabel);
  attributes.url = "index.html";
  attributes.title = "Vornix";
  // The card (360 x 156) and the room the page leaves around it for its shadow, if any.
  attributes.inner_size = popover::card_window_size(insets);
  attributes.resizable = false;
  attributes.minimizable = false;
  attributes.maximizable = false;
  attributes.decorations = false;
  attributes.visible = false;
  attributes.always_on_top = true;
  attributes.visible_on_all_workspaces = true;
  attributes.focused = true;
  attributes.shadow = true;
  attributes.initialization_script = std::move(initialization_script);
  return attributes;
}

std::string page_startup_script(const AppHandle& app) {
  const i18n::Catalogs& catalogs = i18n::load_catalogs(app);
  // The microphone label is translated for the page, and catalogs.text becomes the messages
  // expression that page_script inserts unquoted.
  return page_script(i18n::PLATFORM, catalogs.language, i18n::translate(app, "device.microphone"),
                     catalogs.text);
}

std::expected<void, Error> setup(AppHandle& app, const EngineEnvironmentFactory& environment) {
  (void)app.set_activation_policy(vornix_shell::ActivationPolicy::kAccessory);
  app.manage_emplace<popover::LastHidden>();

  // The meter thread and the managed Meter share one parker. The thread is detached, and nothing
  // joins it.
  auto parker = std::make_shared<vornix_base::Parker>();
  auto meter_thread =
      vornix_base::spawn_named("meter", [app, parker] { meter::meter_loop(app, parker); });
  if (!meter_thread) vornix_base::fatal("the meter thread starts");
  meter_thread->detach();
  app.manage_emplace<meter::Meter>(parker);

  // Read before the engine starts so the name can be passed to Engine::start; it is nullopt when
  // no name is stored.
  std::optional<std::string> preferred = preferred_microphone::read_preferred_microphone(app);

  auto engine_environment = environment();
  if (!engine_environment)
    return std::unexpected(vornix_shell::make_error(engine_environment.error()));
  app.manage(commands::AudioDevices{engine_environment->pipeline.system});
  app.manage(Engine::start(std::move(preferred), commands::on_engine_status(app),
                           std::move(*engine_environment)));

  const popover::CardInsets insets = popover::desktop_insets(app);
  app.manage(popover::CardFrame{.insets = insets, .card = std::nullopt, .scale = 1.0});
  auto window = app.create_window(popover_attributes(page_startup_script(app), insets));
  if (!window) return std::unexpected(window.error());
  // Insets other than kNoInsets mark a compositing desktop. Input is then limited to the card, and
  // the native look is made transparent.
  if (insets != popover::kNoInsets) popover::limit_input_to_card(*window, insets);
  apply_native_look(*window, insets != popover::kNoInsets);

  // A failed tray build ends setup with the tray's error, and the launch thread is then never
  // spawned.
  if (auto tray = tray::build_tray(app); !tray) return tray;

  auto launch_thread =
      vornix_base::spawn_named("launch", [app] { popover::reveal_at_launch(app); });
  if (!launch_thread) vornix_base::fatal("failed to spawn thread");
  launch_thread->detach();
  return {};
}

void fit_card_to_desktop(const AppHandle& app, const vornix_shell::Window& window) {
  const popover::CardInsets insets = popover::desktop_insets(app);
  apply_native_look(window, insets != popover::kNoInsets);
  popover::reframe_card(app, window, insets);
}

void on_run_event(const AppHandle& app, const vornix_shell::RunEvent& event) {
  // Only the exit event is handled here; it shuts the engine down.
  if (event.kind == vornix_shell::RunEventKind::kExit) app.state<Engine>().shut_down();
}

void register_handlers(vornix_shell::Builder& builder, EngineEnvironmentFactory environment) {
  // Window events carry no application handle; setup leaves one here before any can arrive.
  auto application = std::make_shared<std::optional<AppHandle>>();
  builder.plugin_opener()
      .setup([application, environment = std::move(environment)](AppHandle& app) {
        *application = app;
        return setup(app, environment);
      })
      .on_window_event(
          [application](const vornix_shell::Window& window, vornix_shell::WindowEvent& event) {
            if (!*application) return;
            // Compositing changes refit the card only for the popover window and never reach
            // handle_window_event, whichever window reports them.
            if (event.kind() == vornix_shell::WindowEventKind::kCompositingChanged) {
              if (window.label() == popover::kWindowLabel)
                fit_card_to_desktop(**application, window);
              return;
            }
            popover::handle_window_event(**application, window, event);
          })
      .on_command(commands::handle_command);
}

int run(vornix_shell::Builder builder, EngineEnvironmentFactory environment) {
  register_handlers(builder, std::move(environment));
  std::optional<vornix_shell::Context> context;
  bool failed = false;
  // An exception while building the context is printed and the process exits with status 101, so
  // *context is always set by the time build uses it.
  run_with_large_stack([&] {
    try {
      context = app_context::shell_context(app_context::build_context(app_context::ASSET_TABLE));
    } catch (const std::exception& error) {
      std::fprintf(stderr, "the generated application configuration failed during creation: %s\n",
                   error.what());
      failed = true;
    }
  });
  if (failed) std::exit(101);

  // The builder is consumed here; register_handlers has already added the hooks to it.
  auto app = std::move(builder).build(std::move(*context));
  if (!app) vornix_base::fatal("the app starts");
  return std::move(*app).run(on_run_event);
}

}  // namespace vornix::startup
