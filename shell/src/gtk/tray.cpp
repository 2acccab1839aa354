// The status-bar icon: a StatusNotifierItem (status_notifier.cpp) per icon, with its menu, image
// and tooltip, and the host's clicks turned into icon events.

#include "gtk_backend.hpp"

namespace vornix_shell::gtk {

// The menu is looked up before anything is built, so an unknown handle fails without creating an
// item.
std::expected<void, Error> GtkBackend::build_tray(const TrayIconAttributes& attributes) {
  DbusmenuMenuitem* root = nullptr;
  if (attributes.menu) {
    const auto found = resources_->menus.find(attributes.menu->handle());
    if (found == resources_->menus.end()) return std::unexpected(make_error("unknown menu"));
    root = found->second.get();
  }
  const Context& context = core_->context();
  // Example: identifier a.b and icon id main give a.b.main as the item's Id; with no identifier,
  // Id is just main.
  const std::string id = context.identifier.empty() ? attributes.id
                                                    : context.identifier + "." + attributes.id;
  // A copy captured by value, so the click lambdas do not depend on attributes outliving this
  // call.
  std::string tray_id = attributes.id;
  StatusNotifierItem::Callbacks callbacks;
  // Host activation is reported as a left click, SecondaryActivate as a middle click and
  // ContextMenu as a right click.
  callbacks.activate = [this, tray_id](int x, int y) { click(tray_id, x, y, MouseButton::kLeft); };
  callbacks.secondary_activate = [this, tray_id](int x, int y) {
    click(tray_id, x, y, MouseButton::kMiddle);
  };
  callbacks.context_menu = [this, tray_id](int x, int y) {
    click(tray_id, x, y, MouseButton::kRight);
  };
  auto state = std::make_unique<TrayState>();
  // The title is the product name when one is set, otherwise the icon id. The item claims to be
  // only a menu only when that was asked for and a menu root exists.
  state->item = std::make_unique<StatusNotifierItem>(
      resources_->bus.get(), id,
      context.product_name.empty() ? attributes.id : context.product_name,
      attributes.menu_on_left_click && root != nullptr, root, std::move(callbacks));
  // The original image and flag are kept here because the item stores its icon already whitened;
  // the setters below reapply the icon from these values.
  state->icon = attributes.icon;
  state->icon_as_template = attributes.icon_as_template;
  state->item->set_icon(state->icon, state->icon_as_template);
  state->item->set_tooltip(attributes.tooltip);
  // Assigning replaces any earlier item with the same id, and that item's destructor removes it
  // from the bus.
  resources_->trays[attributes.id] = std::move(state);
  return {};
}

bool GtkBackend::has_tray(std::string_view id) { return find_tray(id) != nullptr; }

std::expected<void, Error> GtkBackend::set_tray_icon(std::string_view id,
                                                     const std::optional<Image>& icon) {
  TrayState* tray = find_tray(id);
  if (tray == nullptr) return std::unexpected(make_error("no such icon"));
  tray->icon = icon;
  tray->item->set_icon(tray->icon, tray->icon_as_template);
  return {};
}

std::expected<void, Error> GtkBackend::set_tray_template(std::string_view id, bool is_template) {
  TrayState* tray = find_tray(id);
  if (tray == nullptr) return std::unexpected(make_error("no such icon"));
  // An unchanged flag returns early and sends no needless NewIcon signal.
  if (tray->icon_as_template == is_template) return {};
  tray->icon_as_template = is_template;
  tray->item->set_icon(tray->icon, tray->icon_as_template);
  return {};
}

std::expected<void, Error> GtkBackend::set_tray_tooltip(std::string_view id,
                                                        const std::optional<std::string>& tip) {
  TrayState* tray = find_tray(id);
  if (tray == nullptr) return std::unexpected(make_error("no such icon"));
  tray->item->set_tooltip(tip);
  return {};
}

// The status-notifier protocol never says where the icon is.
std::expected<std::optional<IconRect>, Error> GtkBackend::tray_rect(std::string_view id) {
  if (find_tray(id) == nullptr) return std::unexpected(make_error("no such icon"));
  // An empty optional rather than an error: the icon exists, but its position is unknown.
  return std::optional<IconRect>{};
}

TrayState* GtkBackend::find_tray(std::string_view id) {
  const auto found = resources_->trays.find(id);
  return found == resources_->trays.end() ? nullptr : found->second.get();
}

void GtkBackend::click(const std::string& tray_id, int x, int y, MouseButton button) {
  // Clicks that arrive after the backend is released are dropped.
  if (released_) return;
  TrayIconEvent event;
  event.kind = TrayIconEventKind::kClick;
  event.id = tray_id;
  event.x = x;
  event.y = y;
  // No icon rectangle on this protocol: a zero-size one at the click point, in the host's
  // screen coordinates, which are physical pixels on X11.
  event.rect = PhysicalRect{x, y, 0, 0};
  event.button = button;
  // Each click reports only the release; no press event is ever sent.
  event.button_state = MouseButtonState::kUp;
  core_->tray_event(event);
}

}  // namespace vornix_shell::gtk
