// The page from the compiled-in asset table, under the configuration's policy and grant, in a
// real WebKit view on the shell's gtk backend (a private Xvfb desktop and session bus).

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/gtk_harness.hpp"
#include "vornix/app_context/app_context.hpp"
#include "vornix/commands/status_record.hpp"
#include "vornix/i18n/catalogs.hpp"

namespace vornix::app_context {
namespace {

using nlohmann::json;
using vornix_test::GtkHarness;
using vornix_test::Reports;

// A stand-in for the program's page global, and a probe that reports, once the page has loaded
// and its fonts are ready, every policy violation, the fonts and the styles in effect.
std::string init_script() {
  // The global takes the platform constant and the first catalog in the table, matching the shape
  // the program injects. The appended probe waits for both font weights, then polls #state every
  // 50 ms up to 400 times (about 20 seconds) before reporting under the name "page".
  return std::string("window.__VORNIX__ = { platform: \"") + std::string(i18n::PLATFORM) +
         "\", language: \"en\", virtualMic: \"Vornix Microphone\", messages: " +
         std::string(i18n::CATALOG_TABLE[0].text) + " };\n" + R"JS(
window.__violations = [];
document.addEventListener('securitypolicyviolation', (v) => {
  window.__violations.push({ directive: v.effectiveDirective, blocked: v.blockedURI });
});
window.addEventListener('load', async () => {
  // Loading both faces (the page preloads and uses them) waits for them however busy the machine.
  await Promise.allSettled([document.fonts.load('400 16px "Inter Tight"'),
                            document.fonts.load('600 16px "Inter Tight"')]);
  await document.fonts.ready;
  // main.js renders once its status request is answered, which may come after the load event.
  const state = document.getElementById('state');
  for (let i = 0; i < 400 && state.textContent === ''; ++i) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const fonts = [];
  document.fonts.forEach((f) => fonts.push(f.family.replace(/"/g, '') + ' ' + f.weight + ' ' + f.status));
  await window.__SHELL__.core.invoke('report', { name: 'page', value: {
    violations: window.__violations,
    fonts: fonts.sort(),
    bodyFont: getComputedStyle(document.body).fontFamily,
    state: state.textContent,
    url: location.href
  } });
});
)JS";
}

TEST(PageInWebView, RunsUnderThePolicyWithItsFontsAndTheBridge) {
  GtkHarness harness;
  Reports reports;
  std::mutex mutex;
  std::vector<std::string> commands;
  // Each command is recorded under the mutex before it is answered, because the handler and the
  // test body read and write the list from different places; returning false leaves any other
  // command unanswered here.
  harness.builder().plugin_opener().on_command([&](const vornix_shell::AppHandle&,
                                                   const vornix_shell::Invoke& call,
                                                   vornix_shell::Reply reply) {
    {
      std::lock_guard lock(mutex);
      commands.push_back(call.window_label + " " + call.command);
    }
    // Report invocations from the probe are consumed here so that reports.wait can hand their
    // values to the test body.
    if (reports.take(call, reply)) return true;
    if (call.command == "status") {
      // Not running, not turning on and no issue: the status main.js renders as "Off", the text
      // checked below.
      reply.resolve(
          R"({"running":false,"turningOn":false,"microphone":"Studio USB","preferred":null,"issue":null})");
      return true;
    }
    if (call.command == "microphones") {
      reply.resolve(R"(["Studio USB"])");
      return true;
    }
    return false;
  });
  // The context serves the compiled-in asset table; window creation goes through on_main so it
  // runs on the toolkit's main thread.
  harness.run(shell_context(build_context(ASSET_TABLE)), [&](GtkHarness::Driver& driver) {
    driver.on_main([](const vornix_shell::AppHandle& app) {
      vornix_shell::WindowAttributes attributes;
      attributes.label = std::string(MAIN_WINDOW);
      attributes.url = "index.html";
      attributes.title = std::string(PRODUCT_NAME);
      attributes.inner_size = {360, 156};
      attributes.resizable = false;
      attributes.decorations = false;
      attributes.visible = true;
      // The initialization script runs before the page's own scripts, so __VORNIX__ and the
      // violation listener exist before main.js runs or a policy can be broken.
      attributes.initialization_script = init_script();
      ASSERT_TRUE(app.create_window(attributes));
      ASSERT_TRUE(app.get_window("main")->set_position({200, 200}));
    });
    // An empty result means the probe never reported within the wait.
    const auto page = reports.wait("page");
    ASSERT_TRUE(page) << "the page never reported";
    // With VORNIX_APP_SCREENSHOT set, ImageMagick's import captures the desktop's root window,
    // cropped to 1100x700 from 100,100, which holds the 360x156 window placed at 200,200.
    if (const char* path = std::getenv("VORNIX_APP_SCREENSHOT")) {
      const std::string command =
          "import -window root -crop 1100x700+100+100 '" + std::string(path) + "'";
      EXPECT_EQ(std::system(command.c_str()), 0);
    }
    const json& p = *page;
    SCOPED_TRACE(p.dump());
    // The page is served through the custom vornix scheme at localhost rather than from a file
    // path.
    EXPECT_EQ(p["url"], "vornix://localhost/index.html");
    EXPECT_EQ(p["violations"], json::array()) << "the page broke its policy";
    // The list is sorted "family weight status" strings, so both faces must appear as loaded and
    // no other face may be registered.
    EXPECT_EQ(p["fonts"], (json{"Inter Tight 400 loaded", "Inter Tight 600 loaded"}));
    EXPECT_NE(p["bodyFont"].get<std::string>().find("Inter Tight"), std::string::npos);
    // main.js ran: it subscribed through the granted event commands, then asked for the status
    // and rendered it.
    EXPECT_EQ(p["state"], "Off");
    // The lock holds off the handler while the recorded commands are searched.
    std::lock_guard lock(mutex);
    EXPECT_NE(std::find(commands.begin(), commands.end(), "main status"), commands.end());
  });
}

// The status record reaches the page as the program wrote it: its key order and a microphone
// name with an accent, in the reply to "status" and in the "status" event.
TEST(PageInWebView, StatusRecordArrivesAsSerialised) {
  GtkHarness harness;
  Reports reports;
  vornix_engine::engine::Snapshot snapshot;
  // A missing-microphone issue plus accents and curly quotes in both names check that key order
  // and non-ASCII text cross the bridge byte for byte.
  snapshot.issue = vornix_engine::engine::Issue::MicrophoneMissing;
  snapshot.microphone = "Micrófono “Estudio” 2";
  snapshot.preferred = "Micrófono “Estudio” 2";
  const std::string record = commands::serialize_snapshot(snapshot);
  harness.builder().on_command([&](const vornix_shell::AppHandle&, const vornix_shell::Invoke& call,
                                   vornix_shell::Reply reply) {
    if (reports.take(call, reply)) return true;
    if (call.command == "status") {
      reply.resolve(record);
      return true;
    }
    return false;
  });
  // The probe awaits listen before invoking status, so by the time the reply is reported the
  // status listener is already registered.
  const std::string probe = R"JS(
window.addEventListener('load', async () => {
  const shell = window.__SHELL__;
  await shell.event.listen('status', (event) => {
    shell.core.invoke('report', { name: 'event', value: JSON.stringify(event.payload) });
  });
  const status = await shell.core.invoke('status', {});
  await shell.core.invoke('report', { name: 'reply', value: JSON.stringify(status) });
});
)JS";
  harness.run(shell_context(build_context(ASSET_TABLE)), [&](GtkHarness::Driver& driver) {
    driver.on_main([&](const vornix_shell::AppHandle& app) {
      vornix_shell::WindowAttributes attributes;
      attributes.label = std::string(MAIN_WINDOW);
      attributes.url = "index.html";
      // Left hidden: only the bridge is exercised, nothing depends on drawing.
      attributes.visible = false;
      attributes.initialization_script = init_script() + probe;
      ASSERT_TRUE(app.create_window(attributes));
    });
    const auto reply = reports.wait("reply");
    ASSERT_TRUE(reply) << "the page never reported";
    // The reply is parsed by the page and stringified again, so equality means key order and
    // characters survived unchanged.
    EXPECT_EQ(*reply, record);
    // The emit comes only after the reply has arrived, when the listener is known to be in place;
    // an earlier emit could reach no listener.
    ASSERT_TRUE(driver.app().emit_to(MAIN_WINDOW, "status", record));
    const auto event = reports.wait("event");
    ASSERT_TRUE(event) << "the event never reached the page";
    EXPECT_EQ(*event, record);
  });
}

}  // namespace
}  // namespace vornix::app_context
