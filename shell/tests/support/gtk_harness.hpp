#pragma once

// Runs an application on the real gtk backend inside the test's private desktop: the test thread
// becomes the main thread and runs the event loop, while a driver thread plays the scenario,
// doing GTK work on the main thread through `on_main` and ending the loop at the end.
//
//   GtkHarness harness(context);
//   harness.builder().on_command(...);
//   const int code = harness.run([&](GtkHarness::Driver& driver) {
//     auto visible = driver.on_main([](const AppHandle& app) { ... return true; });
//     driver.exit(0);
//   });

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/desktop_session.hpp"
#include "vornix/shell/app.hpp"

namespace vornix_test {

// What pages report through the "report" command: name -> the values, in arrival order.
class Reports {
 public:
  void add(const std::string& name, nlohmann::json value) {
    std::lock_guard lock(mutex_);
    reports_[name].push_back(std::move(value));
    changed_.notify_all();
  }
  // Takes a page's "report" call, {name, value}, and answers it; false for any other call.
  bool take(const vornix_shell::Invoke& call, const vornix_shell::Reply& reply) {
    const auto* args = std::get_if<nlohmann::json>(&call.body);
    if (call.command != "report" || args == nullptr || !args->is_object()) return false;
    add(args->value("name", ""), args->value("value", nlohmann::json()));
    reply.resolve("null");
    return true;
  }
  std::vector<nlohmann::json> get(const std::string& name) {
    std::lock_guard lock(mutex_);
    return reports_[name];
  }
  // The first value reported under `name`, waiting up to `limit` for it.
  std::optional<nlohmann::json> wait(const std::string& name, std::size_t count = 1,
                                     std::chrono::milliseconds limit = std::chrono::seconds(40)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return reports_[name].size() >= count; })) {
      return std::nullopt;
    }
    return reports_[name][count - 1];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<nlohmann::json>> reports_;
};

class GtkHarness {
 public:
  class Driver {
   public:
    explicit Driver(vornix_shell::AppHandle app) : app_(std::move(app)) {}

    // Runs `job` with the application on the main thread and returns its result.
    template <class Job>
    auto on_main(Job job) -> std::invoke_result_t<Job, const vornix_shell::AppHandle&> {
      using Result = std::invoke_result_t<Job, const vornix_shell::AppHandle&>;
      auto promise = std::make_shared<std::promise<Result>>();
      auto future = promise->get_future();
      const auto posted = app_.run_on_main_thread([promise, job = std::move(job), app = app_]() mutable {
        try {
          if constexpr (std::is_void_v<Result>) {
            job(app);
            promise->set_value();
          } else {
            promise->set_value(job(app));
          }
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      });
      if (!posted) throw std::runtime_error("the main thread takes no more jobs");
      if (future.wait_for(std::chrono::seconds(40)) != std::future_status::ready) {
        throw std::runtime_error("the main thread did not run the job in time");
      }
      return future.get();
    }

    // Polls `check` on the main thread until it holds; false after `limit`.
    bool wait_until(std::function<bool(const vornix_shell::AppHandle&)> check,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < deadline) {
        if (on_main(check)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return false;
    }

    const vornix_shell::AppHandle& app() const { return app_; }
    void exit(int code) { app_.exit(code); }

   private:
    vornix_shell::AppHandle app_;
  };

  GtkHarness() { DesktopSession::start(); }

  vornix_shell::Builder& builder() { return builder_; }

  // Builds and runs the application; `scenario` runs on a driver thread once the loop is ready.
  // A scenario that throws fails the test and ends the loop with code -1.
  int run(vornix_shell::Context context, std::function<void(Driver&)> scenario,
          vornix_shell::RunEventHandler on_run_event = {}) {
    auto app = std::move(builder_).build(std::move(context));
    if (!app) {
      ADD_FAILURE() << "build failed: " << app.error().message;
      return -1;
    }
    std::thread driver;
    vornix_shell::AppHandle handle = app->handle();
    auto on_event = [&, handle](const vornix_shell::AppHandle& app_handle,
                                const vornix_shell::RunEvent& event) {
      if (on_run_event) on_run_event(app_handle, event);
      if (event.kind == vornix_shell::RunEventKind::kReady) {
        driver = std::thread([handle, &scenario] {
          Driver d(handle);
          try {
            scenario(d);
            d.exit(0);  // a code the scenario gave stands
          } catch (const std::exception& error) {
            ADD_FAILURE() << "scenario: " << error.what();
            d.exit(-1);
          }
        });
      }
    };
    int code = -1;
    try {
      code = std::move(*app).run(on_event);
    } catch (...) {
      if (driver.joinable()) driver.join();
      throw;
    }
    if (driver.joinable()) driver.join();
    return code;
  }

 private:
  vornix_shell::Builder builder_;
};

}  // namespace vornix_test

// GTK, GLib, fontconfig and WebKit keep caches and singletons for the life of the process and
// never free them; LeakSanitizer would report them at exit. Allocations made with one of these
// libraries on the stack are excused (that includes our code called back from their loop);
// everything else, such as an application core kept alive by a cycle, still fails the sanitizer
// build. Only the gtk test programs carry this list.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libfontconfig.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libdbusmenu-glib.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libcairo.so\n"
         "leak:libX11.so\n";
}
