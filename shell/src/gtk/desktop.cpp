// What the desktop tells and does for the application: opening a URI with its default handler,
// the user's configuration folder and languages.

#include <cstdlib>

#include "gtk_backend.hpp"

namespace vornix_shell::gtk {

std::expected<void, Error> GtkBackend::open_url(std::string_view url) {
  GError* error = nullptr;
  const std::string text(url);
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    return std::unexpected(make_error(take_message(error)));
  }
  return {};
}

std::optional<std::filesystem::path> GtkBackend::config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::filesystem::path(home) / ".config";
  return std::nullopt;
}

std::vector<std::string> GtkBackend::preferred_languages() {
  std::vector<std::string> languages;
  for (const gchar* const* name = g_get_language_names(); *name != nullptr; ++name) {
    const std::string_view text(*name);
    if (text == "C" || text == "POSIX" || text.starts_with("C.")) continue;
    languages.emplace_back(text);
  }
  return languages;
}

}  // namespace vornix_shell::gtk
