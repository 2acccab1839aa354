/*
 * Builds the tray icon and its menu, dispatches menu clicks, and redraws the icon, tooltip and
 * toggle label from the engine's running flag. build_tray creates the items, then the menu, and
 * stores the toggle item in app state as ToggleItem so refresh_tray can relabel it later. The icon
 * is registered under popover::kTrayId, the id refresh_tray looks it up by. Any failing step ends
 * build_tray with that step's error, and nothing after it runs.
 */
#include "vornix/tray/tray.hpp"

#include <string>

#include "vornix/app_context/images.hpp"
#include "vornix/commands/commands.hpp"
#include "vornix/engine/engine.hpp"
#include "vornix/i18n/catalogs.hpp"
#include "vornix/popover/popover.hpp"

namespace vornix::tray {
namespace {

using vornix_shell::AppHandle;
using vornix_shell::Error;

// Translates through the i18n catalogs and copies into an owned string for the shell calls.
std::string text(const AppHandle& app, std::string_view key) {
  return std::string(i18n::translate(app, key));
}

}  // namespace

// Returns nullopt on a failed decode so callers can skip the icon change instead of failing; the
// pixel buffer is moved into the Image, not copied.
std::optional<vornix_shell::Image> decode_icon(std::span<const std::uint8_t> png) {
  auto decoded = app_context::decode_png(png);
  if (!decoded) return std::nullopt;
  return vornix_shell::Image{std::move(decoded->rgba), decoded->width, decoded->height};
}

std::expected<void, Error> build_tray(const AppHandle& app) {
  auto toggle = app.create_menu_item("toggle", text(app, "tray.turnOn"));
  if (!toggle) return std::unexpected(toggle.error());
  auto about = app.create_menu_item("about", text(app, "tray.about"));
  if (!about) return std::unexpected(about.error());
  auto open = app.create_menu_item("open", text(app, "tray.open"));
  if (!open) return std::unexpected(open.error());
  auto separator = app.create_separator();
  if (!separator) return std::unexpected(separator.error());
  auto quit = app.create_menu_item("quit", text(app, "tray.quit"));
  if (!quit) return std::unexpected(quit.error());
  // The menu order differs from the creation order: about, toggle, open, separator, quit.
  auto menu = app.create_menu({*about, *toggle, *open, *separator, *quit});
  if (!menu) return std::unexpected(menu.error());

  // refresh_tray finds the toggle item only through this state; without it the label is silently
  // never updated.
  app.manage(ToggleItem{*toggle});

  // The tray starts in the off look with the turnOn label, which matches what refresh_tray(app,
  // false) would set.
  auto image = app_context::decode_png(app_context::TRAY_ICON_OFF);
  if (!image) return std::unexpected(vornix_shell::make_error(image.error()));
  vornix_shell::TrayIconAttributes attributes;
  attributes.id = std::string(popover::kTrayId);
  attributes.icon = vornix_shell::Image{std::move(image->rgba), image->width, image->height};
  attributes.icon_as_template = true;
  attributes.tooltip = text(app, "tray.tooltipOff");
  attributes.menu = *menu;
  // Left clicks do not open the menu; tray icon events go to the popover's handler, and menu
  // clicks go to handle_menu_event.
  attributes.menu_on_left_click = false;
  attributes.on_menu_event = handle_menu_event;
  attributes.on_tray_icon_event = popover::handle_tray_event;
  if (auto built = app.build_tray_icon(std::move(attributes)); !built) {
    return std::unexpected(built.error());
  }
  return {};
}

// The ids match those given in build_tray; any other id is ignored. The result of open_url is
// discarded.
void handle_menu_event(const AppHandle& app, const vornix_shell::MenuEvent& event) {
  if (event.id == "about") {
    (void)app.open_url(commands::kProductPage);
  } else if (event.id == "toggle") {
    app.state<vornix_engine::engine::Engine>().toggle();
  } else if (event.id == "open") {
    popover::show_popover(app);
  } else if (event.id == "quit") {
    app.exit(0);
  }
}

// Each update stands on its own: a missing tray icon or a failed decode leaves the other parts to
// be set, and the tooltip changes even when the icon image could not be decoded.
void refresh_tray(const AppHandle& app, bool running) {
  if (const auto icon = app.tray_by_id(popover::kTrayId)) {
    if (auto image =
            decode_icon(running ? app_context::TRAY_ICON_ON : app_context::TRAY_ICON_OFF)) {
      (void)icon->set_icon(std::move(*image));
      (void)icon->set_icon_as_template(true);
    }
    (void)icon->set_tooltip(text(app, running ? "tray.tooltipOn" : "tray.tooltipOff"));
  }
  if (const ToggleItem* toggle = app.try_state<ToggleItem>()) {
    (void)toggle->item.set_text(text(app, running ? "tray.turnOff" : "tray.turnOn"));
  }
}

}  // namespace vornix::tray
