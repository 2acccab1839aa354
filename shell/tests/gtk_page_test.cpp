// Pages in real WebKit views on the gtk backend: the asset scheme and its policy, the page bridge
// with its grant, listeners and events, and navigation kept inside the asset scheme.

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "support/gtk_harness.hpp"
#include "support/test_assets.hpp"
#include "vornix/base/escape.hpp"
#include "vornix/shell/app.hpp"
#include "vornix/shell/page_api.hpp"

namespace vornix_shell {
namespace {

using nlohmann::json;
using vornix_test::GtkHarness;
using vornix_test::Reports;
using vornix_test::TestAssets;

constexpr const char* kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src ipc: http://bridge.localhost";

// One PNG is used two ways: inline as a data: URI in kIndexHtml, and decoded by make_assets and
// served as /pixel.png. That lets the test compare the img-src 'self' and data: sources with the
// same bytes.
constexpr const char* kPixelBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// The inline script has no hash in the policy, so the page expects it to be blocked and
// __inlineRan to stay unset. missing.png is not in the asset table, so that image should end up
// 'failed'.
const std::string kIndexHtml = std::string(R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>page</title>
<link rel="stylesheet" href="style.css">
<script>window.__inlineRan = true;</script>
<script src="main.js"></script>
</head><body style="margin:0;background:#203040;color:white;font:20px sans-serif">
<p id="inline-styled" style="color: rgb(1, 2, 3)">inline style</p>
<p id="sheet-styled">style sheet</p>
<img id="data-image" width="40" height="40" src="data:image/png;base64,)HTML") + kPixelBase64 + R"HTML(">
<img id="asset-image" width="40" height="40" src="pixel.png">
<img id="missing-image" src="missing.png">
</body></html>
)HTML";

const std::string kStyleCss = "#sheet-styled { color: rgb(4, 5, 6); }\n";

// The script waits for load, then tries a fetch that the policy forbids. It gives violations 300
// ms to arrive, then reports the page's state in one 'report' call. Last, it tries to navigate
// away and reports location.href again 700 ms later, so the test can see the page was kept.
const std::string kMainJs = R"JS('use strict';
function imageState(id) {
  const image = document.getElementById(id);
  return image.complete ? (image.naturalWidth > 0 ? 'loaded' : 'failed') : 'pending';
}
window.addEventListener('load', async () => {
  let fetched;
  try { await fetch('http://127.0.0.1:9/elsewhere'); fetched = 'fetched'; } catch (e) { fetched = 'failed'; }
  await new Promise((resolve) => setTimeout(resolve, 300));
  const shell = window.__SHELL__;
  const violations = window.__violations.map((v) => ({ directive: v.effectiveDirective, blocked: v.blockedURI }));
  await shell.core.invoke('report', { name: 'page', value: {
    inlineRan: window.__inlineRan === true,
    initScript: window.__initScriptRan === true,
    bridgeBeforeInitScript: window.__bridgeSeenByInitScript === true,
    opener: typeof shell.opener.openUrl,
    inlineColor: getComputedStyle(document.getElementById('inline-styled')).color,
    sheetColor: getComputedStyle(document.getElementById('sheet-styled')).color,
    dataImage: imageState('data-image'),
    assetImage: imageState('asset-image'),
    missingImage: imageState('missing-image'),
    fetch: fetched,
    violations: violations,
    policy: window.__violations.length ? window.__violations[0].originalPolicy : null,
    url: location.href,
    popup: window.open('https://example.com/') === null ? 'refused' : 'opened'
  } });
  // Navigation away from the asset scheme is refused: the page stays and reports again.
  location.href = 'http://127.0.0.1:9/away';
  setTimeout(() => shell.core.invoke('report', { name: 'stayed', value: location.href }), 700);
});
)JS";

// Given as the window's initialization script, so it runs before the page's own scripts. It
// records whether the bridge object already existed at that point. It also starts collecting
// securitypolicyviolation events, so main.js can report violations raised before it loaded.
const std::string kInitScript =
    "window.__initScriptRan = true;"
    "window.__bridgeSeenByInitScript = typeof window.__SHELL__ === 'object';"
    "window.__violations = [];"
    "document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e));";

const std::string kBridgeHtml = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><script src="bridge.js"></script></head><body>bridge</body></html>
)HTML";

// The window label comes from each window's init script. Only "main" runs the command checks,
// including the malformed messages posted raw to the message handler; the echo call after them
// shows the channel still answers. Every window then tries to listen for 'ping'. On the event with
// n === 1 the listener unsubscribes itself and reports that.
const std::string kBridgeJs = R"JS('use strict';
(async function () {
  const label = window.__LABEL__;
  const shell = window.__SHELL__;
  const settle = (promise) => promise.then((value) => ({ ok: true, value: value }),
                                           (error) => ({ ok: false, error: String(error) }));
  const results = {};
  if (label === 'main') {
    results.echo = await settle(shell.core.invoke('echo', { a: [1, 'x'], b: null, c: 'é"\\' }));
    results.fail = await settle(shell.core.invoke('fail', {}));
    results.missing = await settle(shell.core.invoke('missing', {}));
    results.later = await settle(shell.core.invoke('later', {}));
    results.opener = await settle(shell.opener.openUrl('https://example.com/'));
    results.windowHide = await settle(shell.core.invoke('window|hide', {}));
    results.huge = await settle(shell.core.invoke('echo', { blob: 'x'.repeat(5 * 1024 * 1024) }));
    const channel = window.webkit.messageHandlers.__vornix_shell;
    for (const bad of ['not json', 42, '{"id": 999999, "cmd": 5}', '{"id": "x"}', '[1,2]', '{"id": -1, "cmd": "echo"}']) {
      channel.postMessage(bad);
    }
    results.afterMalformed = await settle(shell.core.invoke('echo', { still: true }));
    results.emit = await settle(shell.event.emit('noone', { x: 1 }));
  }
  results.listen = await settle(shell.event.listen('ping', (event) => {
    shell.core.invoke('report', { name: 'event-' + label, value: event });
    if (event.payload && event.payload.n === 1) {
      window.__unlisten().then(() => shell.core.invoke('report', { name: 'unlistened-' + label, value: true }));
    }
  }).then((unlisten) => { window.__unlisten = unlisten; return 'listening'; }));
  await shell.core.invoke('report', { name: 'bridge-' + label, value: results });
})();
)JS";

// Tries the application's commands and shows what came back in the document's title, since a
// page that is refused cannot report through a command either.
const std::string kRefusedJs = R"JS('use strict';
window.__tryCommands = async function () {
  const settle = (promise) => promise.then((value) => ({ ok: true, value: value }),
                                           (error) => ({ ok: false, error: String(error) }));
  const shell = window.__SHELL__;
  const results = {
    toggle: await settle(shell.core.invoke('toggle', {})),
    select: await settle(shell.core.invoke('select_microphone', { name: 'Headset' })),
    url: location.href
  };
  window.__results = results;
  document.title = JSON.stringify(results);
};
window.__tryCommands();
)JS";

// The title starts as 'waiting'. The test only accepts a title that begins with '{', which
// kRefusedJs writes once both commands have settled.
const std::string kRefusedHtml = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>waiting</title><script src="refused.js"></script></head>
<body>refused</body></html>
)HTML";

// Input that is nested deeply or that subscribes without end.
const std::string kBoundsJs = R"JS('use strict';
(async function () {
  const shell = window.__SHELL__;
  const settle = (promise) => promise.then((value) => ({ ok: true, value: value }),
                                           (error) => ({ ok: false, error: String(error) }));
  const nest = (levels) => { let value = 0; for (let i = 0; i < levels; ++i) value = [value]; return value; };
  const results = {};
  // The request object and its arguments are two levels: 62 more make 64.
  results.deepest = await settle(shell.core.invoke('depth', { v: nest(62) }));
  results.tooDeep = await settle(shell.core.invoke('depth', { v: nest(63) }));
  // Deeper than the page's own JSON writer goes: written by hand, straight to the channel.
  const channel = window.webkit.messageHandlers.__vornix_shell;
  const deep = '['.repeat(100000) + '0' + ']'.repeat(100000);
  channel.postMessage('{"id":900001,"cmd":"depth","args":{"v":' + deep + '}}');
  channel.postMessage('{"id":900002,"cmd":"event|emit","args":{"event":"ping","payload":' + deep + '}}');
  results.afterDeep = await settle(shell.core.invoke('depth', { v: 1 }));
  let accepted = 0;
  let refusal = null;
  const unlisteners = [];
  for (let i = 0; i < 300 && refusal === null; ++i) {
    try {
      unlisteners.push(await shell.event.listen('tick', () => {}));
      ++accepted;
    } catch (error) {
      refusal = String(error);
    }
  }
  results.listeners = accepted;
  results.listenRefusal = refusal;
  await unlisteners.shift()();
  results.listenAfterUnlisten = await settle(shell.event.listen('tick', () => {}).then((unlisten) => {
    unlisteners.push(unlisten);
    return 'listening';
  }));
  for (const unlisten of unlisteners) await unlisten();
  await shell.core.invoke('report', { name: 'bounds', value: results });
})();
)JS";

// The page only loads bounds.js, which does all the work and reports once under the name 'bounds'.
const std::string kBoundsHtml = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><script src="bounds.js"></script></head><body>bounds</body></html>
)HTML";

// Reports a reply and an event as the page sees them, written out again by the page.
const std::string kTextsJs = R"JS('use strict';
(async function () {
  const shell = window.__SHELL__;
  await shell.event.listen('record', (event) => {
    shell.core.invoke('report', { name: 'event', value: JSON.stringify(event.payload) });
  });
  const reply = await shell.core.invoke('texts', {});
  await shell.core.invoke('report', { name: 'reply', value: JSON.stringify(reply) });
})();
)JS";

// Only loads texts.js. The page must come from the asset table so its commands are admitted.
const std::string kTextsHtml = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><script src="texts.js"></script></head><body>texts</body></html>
)HTML";

// Key order and characters that a re-written JSON text would change.
const std::string kExactText = R"({"zeta":1,"alpha":"Micrófono “USB” ✓","__proto__":{"x":[true,null]},"m":-0.5})";

// Builds the table served under the asset scheme, keyed by path. Any path not added here, such as
// /missing.png, is not served from the table.
std::shared_ptr<TestAssets> make_assets() {
  auto assets = std::make_shared<TestAssets>();
  assets->add("/index.html", kIndexHtml);
  assets->add("/style.css", kStyleCss);
  assets->add("/main.js", kMainJs);
  assets->add("/bridge.html", kBridgeHtml);
  assets->add("/bridge.js", kBridgeJs);
  // g_base64_decode allocates the bytes and writes their count to size. They are copied into a
  // std::string (with size, so any NUL bytes are kept) before g_free releases the buffer.
  gsize size = 0;
  guchar* pixel = g_base64_decode(kPixelBase64, &size);
  assets->add("/pixel.png", std::string(reinterpret_cast<char*>(pixel), size));
  g_free(pixel);
  return assets;
}

// Each granted label gets all four event commands: emit, emit-to, listen and unlisten. A window
// whose label is not listed gets none of them. For example, page_context({"main", "side"}) yields
// eight grant entries.
Context page_context(std::vector<std::string> granted_labels) {
  Context context;
  context.product_name = "Vornix Test";
  context.identifier = "com.example.shelltest";
  context.version = "1.0.0";
  context.csp = kPolicy;
  context.assets = make_assets();
  for (const auto& label : granted_labels) {
    for (auto command : {kCommandEmit, kCommandEmitTo, kCommandListen, kCommandUnlisten}) {
      context.grant.push_back({std::string(command), label});
    }
  }
  // Both page API scripts are installed for every window, which is why the pages find
  // window.__SHELL__ with shell.core, shell.event and shell.opener.
  context.global_scripts = {std::string(page_api_script()), std::string(opener_page_api_script())};
  // "*" lets application commands come from any window label. checked_context narrows this to
  // "main".
  context.command_windows = {"*"};
  return context;
}

// The pages of the checks on senders and input, with the event commands granted to "main" and
// the application's commands admitted from "main" alone.
Context checked_context() {
  // This table replaces the one page_context built, so the index and bridge pages are not served
  // in these tests.
  auto assets = std::make_shared<TestAssets>();
  assets->add("/refused.html", kRefusedHtml);
  assets->add("/refused.js", kRefusedJs);
  assets->add("/bounds.html", kBoundsHtml);
  assets->add("/bounds.js", kBoundsJs);
  assets->add("/texts.html", kTextsHtml);
  assets->add("/texts.js", kTextsJs);
  Context context = page_context({"main"});
  context.assets = std::move(assets);
  context.command_windows = {"main"};
  return context;
}

// Windows are hidden and fixed in size unless a test changes that. init becomes the window's
// initialization script, which the tests use to set __LABEL__ or inject kInitScript.
WindowAttributes page_window(std::string label, std::string url, std::string init) {
  WindowAttributes attributes;
  attributes.label = std::move(label);
  attributes.url = std::move(url);
  attributes.title = "page";
  attributes.inner_size = {360, 156};
  attributes.resizable = false;
  attributes.decorations = false;
  attributes.visible = false;
  attributes.initialization_script = std::move(init);
  return attributes;
}

// Holds reports by reference, so reports must outlive the harness run that uses this handler. A
// true return means the call was answered here; false leaves it unhandled.
CommandHandler reporting_handler(Reports& reports) {
  return [&reports](const AppHandle& app, const Invoke& call, Reply reply) {
    // Calls that reports.take accepts are answered there. Only the rest reach the test commands
    // below.
    if (reports.take(call, reply)) return true;
    const auto* args = std::get_if<json>(&call.body);
    // args is null when the body is not JSON, so echo then falls through to false.
    if (call.command == "echo" && args != nullptr) {
      reply.resolve(json{{"window", call.window_label}, {"args", *args}}.dump());
      return true;
    }
    if (call.command == "fail") {
      reply.reject("it failed: \"quoted\"");
      return true;
    }
    if (call.command == "later") {
      // Answered from another thread after the handler returned.
      (void)app.spawn([reply] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reply.resolve("\"late\"");
      });
      return true;
    }
    // Unhandled commands reach the page as a rejection. The bridge test expects "Command missing
    // not found" for 'missing'.
    return false;
  };
}

TEST(GtkPage, AssetsServedUnderThePolicy) {
  GtkHarness harness;
  Reports reports;
  harness.builder().plugin_opener().on_command(reporting_handler(reports));
  harness.run(page_context({"main"}), [&](GtkHarness::Driver& driver) {
    driver.on_main([](const AppHandle& app) {
      WindowAttributes attributes = page_window("main", "index.html", kInitScript);
      attributes.visible = true;
      // Visible and placed only here, so that an optional screenshot shows the page.
      ASSERT_TRUE(app.create_window(attributes));
      ASSERT_TRUE(app.get_window("main")->set_position({200, 200}));
    });
    const auto page = reports.wait("page");
    ASSERT_TRUE(page) << "the page never reported";
    // The screenshot is taken only when this variable names an output file. It uses ImageMagick's
    // import on the whole root window, after a 300 ms pause for painting.
    if (const char* path = std::getenv("VORNIX_SHELL_SCREENSHOT")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const std::string command = "import -window root '" + std::string(path) + "'";
      EXPECT_EQ(std::system(command.c_str()), 0);
    }
    const json& p = *page;
    // The init script's flags show it ran, and ran after the bridge object existed. The inline
    // script in the head stays blocked.
    EXPECT_FALSE(p["inlineRan"].get<bool>()) << "an inline script without its hash ran";
    EXPECT_TRUE(p["initScript"].get<bool>());
    EXPECT_TRUE(p["bridgeBeforeInitScript"].get<bool>());
    EXPECT_EQ(p["opener"], "function");
    EXPECT_EQ(p["inlineColor"], "rgb(1, 2, 3)");
    EXPECT_EQ(p["sheetColor"], "rgb(4, 5, 6)");
    EXPECT_EQ(p["dataImage"], "loaded");
    EXPECT_EQ(p["assetImage"], "loaded");
    EXPECT_EQ(p["missingImage"], "failed");
    EXPECT_EQ(p["fetch"], "failed");
    EXPECT_EQ(p["url"], "vornix://localhost/index.html");
    EXPECT_EQ(p["popup"], "refused");
    // The header carries the policy with every script's hash added for scripts.
    EXPECT_EQ(p["policy"], std::string(kPolicy) + "; script-src 'self' " +
                               vornix_test::sha256_source(kMainJs) + " " +
                               vornix_test::sha256_source(kBridgeJs));
    bool inline_refused = false;
    bool fetch_refused = false;
    for (const auto& violation : p["violations"]) {
      const std::string directive = violation["directive"];
      const std::string blocked = violation["blocked"];
      // Per the CSP events, a blocked inline script reports blockedURI "inline" under a script-src
      // directive. The blocked fetch reports its URL under connect-src.
      if (directive.starts_with("script-src") && blocked == "inline") inline_refused = true;
      if (directive == "connect-src" && blocked.starts_with("http://127.0.0.1:9")) fetch_refused = true;
    }
    EXPECT_TRUE(inline_refused) << p["violations"].dump();
    EXPECT_TRUE(fetch_refused) << p["violations"].dump();
    const auto stayed = reports.wait("stayed");
    ASSERT_TRUE(stayed) << "the page was navigated away";
    EXPECT_EQ(*stayed, "vornix://localhost/index.html");
  });
}

TEST(GtkPage, BridgeRoundTripsGrantAndEvents) {
  GtkHarness harness;
  Reports reports;
  harness.builder().plugin_opener().on_command(reporting_handler(reports));
  harness.run(page_context({"main", "side"}), [&](GtkHarness::Driver& driver) {
    driver.on_main([](const AppHandle& app) {
      // "main" and "side" hold the event grant and "other" does not, so only other's listen call
      // is expected to fail.
      for (const char* label : {"main", "side", "other"}) {
        ASSERT_TRUE(app.create_window(page_window(
            label, "bridge.html", "window.__LABEL__ = '" + std::string(label) + "';")));
      }
    });
    const auto main = reports.wait("bridge-main");
    const auto side = reports.wait("bridge-side");
    const auto other = reports.wait("bridge-other");
    ASSERT_TRUE(main && side && other) << "a page never reported";
    const json& m = *main;
    EXPECT_EQ(m["echo"], (json{{"ok", true},
                               {"value", {{"window", "main"}, {"args", {{"a", {1, "x"}}, {"b", nullptr}, {"c", "é\"\\"}}}}}}));
    EXPECT_EQ(m["fail"], (json{{"ok", false}, {"error", "it failed: \"quoted\""}}));
    EXPECT_EQ(m["missing"], (json{{"ok", false}, {"error", "Command missing not found"}}));
    EXPECT_EQ(m["later"], (json{{"ok", true}, {"value", "late"}}));
    EXPECT_EQ(m["opener"],
              (json{{"ok", false}, {"error", "opener|open_url not allowed for window \"main\""}}));
    EXPECT_EQ(m["windowHide"],
              (json{{"ok", false}, {"error", "window|hide not allowed for window \"main\""}}));
    // The 5 MiB string makes the request too large to be taken at all.
    EXPECT_EQ(m["huge"], (json{{"ok", false}, {"error", "the request is too large"}}));
    EXPECT_EQ(m["afterMalformed"]["ok"], true);
    EXPECT_EQ(m["emit"], (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(m["listen"], (json{{"ok", true}, {"value", "listening"}}));
    EXPECT_EQ((*side)["listen"], (json{{"ok", true}, {"value", "listening"}}));
    EXPECT_EQ((*other)["listen"],
              (json{{"ok", false}, {"error", "event|listen not allowed for window \"other\""}}));

    // An event to "main" reaches main's listener only; the listener then unsubscribes.
    ASSERT_TRUE(driver.app().emit_to("main", "ping", R"({"n":1})"));
    const auto first = reports.wait("event-main");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["event"], "ping");
    EXPECT_EQ((*first)["payload"], (json{{"n", 1}}));
    EXPECT_TRUE((*first)["id"].is_number_integer());
    ASSERT_TRUE(reports.wait("unlistened-main"));
    ASSERT_TRUE(driver.app().emit_to("side", "ping", R"({"n":2})"));
    const auto second = reports.wait("event-side");
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["payload"], (json{{"n", 2}}));
    ASSERT_TRUE(driver.app().emit_to("main", "ping", R"({"n":3})"));
    ASSERT_TRUE(driver.app().emit("ping", R"({"n":4})"));
    // Waits for side's second event report, which must be the broadcast n=4, not n=3.
    const auto fourth = reports.wait("event-side", 2);
    ASSERT_TRUE(fourth);
    EXPECT_EQ((*fourth)["payload"], (json{{"n", 4}}));
    // The pause gives stray events time to arrive before the counts are checked: main saw only
    // n=1, side saw n=2 and n=4, and other saw nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(reports.get("event-main").size(), 1u);
    EXPECT_EQ(reports.get("event-side").size(), 2u);
    EXPECT_TRUE(reports.get("event-other").empty());
  });
}

// The web view of a window, for loading what the asset scheme would never serve.
WebKitWebView* view_of(const AppHandle& app, const std::string& label) {
  auto native = app.get_window(label)->native_window();
  // The web view is taken to be the GtkBin child of the native window. Without a native window
  // this returns nullptr.
  return native ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(*native))) : nullptr;
}

std::string title_of(const AppHandle& app, const std::string& label) {
  const char* title = webkit_web_view_get_title(view_of(app, label));
  // Before a page sets a title WebKit gives null, which becomes an empty string here.
  return title != nullptr ? title : "";
}

// The handler records every call it receives under the lock. At the end, only main's two calls
// from the table page may appear.
TEST(GtkPage, ApplicationCommandsOnlyFromTheMainWindowsAssetPage) {
  GtkHarness harness;
  std::mutex mutex;
  std::vector<std::string> handled;
  harness.builder().on_command([&](const AppHandle&, const Invoke& call, Reply reply) {
    std::lock_guard lock(mutex);
    handled.push_back(call.window_label + " " + call.command);
    reply.resolve("null");
    return true;
  });
  harness.run(checked_context(), [&](GtkHarness::Driver& driver) {
    driver.on_main([](const AppHandle& app) {
      // "side" shows a page of the asset table; "main" one that the table does not hold.
      ASSERT_TRUE(app.create_window(page_window("side", "refused.html", "")));
      // "main" starts on about:blank, then gets kRefusedJs inline through load_html with
      // about:blank as its base. Its page is therefore not from the asset table, even though its
      // label is admitted.
      ASSERT_TRUE(app.create_window(page_window("main", "about:blank", "")));
      webkit_web_view_load_html(view_of(app, "main"),
                                ("<!doctype html><title>waiting</title><script>" + kRefusedJs + "</script>")
                                    .c_str(),
                                "about:blank");
    });
    std::map<std::string, json> results;
    ASSERT_TRUE(driver.wait_until([&](const AppHandle& app) {
      for (const char* label : {"main", "side"}) {
        const std::string title = title_of(app, label);
        // Titles are read until both pages have written JSON. The initial 'waiting' title, or an
        // empty one, is skipped.
        if (title.starts_with("{")) results[label] = json::parse(title);
      }
      return results.size() == 2;
    })) << "a page never answered";
    EXPECT_EQ(results["main"]["url"], "about:blank");
    EXPECT_EQ(results["side"]["url"], "vornix://localhost/refused.html");
    for (const auto& [label, result] : results) {
      SCOPED_TRACE(label);
      for (const char* command : {"toggle", "select_microphone"}) {
        // The page stores the select_microphone result under "select", so the key is mapped from
        // the command name.
        const std::string key = command == std::string("toggle") ? "toggle" : "select";
        // Two different refusals give the same message: "side" is not in command_windows, and
        // main's about:blank page is not from the table.
        EXPECT_EQ(result[key], (json{{"ok", false},
                                     {"error", std::string(command) + " not allowed for window \"" +
                                                   label + "\""}}));
      }
    }
    // The same page from the table in "main" is admitted.
    driver.on_main([](const AppHandle& app) {
      // Loads the table's refused.html into "main" itself. With both the label and the page
      // admitted, the commands should reach the handler.
      webkit_web_view_load_uri(view_of(app, "main"), "vornix://localhost/refused.html");
    });
    json admitted;
    ASSERT_TRUE(driver.wait_until([&](const AppHandle& app) {
      const std::string title = title_of(app, "main");
      if (!title.starts_with("{")) return false;
      admitted = json::parse(title);
      // main's title may still hold the about:blank results for a while. The loop therefore waits
      // until the reported URL is the table page.
      return admitted["url"] == "vornix://localhost/refused.html";
    }));
    EXPECT_EQ(admitted["toggle"], (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(admitted["select"], (json{{"ok", true}, {"value", nullptr}}));
  });
  std::lock_guard lock(mutex);
  EXPECT_EQ(handled, (std::vector<std::string>{"main toggle", "main select_microphone"}));
}

TEST(GtkPage, NestingAndListenersAreBounded) {
  GtkHarness harness;
  Reports reports;
  // The handler writes this and the test body reads it after the page reports, so an atomic is
  // used for sharing.
  std::atomic<int> deepest_seen{0};
  harness.builder().on_command([&](const AppHandle&, const Invoke& call, Reply reply) {
    if (reports.take(call, reply)) return true;
    const auto* args = std::get_if<json>(&call.body);
    if (call.command == "depth" && args != nullptr) {
      // Walked without recursion: how deep the arguments arrived.
      int depth = 0;
      // Follows the first element of each nested array until a non-array is reached. For example,
      // nest(62) gives 62. Because it uses a loop rather than recursion, even a deep value would
      // not grow the stack here.
      for (const json* value = &args->at("v"); value->is_array(); value = &value->front()) ++depth;
      // A load then a store, not one atomic update. It keeps the largest depth any depth call
      // delivered.
      deepest_seen = std::max(deepest_seen.load(), depth);
      reply.resolve(std::to_string(depth));
      return true;
    }
    return false;
  });
  harness.run(checked_context(), [&](GtkHarness::Driver& driver) {
    driver.on_main([](const AppHandle& app) {
      ASSERT_TRUE(app.create_window(page_window("main", "bounds.html", "")));
    });
    const auto bounds = reports.wait("bounds");
    ASSERT_TRUE(bounds) << "the page never reported";
    const json& b = *bounds;
    SCOPED_TRACE(b.dump());
    // Depth counting starts at the request object: the request and its args make 2 levels, and
    // nest(62) adds 62, for 64, which is accepted. nest(63) makes 65 and is refused.
    EXPECT_EQ(b["deepest"], (json{{"ok", true}, {"value", 62}}));
    EXPECT_EQ(b["tooDeep"],
              (json{{"ok", false}, {"error", "the request is nested more than 64 levels deep"}}));
    // The hand-written requests 100,000 levels deep were refused too, without harm.
    EXPECT_EQ(b["afterDeep"], (json{{"ok", true}, {"value", 0}}));
    // 62 shows that neither the nest(63) call nor the two 100,000-level raw messages ever reached
    // the handler. afterDeep's value 0 comes from v being 1, which is not an array.
    EXPECT_EQ(deepest_seen.load(), 62);
    // The loop stops at the first refusal, so 256 means the 257th listen was refused. After one
    // unlisten, a new listen must be accepted again.
    EXPECT_EQ(b["listeners"], 256);
    EXPECT_EQ(b["listenRefusal"], "the window \"main\" has 256 listeners, the most it may have");
    EXPECT_EQ(b["listenAfterUnlisten"], (json{{"ok", true}, {"value", "listening"}}));
  });
}

// A reply and an event hand the page the very text the program wrote.
TEST(GtkPage, RepliesAndEventsArriveAsWritten) {
  GtkHarness harness;
  Reports reports;
  harness.builder().on_command([&](const AppHandle&, const Invoke& call, Reply reply) {
    if (reports.take(call, reply)) return true;
    if (call.command == "texts") {
      reply.resolve(kExactText);
      return true;
    }
    return false;
  });
  harness.run(checked_context(), [&](GtkHarness::Driver& driver) {
    driver.on_main([](const AppHandle& app) {
      ASSERT_TRUE(app.create_window(page_window("main", "texts.html", "")));
    });
    const auto reply = reports.wait("reply");
    ASSERT_TRUE(reply) << "the page never reported";
    EXPECT_EQ(*reply, kExactText);
    ASSERT_TRUE(driver.app().emit_to("main", "record", kExactText));
    const auto event = reports.wait("event");
    ASSERT_TRUE(event) << "the event never reached the page";
    EXPECT_EQ(*event, kExactText);
  });
}

// Evaluates `script` in the window's page and gives its value as a string once WebKit answers.
std::string evaluate_in_page(GtkHarness::Driver& driver, const std::string& label,
                             const std::string& script) {
  // The answer lives in a shared_ptr, so the WebKit callback can still write to it if wait_until
  // gives up first and this function has returned.
  auto answer = std::make_shared<std::optional<std::string>>();
  driver.on_main([&](const AppHandle& app) {
    webkit_web_view_evaluate_javascript(
        view_of(app, label), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
        nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::optional<std::string>>> out(
              static_cast<std::shared_ptr<std::optional<std::string>>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value == nullptr) {
            **out = std::string("error: ") + (error != nullptr ? error->message : "?");
            if (error != nullptr) g_error_free(error);
            return;
          }
          gchar* text = jsc_value_to_string(value);
          **out = text != nullptr ? text : "";
          g_free(text);
          g_object_unref(value);
        },
        new std::shared_ptr<std::optional<std::string>>(answer));
  });
  // The predicate holds its own copy of answer, so it stays valid for as long as the driver keeps
  // it.
  if (!driver.wait_until([answer](const AppHandle&) { return answer->has_value(); })) {
    return "no answer";
  }
  return **answer;
}

// Evaluates `script` until its value differs from `nothing`; that value, or `nothing` after 30 s.
std::string wait_for_page_value(GtkHarness::Driver& driver, const std::string& label,
                                const std::string& script, const std::string& nothing) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string value = nothing;
  // Re-evaluates every 50 ms. Each evaluate_in_page call may itself wait in driver.wait_until, so
  // the total time can run past the 30 s deadline by one such wait.
  while (std::chrono::steady_clock::now() < deadline) {
    value = evaluate_in_page(driver, label, script);
    if (value != nothing) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return value;
}

bool page_loaded(const AppHandle& app, const std::string& label, const std::string& uri) {
  WebKitWebView* view = view_of(app, label);
  const char* now = webkit_web_view_get_uri(view);
  // A page counts as loaded only when WebKit has stopped loading and its current URI equals uri
  // exactly. A null URI never matches.
  return !webkit_web_view_is_loading(view) && now != nullptr && now == uri;
}

// Text quoted for page script reads back in the page as the very characters it was: a NUL
// followed by a digit stays a NUL and that digit.
TEST(GtkPage, QuotedTextReadsBackAsWritten) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::uint32_t> code_points;
  };
  // Each row pairs raw bytes with the code points the page must read back. In a JavaScript
  // literal, a NUL written as \0 before a digit would read as a different escape, which the first
  // four rows cover. Invalid UTF-8 reads back as U+FFFD.
  const std::vector<Row> rows = {
      {"nul then 0", std::string{'\0', '0'}, {0, '0'}},
      {"nul then 1", std::string{'\0', '1'}, {0, '1'}},
      {"nul then 8", std::string{'\0', '8'}, {0, '8'}},
      {"nul then x and hex digits", std::string{'\0', 'x', '4', '1'}, {0, 'x', '4', '1'}},
      {"short escapes", "\t\r\n", {9, 13, 10}},
      {"quote and backslash", "\"\\", {'"', '\\'}},
      {"controls", "\x01\x1b\x7f", {1, 0x1b, 0x7f}},
      {"line separator",
       "a\xe2\x80\xa8"
       "b",
       {'a', 0x2028, 'b'}},
      {"accent and emoji", "\xc3\xb3\xf0\x9f\x8e\xa4", {0xf3, 0x1f3a4}},
      {"broken utf-8", "a\xff", {'a', 0xfffd}},
  };
  GtkHarness harness;
  harness.run(checked_context(), [&](GtkHarness::Driver& driver) {
    driver.on_main([](const AppHandle& app) {
      ASSERT_TRUE(app.create_window(page_window("main", "about:blank", "")));
    });
    ASSERT_TRUE(driver.wait_until(
        [](const AppHandle& app) { return page_loaded(app, "main", "about:blank"); }));
    // Builds the expected text the same way the page joins its result. For example, "nul then 0"
    // gives "0,48", and "accent and emoji" gives "243,127908", because Array.from walks the string
    // by code point.
    for (const auto& row : rows) {
      std::string expected;
      for (const auto code : row.code_points) {
        if (!expected.empty()) expected += ',';
        expected += std::to_string(code);
      }
      EXPECT_EQ(evaluate_in_page(driver, "main",
                                 "Array.from(" + vornix_base::quote_script_string(row.text) +
                                     ", (c) => c.codePointAt(0)).join(',')"),
                expected)
          << row.name;
    }
  });
}

// A path of the scheme that the table lacks is answered 404 under the same policy, and a page
// there (the window's init scripts run in it) is no page of the table: no command is taken.
TEST(GtkPage, UnlistedPathAnsweredUnderThePolicyWithoutCommands) {
  GtkHarness harness;
  std::mutex mutex;
  std::vector<std::string> handled;
  harness.builder().on_command([&](const AppHandle&, const Invoke& call, Reply reply) {
    std::lock_guard lock(mutex);
    handled.push_back(call.window_label + " " + call.command);
    // Rejects every call but records it first. An empty list at the end shows that no command from
    // the unlisted page reached the handler.
    reply.reject("Command " + call.command + " not found");
    return true;
  });
  const std::string unlisted = "vornix://localhost/unlisted.html";
  harness.run(checked_context(), [&](GtkHarness::Driver& driver) {
    driver.on_main([&](const AppHandle& app) {
      // The init script and kRefusedJs are given together as the window's initialization script,
      // since a 404 body serves no page scripts. This lets the 404 page both collect violations
      // and try the commands.
      ASSERT_TRUE(app.create_window(page_window("main", unlisted, kInitScript + kRefusedJs)));
    });
    ASSERT_TRUE(driver.wait_until(
        [&](const AppHandle& app) { return page_loaded(app, "main", unlisted); }));
    const std::string results =
        wait_for_page_value(driver, "main", "JSON.stringify(window.__results || null)", "null");
    ASSERT_NE(results, "null") << "the page's calls were never answered";
    const json r = json::parse(results);
    EXPECT_EQ(r["url"], unlisted);
    for (const char* command : {"toggle", "select"}) {
      const std::string name = command == std::string("toggle") ? "toggle" : "select_microphone";
      EXPECT_EQ(r[command],
                (json{{"ok", false}, {"error", name + " not allowed for window \"main\""}}));
    }
    EXPECT_EQ(evaluate_in_page(driver, "main", "document.body.innerText.trim()"), "Not Found");
    // A request the policy forbids, made from the 404 page, is refused under that policy.
    (void)evaluate_in_page(driver, "main",
                           "fetch('http://127.0.0.1:9/elsewhere').catch(() => 0); 0");
    // The policy read back here is kPolicy alone, with no script hashes appended, unlike the
    // header on the table's pages.
    EXPECT_EQ(wait_for_page_value(
                  driver, "main",
                  "window.__violations.length ? window.__violations[0].originalPolicy : ''", ""),
              kPolicy);
  });
  std::lock_guard lock(mutex);
  // gtest evaluates the streamed message only when the check fails, so front() runs only on a
  // non-empty list.
  EXPECT_TRUE(handled.empty()) << handled.front();
}

// A command name holding NUL comes back in its rejection as it was sent.
TEST(GtkPage, RejectionEchoesTheCommandNameExactly) {
  GtkHarness harness;
  // Declines every command, so any invoke ends in the "Command <name> not found" rejection.
  harness.builder().on_command([](const AppHandle&, const Invoke&, Reply) { return false; });
  harness.run(checked_context(), [&](GtkHarness::Driver& driver) {
    driver.on_main([](const AppHandle& app) {
      ASSERT_TRUE(app.create_window(page_window("main", "texts.html", "")));
    });
    ASSERT_TRUE(driver.wait_until([](const AppHandle& app) {
      return page_loaded(app, "main", "vornix://localhost/texts.html");
    }));
    (void)evaluate_in_page(driver, "main",
                           "window.__SHELL__.core.invoke('x\\u00001', {}).catch((e) => {"
                           " window.__rejection = Array.from(String(e), (c) => c.codePointAt(0))"
                           ".join(','); }); 0");
    const std::string codes =
        wait_for_page_value(driver, "main", "String(window.__rejection || '')", "");
    std::string expected;
    const std::string rejection = std::string("Command x") + '\0' + "1 not found";
    // Every character of the expected rejection is ASCII or NUL, so each byte equals the code
    // point the page reports.
    for (const unsigned char c : rejection) {
      if (!expected.empty()) expected += ',';
      expected += std::to_string(c);
    }
    EXPECT_EQ(codes, expected);
  });
}

}  // namespace
}  // namespace vornix_shell
