#include "vornix/shell/backend.hpp"

namespace vornix_shell {

namespace {

Error unavailable() { return make_error("the gtk backend is not built yet"); }

class GtkBackend final : public Backend {
 public:
  std::expected<void, Error> initialize(detail::Core&) override { return std::unexpected(unavailable()); }
  void run_loop() override {}
  void quit_loop() override {}
  void wake_main() override {}
  void shutdown() override {}
  std::expected<void, Error> set_activation_policy(ActivationPolicy) override { return {}; }
  std::expected<void, Error> create_window(const WindowAttributes&) override { return std::unexpected(unavailable()); }
  bool has_window(std::string_view) override { return false; }
  std::expected<void, Error> show_window(std::string_view) override { return std::unexpected(unavailable()); }
  std::expected<void, Error> hide_window(std::string_view) override { return std::unexpected(unavailable()); }
  std::expected<void, Error> focus_window(std::string_view) override { return std::unexpected(unavailable()); }
  std::expected<void, Error> set_window_position(std::string_view, PhysicalPosition) override { return std::unexpected(unavailable()); }
  std::expected<bool, Error> window_visible(std::string_view) override { return std::unexpected(unavailable()); }
  std::expected<double, Error> window_scale_factor(std::string_view) override { return std::unexpected(unavailable()); }
  std::expected<void*, Error> native_window(std::string_view) override { return std::unexpected(unavailable()); }
  std::expected<std::vector<Monitor>, Error> monitors() override { return std::unexpected(unavailable()); }
  std::expected<std::optional<Monitor>, Error> primary_monitor() override { return std::unexpected(unavailable()); }
  std::expected<void, Error> create_menu_item(std::uint64_t, const std::string&, const std::string&, bool) override { return std::unexpected(unavailable()); }
  std::expected<void, Error> set_menu_item_text(std::uint64_t, const std::string&) override { return std::unexpected(unavailable()); }
  std::expected<std::string, Error> menu_item_text(std::uint64_t) override { return std::unexpected(unavailable()); }
  std::expected<void, Error> create_separator(std::uint64_t) override { return std::unexpected(unavailable()); }
  std::expected<void, Error> create_menu(std::uint64_t, const std::vector<MenuEntryRef>&) override { return std::unexpected(unavailable()); }
  std::expected<void, Error> build_tray(const TrayIconAttributes&) override { return std::unexpected(unavailable()); }
  bool has_tray(std::string_view) override { return false; }
  std::expected<void, Error> set_tray_icon(std::string_view, const std::optional<Image>&) override { return std::unexpected(unavailable()); }
  std::expected<void, Error> set_tray_template(std::string_view, bool) override { return std::unexpected(unavailable()); }
  std::expected<void, Error> set_tray_tooltip(std::string_view, const std::optional<std::string>&) override { return std::unexpected(unavailable()); }
  std::expected<std::optional<IconRect>, Error> tray_rect(std::string_view) override { return std::optional<IconRect>{}; }
  std::expected<void, Error> deliver_event(std::string_view, std::string_view, const std::vector<std::uint64_t>&, const std::string&) override { return std::unexpected(unavailable()); }
  std::expected<void, Error> open_url(std::string_view) override { return std::unexpected(unavailable()); }
  std::optional<std::filesystem::path> config_home() override { return std::nullopt; }
  std::vector<std::string> preferred_languages() override { return {}; }
};

}  // namespace

std::shared_ptr<Backend> make_gtk_backend() { return std::make_shared<GtkBackend>(); }

}  // namespace vornix_shell
