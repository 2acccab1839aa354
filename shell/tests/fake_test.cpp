// The shell's common part (state, main-thread queue, run events, page bridge and grant) run on
// the test double, and the double's own bookkeeping, which the program's tests rely on.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vornix/base/fatal.hpp"
#include "support/printers.hpp"
#include "vornix/shell/fake.hpp"
#include "vornix/shell/page_api.hpp"

namespace vornix_shell {
namespace {

using fake::FakeShell;
using fake::PageReply;

// Has no StateName specialisation, so its missing-state message carries the fully qualified name,
// anonymous namespace included.
struct Counter {
  int value = 0;
};
// Gets a StateName specialisation below, whose name replaces the type's own in the missing-state
// message.
struct Named {};

// The grant gives only the four event commands, each to window "main" alone, so opener and window
// commands, and every other label, are refused in the bridge test. command_windows lists the
// labels whose asset pages may call the application's own commands.
Context test_context() {
  Context context;
  context.product_name = "Vornix";
  context.identifier = "com.example.test";
  context.version = "1.0.0";
  for (auto command : {kCommandEmit, kCommandEmitTo, kCommandListen, kCommandUnlisten}) {
    context.grant.push_back({std::string(command), "main"});
  }
  context.command_windows = {"main", "other"};
  return context;
}

// Created hidden so a window test can see show() change the visibility.
WindowAttributes window_named(std::string label) {
  WindowAttributes attributes;
  attributes.label = std::move(label);
  attributes.url = "index.html";
  attributes.visible = false;
  return attributes;
}

// Starts an application on the double with `setup` and the test thread as its main thread.
App build(FakeShell& shell, SetupHook setup = {}, CommandHandler on_command = {},
          WindowEventHandler on_window = {}) {
  // The opener plugin is added to every application built here; each optional hook is set only
  // when given.
  Builder builder = shell.builder();
  builder.plugin_opener();
  if (setup) builder.setup(std::move(setup));
  if (on_command) builder.on_command(std::move(on_command));
  if (on_window) builder.on_window_event(std::move(on_window));
  auto app = std::move(builder).build(test_context());
  EXPECT_TRUE(app.has_value());
  return std::move(*app);
}

}  // namespace

// Supplies the name that the missing-state error prints for Named.
template <>
struct StateName<Named> {
  static std::string name() { return "vornix::test::Named"; }
};

namespace {

// manage() returns true only for the first value of a type and keeps that value; state() hands
// back a reference, so the write of 5 is seen through try_state(). manage_emplace builds the value
// in place, which lets std::mutex, neither copyable nor movable, be managed.
TEST(ShellState, FirstValueWinsAndLookupsFindIt) {
  FakeShell shell;
  shell.start(build(shell));
  const AppHandle app = shell.handle();
  EXPECT_EQ(app.try_state<Counter>(), nullptr);
  EXPECT_TRUE(app.manage(Counter{1}));
  EXPECT_FALSE(app.manage(Counter{2}));
  EXPECT_EQ(app.state<Counter>().value, 1);
  app.state<Counter>().value = 5;
  EXPECT_EQ(app.try_state<Counter>()->value, 5);
  EXPECT_TRUE(app.manage_emplace<std::mutex>());
  shell.finish();
}

// A lookup before manage() throws vornix_base::FatalError on the double; both naming paths are
// checked against the exact message.
TEST(ShellState, MissingStateIsFatalWithTheTypeName) {
  FakeShell shell;
  shell.start(build(shell));
  const AppHandle app = shell.handle();
  struct Case {
    std::function<void()> lookup;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] { app.state<Counter>(); },
       "state() called before manage() for vornix_shell::(anonymous namespace)::Counter"},
      {[&] { app.state<Named>(); }, "state() called before manage() for vornix::test::Named"},
  };
  for (const auto& c : cases) {
    try {
      c.lookup();
      ADD_FAILURE() << "no fatal error for " << c.message;
    } catch (const vornix_base::FatalError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  shell.finish();
}

// Setup runs before kReady, and nothing posted meanwhile runs until the main queue is drained:
// run_main_queue reports 4 jobs and runs them in posting order, the one from the joined thread
// last.
TEST(ShellLoop, JobsPostedDuringSetupRunAfterItInOrder) {
  FakeShell shell;
  std::vector<std::string> order;
  shell.start(build(shell, [&](AppHandle& app) -> std::expected<void, Error> {
                for (int i = 0; i < 3; ++i) {
                  EXPECT_TRUE(app.run_on_main_thread([&, i] {
                                   order.push_back("job " + std::to_string(i));
                                 }).has_value());
                }
                // A job posted from another thread while setup runs waits for it as well.
                std::thread([&] {
                  EXPECT_TRUE(app.run_on_main_thread([&] { order.push_back("job 3"); }).has_value());
                }).join();
                order.push_back("setup done");
                return {};
              }),
              [&](const AppHandle&, const RunEvent& event) {
                if (event.kind == RunEventKind::kReady) order.push_back("ready");
              });
  EXPECT_EQ(order, (std::vector<std::string>{"setup done", "ready"}));
  EXPECT_EQ(shell.run_main_queue(), 4u);
  EXPECT_EQ(order, (std::vector<std::string>{"setup done", "ready", "job 0", "job 1", "job 2",
                                             "job 3"}));
  shell.finish();
}

// exit() keeps its first code; the kExit event is delivered before queued jobs are dropped, and
// afterwards the queue refuses new jobs.
TEST(ShellLoop, ExitDeliversTheCodeFirstThenDropsQueuedJobs) {
  FakeShell shell;
  // held is moved into the job's capture below, so watch expires only when that job is destroyed.
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  std::vector<std::string> seen;
  bool job_ran = false;
  shell.start(build(shell), [&](const AppHandle&, const RunEvent& event) {
    if (event.kind == RunEventKind::kExit) {
      // The exit event comes before the shell's own exit work: the job is still queued.
      seen.push_back("exit " + std::to_string(event.exit_code) +
                     (watch.expired() ? " dropped" : " queued"));
    }
  });
  const AppHandle app = shell.handle();
  ASSERT_TRUE(app.run_on_main_thread([&job_ran, held = std::move(held)] { job_ran = true; }));
  app.exit(3);
  app.exit(4);  // the first code stands
  EXPECT_TRUE(shell.exit_requested());
  EXPECT_EQ(shell.finish(), 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"exit 3 queued"}));
  EXPECT_FALSE(job_ran);
  EXPECT_TRUE(watch.expired());
  // After finish() posting fails instead of queueing.
  EXPECT_FALSE(app.run_on_main_thread([] {}).has_value());
}

// start() throws FatalError whose message is the setup error's text after the "Failed to setup
// app: " prefix.
TEST(ShellLoop, SetupErrorIsFatalWithItsMessage) {
  FakeShell shell;
  try {
    shell.start(build(shell, [](AppHandle&) -> std::expected<void, Error> {
      return std::unexpected(Error{"no window"});
    }));
    ADD_FAILURE() << "setup error not reported";
  } catch (const vornix_base::FatalError& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to setup app: no window");
  }
}

// Here run() blocks its own thread as the event loop until exit(9) arrives from the test thread,
// then returns that code.
TEST(ShellLoop, RunsAsALoopUntilExitFromAnotherThread) {
  FakeShell shell;
  App app = build(shell);
  const AppHandle handle = app.handle();
  std::atomic<bool> ready{false};
  std::thread::id loop_thread;
  std::vector<int> ran;
  std::thread main([&] {
    const int code = std::move(app).run([&](const AppHandle&, const RunEvent& event) {
      if (event.kind == RunEventKind::kReady) ready = true;
    });
    EXPECT_EQ(code, 9);
  });
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Jobs are posted only after kReady, and each is expected to run on the thread that called
  // run(), in posting order; ran and loop_thread are read only after the join.
  const std::thread::id main_id = main.get_id();
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(handle.run_on_main_thread([&, i] {
      loop_thread = std::this_thread::get_id();
      ran.push_back(i);
      ++done;
    }));
  }
  while (done < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Sent only once all five jobs have run, so none can be dropped.
  handle.exit(9);
  main.join();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(loop_thread, main_id);
}

TEST(ShellLoop, TasksRunOnAnotherThread) {
  FakeShell shell;
  shell.start(build(shell));
  std::atomic<bool> other{false};
  std::atomic<bool> done{false};
  const auto self = std::this_thread::get_id();
  ASSERT_TRUE(shell.handle().spawn([&] {
    other = std::this_thread::get_id() != self;
    done = true;
  }));
  // spawn() must run the task off the calling thread; the polling allows at least five seconds.
  for (int i = 0; i < 5000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(other.load());
  shell.finish();
}

// ---- Page bridge ------------------------------------------------------------------------------

TEST(ShellBridge, GrantAdmitsEventCommandsFromMainPagesOnly) {
  // Each case gives the calling label, whether the call comes from an asset page, and the expected
  // answer. A granted event command from a non-asset page is refused, labels must match exactly
  // ("mainx" is not "main"), and ungranted opener and window commands are refused, while "nothing"
  // is reported as unknown. Argument checks follow the grant: a wrong type, a non-object, a name
  // with a space or "!", and an unknown listener id each give their own rejection.
  FakeShell shell;
  shell.start(build(shell));
  struct Case {
    std::string label;
    std::string command;
    nlohmann::json args;
    bool from_asset_page;
    bool ok;
    std::string text;  // reply or error
  };
  const std::vector<Case> cases = {
      {"main", "event|emit", {{"event", "ping"}, {"payload", 1}}, true, true, "null"},
      {"main", "event|emit_to", {{"target", "main"}, {"event", "ping"}}, true, true, "null"},
      {"main", "event|listen", {{"event", "status"}}, false, false,
       "event|listen not allowed for window \"main\""},
      {"other", "event|listen", {{"event", "status"}}, true, false,
       "event|listen not allowed for window \"other\""},
      {"mainx", "event|emit", {{"event", "x"}}, true, false,
       "event|emit not allowed for window \"mainx\""},
      {"main", "opener|open_url", {{"url", "https://example.com"}}, true, false,
       "opener|open_url not allowed for window \"main\""},
      {"main", "window|hide", nlohmann::json::object(), true, false,
       "window|hide not allowed for window \"main\""},
      {"main", "nothing", nlohmann::json::object(), true, false, "Command nothing not found"},
      // The application's own commands: from the command windows' asset pages only.
      {"mainx", "status", nlohmann::json::object(), true, false,
       "status not allowed for window \"mainx\""},
      {"main", "status", nlohmann::json::object(), false, false,
       "status not allowed for window \"main\""},
      {"main", "event|listen", {{"event", 5}}, true, false,
       "invalid args `event` for command `event|listen`: expected a string"},
      {"main", "event|listen", nlohmann::json::array(), true, false,
       "invalid args for command `event|listen`: expected a JSON object"},
      {"main", "event|listen", {{"event", "bad name!"}}, true, false,
       "invalid event name \"bad name!\""},
      {"main", "event|unlisten", {{"event", "status"}, {"eventId", 999}}, true, false,
       "unknown listener 999"},
      {"main", "event|unlisten", {{"event", "status"}, {"eventId", "x"}}, true, false,
       "invalid args `eventId` for command `event|unlisten`: expected an id"},
  };
  for (const auto& c : cases) {
    const PageReply reply = *shell.invoke(c.label, c.command, c.args, c.from_asset_page);
    EXPECT_TRUE(reply.answered) << c.label << " " << c.command;
    EXPECT_EQ(reply.ok, c.ok) << c.label << " " << c.command << ": " << reply.text;
    EXPECT_EQ(reply.text, c.text) << c.label << " " << c.command;
  }
  // The refused opener|open_url reached no URL opener.
  EXPECT_TRUE(shell.opened_urls().empty());
  shell.finish();
}

// A listen reply carries the listener id as its text. emit_to reaches only its target window's
// listeners of that event, and delivery waits for the main queue.
TEST(ShellBridge, EventsReachTheListenersOfTheirTargetOnly) {
  FakeShell shell;
  shell.start(build(shell));
  const AppHandle app = shell.handle();
  const PageReply first = *shell.invoke("main", "event|listen", {{"event", "status"}});
  const PageReply second = *shell.invoke("main", "event|listen", {{"event", "status"}});
  const PageReply level = *shell.invoke("main", "event|listen", {{"event", "level"}});
  ASSERT_TRUE(first.ok && second.ok && level.ok);
  const auto id = [](const PageReply& r) { return std::stoull(r.text); };

  // All three sends are recorded, but only the first has a listener; a payload that is not JSON is
  // refused and not recorded.
  ASSERT_TRUE(app.emit_to("main", "status", R"({"running":true})"));
  ASSERT_TRUE(app.emit_to("other", "status", "1"));
  ASSERT_TRUE(app.emit_to("main", "unheard", "2"));
  EXPECT_FALSE(app.emit_to("main", "status", "{not json").has_value());
  EXPECT_TRUE(shell.delivered_events().empty());  // delivery runs on the main thread
  shell.run_main_queue();
  auto delivered = shell.delivered_events();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].label, "main");
  EXPECT_EQ(delivered[0].event, "status");
  // One delivery per window and event carries every matching listener id, in listen order.
  EXPECT_EQ(delivered[0].listener_ids, (std::vector<std::uint64_t>{id(first), id(second)}));
  EXPECT_EQ(delivered[0].payload, R"({"running":true})");
  EXPECT_EQ(shell.sent_events(),
            (std::vector<fake::SentEvent>{{"main", "status", R"({"running":true})"},
                                          {"other", "status", "1"},
                                          {"main", "unheard", "2"}}));

  // After one unlisten only the other listener hears; a page's emit reaches every window.
  EXPECT_TRUE(shell.invoke("main", "event|unlisten",
                           {{"event", "status"}, {"eventId", id(first)}})->ok);
  // A listener id can be removed only once; the second unlisten fails.
  EXPECT_FALSE(shell.invoke("main", "event|unlisten",
                            {{"event", "status"}, {"eventId", id(first)}})->ok);
  EXPECT_TRUE(shell.invoke("main", "event|emit", {{"event", "level"}, {"payload", -12.5}})->ok);
  ASSERT_TRUE(app.emit("status", "null"));
  shell.run_main_queue();
  delivered = shell.delivered_events();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[1].event, "level");
  EXPECT_EQ(delivered[1].listener_ids, (std::vector<std::uint64_t>{id(level)}));
  // The page's numeric payload reaches the listener as JSON text.
  EXPECT_EQ(delivered[1].payload, "-12.5");
  // app.emit reaches only the status listener still registered on "main".
  EXPECT_EQ(delivered[2].listener_ids, (std::vector<std::uint64_t>{id(second)}));

  // A destroyed window's listeners go with it.
  shell.fire_window_event("main", WindowEvent(WindowEventKind::kDestroyed));
  ASSERT_TRUE(app.emit_to("main", "status", "0"));
  shell.run_main_queue();
  // Still three: the send to "main" found no listener once its window was destroyed.
  EXPECT_EQ(shell.delivered_events().size(), 3u);
  shell.finish();
}

// The handler returns true for a command it takes and false to fall through to "Command … not
// found". Reply text must be JSON, a Reply dropped unanswered rejects the call, and an exception
// from the handler becomes a rejection carrying its what() text.
TEST(ShellBridge, OwnCommandsBypassTheGrantAndMayAnswerLater) {
  FakeShell shell;
  std::vector<std::string> windows;
  std::optional<Reply> later;
  shell.start(build(shell, {}, [&](const AppHandle&, const Invoke& call, Reply reply) {
    windows.push_back(call.window_label);
    if (call.command == "status") {
      reply.resolve(R"({"running":false})");
      return true;
    }
    if (call.command == "echo") {
      const auto* args = std::get_if<nlohmann::json>(&call.body);
      if (args == nullptr) {
        reply.reject("raw bytes");
      } else {
        reply.resolve(args->dump());
      }
      return true;
    }
    if (call.command == "slow") {
      // The Reply is copied and kept, leaving the call unanswered until the copy is used.
      later = reply;
      return true;
    }
    if (call.command == "bad") {
      reply.resolve("{not json");
      return true;
    }
    if (call.command == "drop") return true;
    if (call.command == "throws") {
      (void)std::get<nlohmann::json>(call.body).at("missing");
      return true;
    }
    return false;
  }));
  struct Case {
    std::string command;
    nlohmann::json args;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"status", nlohmann::json::object(), true, R"({"running":false})"},
      {"echo", {{"name", "Mic \"A\""}}, true, R"({"name":"Mic \"A\""})"},
      {"bad", nlohmann::json::object(), false, "the reply is not JSON"},
      {"drop", nlohmann::json::object(), false, "the command dropped its reply"},
      {"throws", nlohmann::json::object(), false,
       "[json.exception.out_of_range.403] key 'missing' not found"},
      {"missing", nlohmann::json::object(), false, "Command missing not found"},
  };
  for (const auto& c : cases) {
    // Another label than "main" among the command windows: the application's own commands
    // ignore the grant.
    const PageReply reply = *shell.invoke("other", c.command, c.args);
    EXPECT_TRUE(reply.answered) << c.command;
    EXPECT_EQ(reply.ok, c.ok) << c.command;
    EXPECT_EQ(reply.text, c.text) << c.command;
  }
  // invoke_raw sends bytes, so the body holds no JSON value and echo rejects.
  const PageReply raw = *shell.invoke_raw("main", "echo", {1, 2, 3});
  EXPECT_FALSE(raw.ok);
  EXPECT_EQ(raw.text, "raw bytes");

  auto pending = shell.invoke("main", "slow");
  EXPECT_FALSE(pending->answered);
  // Resolving from another thread answers the call; the later reject on the kept copy has no
  // effect.
  std::thread([reply = *later] { reply.resolve("[\"a\",\"b\"]"); }).join();
  later->reject("too late");  // the first answer stands
  const PageReply answered = shell.wait_reply(pending);
  EXPECT_TRUE(answered.ok);
  EXPECT_EQ(answered.text, "[\"a\",\"b\"]");
  // The handler sees the calling window's label: "other" for the table's calls, "main" for the
  // later ones.
  EXPECT_EQ(windows.front(), "other");
  EXPECT_EQ(windows.back(), "main");
  shell.finish();
}

// Unlike the JSON exception in the test above, a FatalError from a command handler is not turned
// into a rejection: it escapes shell.invoke().
TEST(ShellBridge, FatalErrorInACommandReachesTheTest) {
  FakeShell shell;
  shell.start(build(shell, {}, [](const AppHandle& app, const Invoke&, Reply) {
    app.state<Counter>();
    return true;
  }));
  EXPECT_THROW(shell.invoke("main", "status"), vornix_base::FatalError);
}

// ---- Windows, monitors, icon, menus ------------------------------------------------------------

TEST(ShellFake, WindowsKeepTheirAttributesAndState) {
  // The double keeps the creation attributes, tracks position, visibility and focus through the
  // calls, and logs every call that reaches the platform.
  FakeShell shell;
  shell.start(build(shell));
  // Drops the calls made while starting, so the log below holds only this test's calls.
  shell.clear_calls();
  const AppHandle app = shell.handle();
  WindowAttributes attributes = window_named("main");
  attributes.inner_size = {360, 156};
  attributes.always_on_top = true;
  attributes.initialization_script = "window.x = 1;";
  auto window = app.create_window(attributes);
  ASSERT_TRUE(window);
  // The duplicate label is refused before reaching the platform: the log has a single
  // create_window.
  EXPECT_FALSE(app.create_window(attributes).has_value());  // one window per label
  ASSERT_TRUE(shell.window("main"));
  EXPECT_EQ(shell.window("main")->attributes.inner_size, (LogicalSize{360, 156}));
  EXPECT_EQ(shell.window("main")->attributes.initialization_script, "window.x = 1;");
  EXPECT_FALSE(*window->is_visible());
  ASSERT_TRUE(window->set_position({2062, 60}));
  ASSERT_TRUE(window->show());
  ASSERT_TRUE(window->set_focus());
  EXPECT_TRUE(*window->is_visible());
  EXPECT_EQ(shell.window("main")->position, (PhysicalPosition{2062, 60}));
  EXPECT_TRUE(shell.window("main")->focused);
  // No native handle until the test sets one; each query is logged even when it finds none.
  EXPECT_FALSE(window->native_window().has_value());
  int native = 0;
  shell.set_native_window(&native);
  EXPECT_EQ(*window->native_window(), &native);
  // fail() arms one failure for the named call only.
  shell.fail("hide_window", "hide failed");
  EXPECT_EQ(window->hide().error().message, "hide failed");
  EXPECT_TRUE(window->hide().has_value());  // only the next call fails
  EXPECT_EQ(shell.calls(), (std::vector<std::string>{
                               "create_window main", "window_visible main",
                               "set_window_position main 2062 60", "show_window main",
                               "focus_window main", "window_visible main", "native_window main",
                               "native_window main", "hide_window main", "hide_window main"}));
  // A failed creation leaves no window under that label.
  shell.fail("create_window", "no display");
  EXPECT_EQ(app.create_window(window_named("second")).error().message, "no display");
  EXPECT_FALSE(app.get_window("second"));
  shell.finish();
}

// A close request goes to the window event handler first; prevent_close() keeps "main", while
// "other" is removed and reports one further event as it goes.
TEST(ShellFake, CloseRequestsAreReportedAndMayBePrevented) {
  FakeShell shell;
  std::vector<std::string> seen;
  shell.start(build(shell, {}, {}, [&](const Window& window, WindowEvent& event) {
    seen.push_back(window.label() + " " + std::to_string(static_cast<int>(event.kind())));
    if (event.kind() == WindowEventKind::kCloseRequested && window.label() == "main") {
      event.prevent_close();
    }
  }));
  const AppHandle app = shell.handle();
  ASSERT_TRUE(app.create_window(window_named("main")));
  ASSERT_TRUE(app.create_window(window_named("other")));
  EXPECT_TRUE(shell.fire_window_event("main", WindowEvent(WindowEventKind::kCloseRequested))
                  .close_prevented());
  EXPECT_TRUE(app.get_window("main"));
  EXPECT_FALSE(shell.fire_window_event("other", WindowEvent(WindowEventKind::kCloseRequested))
                   .close_prevented());
  EXPECT_FALSE(app.get_window("other"));
  EXPECT_FALSE(Window(*app.get_window("main")).label().empty());
  shell.fire_window_event("main", WindowEvent(WindowEventKind::kFocused, false));
  // Kinds print as enum values: the close requests as 0 and the focus change as 1.
  EXPECT_EQ(seen, (std::vector<std::string>{"main 0", "other 0", "other 5", "main 1"}));
  shell.finish();
}

// The double starts with no monitors, so primary_monitor() succeeds with an empty value;
// set_monitors takes the list and the primary's index.
TEST(ShellFake, MonitorsAndPathsAreScripted) {
  FakeShell shell;
  shell.start(build(shell));
  const AppHandle app = shell.handle();
  EXPECT_FALSE(app.primary_monitor()->has_value());
  const Monitor left{"L", {0, 0, 1920, 1080}, {0, 32, 1920, 1048}, 1.0};
  const Monitor right{"R", {1920, 0, 2880, 1800}, {1920, 0, 2880, 1800}, 2.0};
  shell.set_monitors({left, right}, 1);
  EXPECT_EQ(*app.available_monitors(), (std::vector<Monitor>{left, right}));
  EXPECT_EQ(**app.primary_monitor(), right);
  shell.fail("monitors", "gone");
  EXPECT_FALSE(app.available_monitors().has_value());

  // The config dir is the double's config home joined with the identifier from test_context.
  EXPECT_EQ(*app.app_config_dir(), std::filesystem::path("/home/user/.config/com.example.test"));
  shell.set_config_home(std::nullopt);
  // With no config home the lookup fails.
  EXPECT_FALSE(app.app_config_dir().has_value());
  shell.set_preferred_languages({"es_ES", "es"});
  EXPECT_EQ(app.preferred_languages(), (std::vector<std::string>{"es_ES", "es"}));
  ASSERT_TRUE(app.open_url("https://example.com/a"));
  EXPECT_EQ(shell.opened_urls(), (std::vector<std::string>{"https://example.com/a"}));
  shell.finish();
}

// toggle is also managed as state, and setting its text through state() changes the entry in the
// built menu.
TEST(ShellFake, IconClicksAndMenuActivationsReachTheirHandlers) {
  FakeShell shell;
  std::vector<TrayIconEvent> clicks;
  std::vector<std::string> activated;
  std::uint64_t menu_handle = 0;
  shell.start(build(shell, [&](AppHandle& app) -> std::expected<void, Error> {
    auto toggle = app.create_menu_item("toggle", "Turn on");
    auto about = app.create_menu_item("about", "About");
    auto separator = app.create_separator();
    auto quit = app.create_menu_item("quit", "Quit");
    if (!toggle || !about || !separator || !quit) return std::unexpected(Error{"menu"});
    auto menu = app.create_menu({*about, *toggle, *separator, *quit});
    if (!menu) return std::unexpected(menu.error());
    menu_handle = menu->handle();
    app.manage(*toggle);
    TrayIconAttributes icon;
    icon.id = "main";
    // The pixel buffer holds four bytes per pixel: 40 × 36 × 4 = 5760.
    icon.icon = Image{std::vector<std::uint8_t>(40 * 36 * 4, 0), 40, 36};
    icon.icon_as_template = true;
    icon.tooltip = "Off";
    icon.menu = *menu;
    // With the menu not opening on a left click, primary clicks reach on_tray_icon_event.
    icon.menu_on_left_click = false;
    icon.on_menu_event = [&](const AppHandle&, const MenuEvent& event) {
      activated.push_back(event.id);
    };
    icon.on_tray_icon_event = [&](const AppHandle&, const TrayIconEvent& event) {
      clicks.push_back(event);
    };
    if (auto built = app.build_tray_icon(std::move(icon)); !built) {
      return std::unexpected(built.error());
    }
    return {};
  }));
  const AppHandle app = shell.handle();
  const auto entries = shell.menu_entries(menu_handle);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].id, "about");
  EXPECT_EQ(entries[1].text, "Turn on");
  EXPECT_TRUE(entries[2].separator);
  ASSERT_TRUE(app.state<MenuItem>().set_text("Turn off"));
  EXPECT_EQ(shell.menu_entries(menu_handle)[1].text, "Turn off");

  shell.click_icon("main", PhysicalRect{2400, 0, 44, 48});
  shell.click_icon("main", LogicalRect{10, 0, 22, 24}, MouseButton::kRight,
                   MouseButtonState::kDown);
  // A click on an unknown icon id reaches no handler.
  shell.click_icon("elsewhere", PhysicalRect{0, 0, 1, 1});
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0].id, "main");
  EXPECT_EQ(std::get<PhysicalRect>(clicks[0].rect), (PhysicalRect{2400, 0, 44, 48}));
  // x is the rect's left edge plus half its width: 2400 + 44 / 2 = 2422.
  EXPECT_EQ(clicks[0].x, 2422);
  EXPECT_EQ(clicks[1].button, MouseButton::kRight);
  EXPECT_EQ(clicks[1].button_state, MouseButtonState::kDown);
  EXPECT_EQ(std::get<LogicalRect>(clicks[1].rect), (LogicalRect{10, 0, 22, 24}));

  shell.activate_menu_item("toggle");
  shell.activate_menu_item("quit");
  EXPECT_EQ(activated, (std::vector<std::string>{"toggle", "quit"}));

  auto tray = app.tray_by_id("main");
  ASSERT_TRUE(tray);
  EXPECT_FALSE(app.tray_by_id("other"));
  // The icon has no rect until the test sets one.
  EXPECT_EQ(*tray->rect(), std::nullopt);
  shell.set_tray_rect("main", PhysicalRect{1, 2, 3, 4});
  EXPECT_EQ(std::get<PhysicalRect>(**tray->rect()), (PhysicalRect{1, 2, 3, 4}));
  ASSERT_TRUE(tray->set_tooltip("On"));
  ASSERT_TRUE(tray->set_icon(Image{std::vector<std::uint8_t>(4, 255), 1, 1}));
  ASSERT_TRUE(tray->set_icon_as_template(false));
  EXPECT_EQ(shell.tray("main")->tooltip, "On");
  EXPECT_EQ(shell.tray("main")->icon->width, 1u);
  EXPECT_FALSE(shell.tray("main")->icon_as_template);
  TrayIconAttributes again;
  again.id = "main";
  // A second icon with the id "main" is refused.
  EXPECT_FALSE(app.build_tray_icon(again).has_value());
  TrayIconAttributes bad;
  bad.id = "bad";
  // Three bytes for a 1 × 1 image does not match four per pixel, and the icon is refused.
  bad.icon = Image{{1, 2, 3}, 1, 1};
  EXPECT_FALSE(app.build_tray_icon(bad).has_value());
  shell.finish();
}

// With a menu set and menu_on_left_click left unchanged, a left click reports no event, while a
// right click does.
TEST(ShellFake, AnIconWhoseMenuOpensOnAPrimaryClickReportsNoSuchClick) {
  FakeShell shell;
  int clicks = 0;
  shell.start(build(shell, [&](AppHandle& app) -> std::expected<void, Error> {
    auto item = app.create_menu_item("a", "A");
    auto menu = app.create_menu({*item});
    TrayIconAttributes icon;
    icon.id = "main";
    icon.menu = *menu;
    icon.on_tray_icon_event = [&](const AppHandle&, const TrayIconEvent&) { ++clicks; };
    if (auto built = app.build_tray_icon(std::move(icon)); !built) {
      return std::unexpected(built.error());
    }
    return {};
  }));
  shell.click_icon("main", PhysicalRect{0, 0, 10, 10});
  EXPECT_EQ(clicks, 0);
  shell.click_icon("main", PhysicalRect{0, 0, 10, 10}, MouseButton::kRight);
  EXPECT_EQ(clicks, 1);
  shell.finish();
}

}  // namespace
}  // namespace vornix_shell
