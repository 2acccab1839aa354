#pragma once

// An application started on the shell's test double, for the modules that take an application
// handle (the catalogs' language list, the configuration folder).

#include <optional>
#include <string>
#include <vector>

#include "vornix/app_context/app_context.hpp"
#include "vornix/shell/fake.hpp"

namespace vornix::testing {

class FakeApp {
 public:
  explicit FakeApp(std::vector<std::string> languages = {"en_US", "en"},
                   std::optional<std::filesystem::path> config_home = std::nullopt) {
    shell_.set_preferred_languages(std::move(languages));
    shell_.set_config_home(std::move(config_home));
    auto builder = shell_.builder();
    builder.plugin_opener();
    auto app = std::move(builder).build(
        app_context::shell_context(app_context::build_context(app_context::ASSET_TABLE)));
    if (!app) throw std::runtime_error("the fake app builds: " + app.error().message);
    shell_.start(std::move(*app));
  }
  ~FakeApp() { shell_.finish(); }
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  vornix_shell::AppHandle handle() const { return shell_.handle(); }
  vornix_shell::fake::FakeShell& shell() { return shell_; }

 private:
  vornix_shell::fake::FakeShell shell_;
};

}  // namespace vornix::testing
