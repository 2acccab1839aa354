// Menu items, separators and menus as dbusmenu items, exported with the status-bar icon.

#include "gtk_backend.hpp"

namespace vornix_shell::gtk {

// Builds a visible dbusmenu item with the given label and enabled state and records it under
// `handle`; a handle already in use is replaced, destroying the earlier state along with its
// signal connection.
std::expected<void, Error> GtkBackend::create_menu_item(std::uint64_t handle, const std::string& id,
                                                        const std::string& text, bool enabled) {
  GObjectPtr<DbusmenuMenuitem> item(dbusmenu_menuitem_new());
  if (!item) return std::unexpected(make_error("cannot create a menu item"));
  dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL, text.c_str());
  dbusmenu_menuitem_property_set_bool(item.get(), DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
  dbusmenu_menuitem_property_set_bool(item.get(), DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
  auto state = std::make_unique<MenuEntryState>();
  state->backend = this;
  state->id = id;
  state->item = std::move(item);
  // The handler gets the state's address as its data, so the state must outlive the connection;
  // both sit in the same heap-allocated MenuEntryState, whose address stays put when the map moves
  // its unique_ptr.
  state->activated = SignalConnection(
      state->item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
      G_CALLBACK(+[](DbusmenuMenuitem*, guint, gpointer data) {
        auto* state = static_cast<MenuEntryState*>(data);
        state->backend->on_menu_activated(state->id);
      }),
      state.get());
  resources_->menu_entries[handle] = std::move(state);
  return {};
}

std::expected<void, Error> GtkBackend::set_menu_item_text(std::uint64_t handle,
                                                          const std::string& text) {
  const auto& entries = resources_->menu_entries;
  const auto found = entries.find(handle);
  // Separators share the entry table but carry no label, so they are refused here as if absent.
  if (found == entries.end() || found->second->separator) {
    return std::unexpected(make_error("no such menu item"));
  }
  dbusmenu_menuitem_property_set(found->second->item.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                 text.c_str());
  return {};
}

std::expected<std::string, Error> GtkBackend::menu_item_text(std::uint64_t handle) {
  const auto& entries = resources_->menu_entries;
  const auto found = entries.find(handle);
  if (found == entries.end() || found->second->separator) {
    return std::unexpected(make_error("no such menu item"));
  }
  const char* text =
      dbusmenu_menuitem_property_get(found->second->item.get(), DBUSMENU_MENUITEM_PROP_LABEL);
  // An item whose label property is unset reads as an empty string rather than an error.
  return std::string(text != nullptr ? text : "");
}

// A separator gets no id and no activation handler, so it never reaches `on_menu_activated`.
std::expected<void, Error> GtkBackend::create_separator(std::uint64_t handle) {
  GObjectPtr<DbusmenuMenuitem> item(dbusmenu_menuitem_new());
  if (!item) return std::unexpected(make_error("cannot create a separator"));
  dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_TYPE, "separator");
  auto state = std::make_unique<MenuEntryState>();
  state->backend = this;
  state->item = std::move(item);
  state->separator = true;
  resources_->menu_entries[handle] = std::move(state);
  return {};
}

std::expected<void, Error> GtkBackend::create_menu(std::uint64_t handle,
                                                   const std::vector<MenuEntryRef>& entries) {
  auto& states = resources_->menu_entries;
  // Every entry is checked before any is appended, so a refused call leaves no item attached to a
  // half-built root.
  for (const auto& entry : entries) {
    const auto found = states.find(entry.handle);
    if (found == states.end()) return std::unexpected(make_error("unknown menu entry"));
    if (found->second->in_menu) {
      return std::unexpected(make_error("a menu entry belongs to one menu only"));
    }
  }
  GObjectPtr<DbusmenuMenuitem> root(dbusmenu_menuitem_new());
  for (const auto& entry : entries) {
    // `at` finds every handle here, since the first loop already confirmed each one exists.
    MenuEntryState& state = *states.at(entry.handle);
    dbusmenu_menuitem_child_append(root.get(), state.item.get());
    state.in_menu = true;
  }
  resources_->menus[handle] = std::move(root);
  return {};
}

void GtkBackend::on_menu_activated(const std::string& id) {
  // After `shutdown` the core is not called; an activation arriving late is dropped.
  if (released_) return;
  core_->menu_event(id);
}

}  // namespace vornix_shell::gtk
