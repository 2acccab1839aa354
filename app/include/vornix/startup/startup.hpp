#pragma once

// Start-up and exit: the setup step that creates, in a fixed order, everything the other modules
// rely on (the managed state, the "meter" thread, the engine with the remembered microphone, the
// popover window with its page start-up script and native look, the menu and the icon, the launch
// reveal), and the run-event handler that shuts the engine down on exit.
//
// Threads: everything here runs on the main thread.

#include <expected>
#include <functional>

#include "vornix/app_context/app_context.hpp"
#include "vornix/popover/placement.hpp"
#include "vornix/engine/engine.hpp"
#include "vornix/shell/app.hpp"

namespace vornix::startup {

// What the engine runs on: the program connects to the sound server, tests bring a simulated one.
using EngineEnvironmentFactory =
    std::function<std::expected<vornix_engine::engine::EngineEnvironment, std::string>()>;

// The popover window's settings around the page start-up script, for the card inside `insets`.
vornix_shell::WindowAttributes popover_attributes(std::string initialization_script,
                                                 const popover::CardInsets& insets);

// The page start-up script for the process's catalogs.
std::string page_startup_script(const vornix_shell::AppHandle& app);

// The setup step. A failure of the window, a menu entry, the menu or the icon is returned.
std::expected<void, vornix_shell::Error> setup(vornix_shell::AppHandle& app,
                                               const EngineEnvironmentFactory& environment);

// On exit: `Engine::shut_down` (waits at most 3 seconds). Every other run event: nothing.
void on_run_event(const vornix_shell::AppHandle& app, const vornix_shell::RunEvent& event);

// The popover's look on this desktop. The window gets a visual with an alpha channel whenever the
// screen has one, so that it can turn see-through when a compositor starts later without being
// made again. Where the desktop composites (`composited`), the web view's background is clear, so
// the card's rounded corners and shadow show over the desktop; elsewhere it is the card's surface
// colour, so the window never shows the toolkit's white before the page's first paint. Skipped
// silently when the window's native object cannot be had.
void apply_native_look(const vornix_shell::Window& window, bool composited);

// Fits the popover to the desktop's compositing as it is now: its look, and its frame (the card
// in a see-through margin with a compositor, the window as the card without one), keeping the
// card where it was.
void fit_card_to_desktop(const vornix_shell::AppHandle& app, const vornix_shell::Window& window);

// Registers the URL opener, setup (with `environment`) and the window, command and page-command
// handlers on `builder`.
void register_handlers(vornix_shell::Builder& builder, EngineEnvironmentFactory environment);

// Builds and runs the program on `builder`'s backend: registers the opener, setup, the window,
// command and run-event handlers, builds the configuration on a thread with an 8 MiB stack, and
// runs the event loop. Returns the loop's exit code; exits with status 101 when the
// configuration cannot be built.
int run(vornix_shell::Builder builder, EngineEnvironmentFactory environment);

}  // namespace vornix::startup
