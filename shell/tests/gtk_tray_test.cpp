// The status-bar icon on the gtk backend, seen from the session bus the way a desktop panel sees
// it: a StatusNotifierItem registered with the watcher, its properties and signals, Activate, and
// the menu exported through dbusmenu.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "support/bus_peer.hpp"
#include "support/gtk_harness.hpp"
#include "support/printers.hpp"
#include "vornix/shell/app.hpp"

namespace vornix_shell {
namespace {

using vornix_test::BusPeer;
using vornix_test::DesktopSession;
using vornix_test::GtkHarness;

// The item's interface, reached at kItemPath under the well-known service name the item registers;
// every property read and the Activate call below go to it.
constexpr const char* kItem = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
// The menu is called at the item's unique owner name and at the object path from the item's Menu
// property, not at the well-known service name.
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// The identifier and product name come back from the bus: Id is this identifier joined to the icon
// id, and Title is the product name.
Context tray_context() {
  Context context;
  context.product_name = "Vornix Test";
  context.identifier = "com.example.shelltest";
  context.version = "1.0.0";
  return context;
}

// A 2 x 1 template image: black, one opaque and one half-transparent pixel.
Image template_image() { return Image{{0, 0, 0, 255, 0, 0, 0, 128}, 2, 1}; }

// The tray's callbacks append here while the test body reads, so every access to either vector
// takes the mutex.
struct Recorded {
  std::mutex mutex;
  std::vector<TrayIconEvent> clicks;
  std::vector<std::string> menu;
};

// Builds the menu and the icon the way the program does.
SetupHook tray_setup(Recorded& recorded) {
  // The items are created toggle first, but the menu lists About first, so the exported layout
  // puts "Turn on" at row 1. Any failed item or menu ends setup with an Error, and a setup error
  // ends the run.
  return [&recorded](AppHandle& app) -> std::expected<void, Error> {
    auto toggle = app.create_menu_item("toggle", "Turn on");
    auto about = app.create_menu_item("about", "About");
    auto open = app.create_menu_item("open", "Open");
    auto separator = app.create_separator();
    auto quit = app.create_menu_item("quit", "Quit");
    if (!toggle || !about || !open || !separator || !quit) return std::unexpected(Error{"items"});
    auto menu = app.create_menu({*about, *toggle, *open, *separator, *quit});
    if (!menu) return std::unexpected(menu.error());
    // Handing the toggle item to the app's state is how the test later reaches it through
    // app.state<MenuItem>() to relabel it.
    app.manage(*toggle);
    TrayIconAttributes icon;
    icon.id = "main";
    icon.icon = template_image();
    // A template icon goes out recoloured white with its alpha kept: the black RGBA pixel {0, 0,
    // 0, 255} is read back as ARGB {255, 255, 255, 255}, and {0, 0, 0, 128} as {128, 255, 255,
    // 255}.
    icon.icon_as_template = true;
    icon.tooltip = "Vornix - Off";
    icon.menu = *menu;
    // With this off, the item reports ItemIsMenu as false and the host's Activate reaches
    // on_tray_icon_event as a click.
    icon.menu_on_left_click = false;
    icon.on_menu_event = [&recorded](const AppHandle&, const MenuEvent& event) {
      std::lock_guard lock(recorded.mutex);
      recorded.menu.push_back(event.id);
    };
    icon.on_tray_icon_event = [&recorded](const AppHandle&, const TrayIconEvent& event) {
      std::lock_guard lock(recorded.mutex);
      recorded.clicks.push_back(event);
    };
    if (auto built = app.build_tray_icon(std::move(icon)); !built) return std::unexpected(built.error());
    return {};
  };
}

// The property comes back as a variant this function releases, so the text is copied into a
// std::string before the unref.
std::string string_property(BusPeer& peer, const std::string& service, const char* name) {
  GVariant* value = peer.property(service, kItemPath, kItem, name);
  std::string text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return text;
}

// ToolTip is a struct whose child at index 2 is the title. "&s" only borrows the string from the
// variant, so it is copied before the variant is released.
std::string tooltip_text(BusPeer& peer, const std::string& service) {
  GVariant* value = peer.property(service, kItemPath, kItem, "ToolTip");
  const gchar* title = nullptr;
  g_variant_get_child(value, 2, "&s", &title);
  std::string text = title;
  g_variant_unref(value);
  return text;
}

// One IconPixmap entry. The bytes are in ARGB order, and the defaulted == compares size and bytes
// together.
struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
  bool operator==(const Pixmap&) const = default;
};

// IconPixmap is an array of (ii ay) tuples, one per size. "@ay" hands each byte array back as its
// own reference, so each is released inside the loop. g_variant_get_fixed_array with element size
// 1 points into that variant, so the bytes are copied into the vector first.
std::vector<Pixmap> pixmaps(BusPeer& peer, const std::string& service) {
  GVariant* value = peer.property(service, kItemPath, kItem, "IconPixmap");
  std::vector<Pixmap> list;
  GVariantIter iter;
  g_variant_iter_init(&iter, value);
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &bytes)) {
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
    list.push_back({width, height, std::vector<std::uint8_t>(data, data + size)});
    g_variant_unref(bytes);
  }
  g_variant_unref(value);
  return list;
}

// One top-level entry of the exported menu. The label or type stays empty when the entry's
// property map lacks that key.
struct MenuRow {
  int id = 0;
  std::string label;
  std::string type;
};

// The top level of the exported menu, in order; waits for the export, which comes up
// asynchronously.
std::vector<MenuRow> menu_layout(BusPeer& peer, const std::string& owner, const std::string& path) {
  // peer.call throws until the exporter answers, so GetLayout is retried up to 100 times, 50 ms
  // apart, which gives about 5 seconds. The loop stops at the first reply.
  GVariant* reply = nullptr;
  for (int attempt = 0; attempt < 100 && reply == nullptr; ++attempt) {
    try {
      // The arguments ask for parent 0 (the root) at unlimited depth (-1). The empty,
      // null-terminated list of property names asks for every property.
      const char* names[] = {nullptr};
      reply = peer.call(owner, path, kMenuInterface, "GetLayout",
                        g_variant_new("(ii^as)", 0, -1, names));
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (reply == nullptr) throw std::runtime_error("the menu was never exported");
  guint revision = 0;
  GVariant* layout = nullptr;
  // The reply is (revision, layout), and layout is (id, properties, children). Only the root's
  // children, at index 2, are walked, so deeper entries are not read.
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  std::vector<MenuRow> rows;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Each child comes boxed in a variant ("av") and is unwrapped before its (id, properties,
    // children) is read. The nullptr skips the child's own children.
    GVariant* child = g_variant_get_variant(boxed);
    MenuRow row;
    GVariant* properties = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &row.id, &properties, nullptr);
    const gchar* text = nullptr;
    // "&s" borrows from properties, so the text is copied into the row before properties is
    // released.
    if (g_variant_lookup(properties, "label", "&s", &text)) row.label = text;
    if (g_variant_lookup(properties, "type", "&s", &text)) row.type = text;
    rows.push_back(row);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return rows;
}

// Plays the panel's side on the private session bus: a watcher is started first, and the whole
// conversation with the item runs inside the driver while the app's loop is live.
TEST(GtkTray, RegistersAndAnswersAPanel) {
  DesktopSession::start();
  BusPeer peer(DesktopSession::start().bus_address());
  peer.start_watcher();
  GtkHarness harness;
  Recorded recorded;
  harness.builder().setup(tray_setup(recorded));
  harness.run(tray_context(), [&](GtkHarness::Driver& driver) {
    // The registration carries both names. The service starts with the item interface plus a dash,
    // and the sender is the unique name that owns it and serves the menu.
    ASSERT_TRUE(peer.wait_registrations(1)) << "the item never registered";
    const auto registration = peer.registrations().front();
    const std::string service = registration.service;
    const std::string owner = registration.sender;
    EXPECT_TRUE(service.starts_with("org.kde.StatusNotifierItem-")) << service;
    EXPECT_EQ(peer.owner(service), owner);

    // The Id is the context identifier "com.example.shelltest" with the icon id "main" appended
    // after a dot.
    EXPECT_EQ(string_property(peer, service, "Id"), "com.example.shelltest.main");
    EXPECT_EQ(string_property(peer, service, "Title"), "Vornix Test");
    EXPECT_EQ(string_property(peer, service, "Status"), "Active");
    EXPECT_EQ(tooltip_text(peer, service), "Vornix - Off");
    GVariant* is_menu = peer.property(service, kItemPath, kItem, "ItemIsMenu");
    EXPECT_FALSE(g_variant_get_boolean(is_menu));
    g_variant_unref(is_menu);
    // A template image goes out white (ARGB, network order), its alpha kept.
    EXPECT_EQ(pixmaps(peer, service),
              (std::vector<Pixmap>{{2, 1, {255, 255, 255, 255, 128, 255, 255, 255}}}));

    // A primary click: the host calls Activate with the pointer's position.
    GVariant* reply = peer.call(service, kItemPath, kItem, "Activate", g_variant_new("(ii)", 120, 7));
    g_variant_unref(reply);
    // Activate is handled asynchronously, so the driver polls until a click is recorded. The
    // pointer position (120, 7) passed in Activate must come back unchanged.
    ASSERT_TRUE(driver.wait_until([&](const AppHandle&) {
      std::lock_guard lock(recorded.mutex);
      return !recorded.clicks.empty();
    }));
    {
      std::lock_guard lock(recorded.mutex);
      const TrayIconEvent& click = recorded.clicks.front();
      EXPECT_EQ(click.id, "main");
      EXPECT_EQ(click.kind, TrayIconEventKind::kClick);
      EXPECT_EQ(click.button, MouseButton::kLeft);
      EXPECT_EQ(click.button_state, MouseButtonState::kUp);
      EXPECT_EQ(click.x, 120);
      EXPECT_EQ(click.y, 7);
      // Activate carries only a point, so the click's rect is a zero-size PhysicalRect at that
      // point.
      ASSERT_TRUE(std::holds_alternative<PhysicalRect>(click.rect));
      EXPECT_EQ(std::get<PhysicalRect>(click.rect), (PhysicalRect{120, 7, 0, 0}));
    }

    // The menu as the panel reads it, and a click on its "toggle" entry.
    GVariant* menu_path = peer.property(service, kItemPath, kItem, "Menu");
    // The Menu property is an object path. It is copied before the variant is released because the
    // path is used for every later menu call.
    const std::string path = g_variant_get_string(menu_path, nullptr);
    g_variant_unref(menu_path);
    // The export can lag the registration, which is why menu_layout retries.
    auto rows = menu_layout(peer, owner, path);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].label, "About");
    EXPECT_EQ(rows[1].label, "Turn on");
    EXPECT_EQ(rows[2].label, "Open");
    EXPECT_EQ(rows[3].type, "separator");
    EXPECT_EQ(rows[4].label, "Quit");
    // Sends a dbusmenu "clicked" Event to the numeric id of row 1 ("Turn on"). The app must report
    // it by the item's own id, "toggle", not by the numeric id.
    reply = peer.call(owner, path, kMenuInterface, "Event",
                      g_variant_new("(isvu)", rows[1].id, "clicked", g_variant_new_int32(0), 0u));
    g_variant_unref(reply);
    ASSERT_TRUE(driver.wait_until([&](const AppHandle&) {
      std::lock_guard lock(recorded.mutex);
      return !recorded.menu.empty();
    }));
    {
      std::lock_guard lock(recorded.mutex);
      EXPECT_EQ(recorded.menu, (std::vector<std::string>{"toggle"}));
    }
    // Relabels the managed item on the main thread. The next GetLayout must show the new label, so
    // the export follows later item changes.
    driver.on_main([](const AppHandle& app) {
      ASSERT_TRUE(app.state<MenuItem>().set_text("Turn off"));
      EXPECT_EQ(*app.state<MenuItem>().text(), "Turn off");
    });
    EXPECT_EQ(menu_layout(peer, owner, path)[1].label, "Turn off");

    // Changes are signalled and read back.
    const int tooltips = peer.signal_count(owner, "NewToolTip");
    const int icons = peer.signal_count(owner, "NewIcon");
    driver.on_main([](const AppHandle& app) {
      auto tray = app.tray_by_id("main");
      ASSERT_TRUE(tray);
      ASSERT_TRUE(tray->set_tooltip("Vornix - On"));
      ASSERT_TRUE(tray->set_icon(Image{{10, 20, 30, 255}, 1, 1}));
      ASSERT_TRUE(tray->set_icon_as_template(false));
      EXPECT_EQ(*tray->rect(), std::nullopt);  // the protocol never says where the icon is
    });
    EXPECT_TRUE(peer.wait_signals(owner, "NewToolTip", tooltips + 1));
    // Two NewIcon signals are awaited after the two icon changes (set_icon and
    // set_icon_as_template).
    EXPECT_TRUE(peer.wait_signals(owner, "NewIcon", icons + 2));
    EXPECT_EQ(tooltip_text(peer, service), "Vornix - On");
    // With the template flag off, the colour is kept: RGBA {10, 20, 30, 255} goes out as ARGB
    // {255, 10, 20, 30}.
    EXPECT_EQ(pixmaps(peer, service), (std::vector<Pixmap>{{1, 1, {255, 10, 20, 30}}}));

    // An image whose pixels do not fill its size is refused as building the icon refuses it,
    // and the panel keeps reading the icon it had.
    driver.on_main([](const AppHandle& app) {
      const auto tray = app.tray_by_id("main");
      // A 16x16 image needs 1024 bytes but has 4, and a 1x1 image needs 4 but has 5. A 0x1 image
      // needs none but has 4. The empty 0x0 image is refused even though its byte count matches.
      for (const Image& image : {Image{{1, 2, 3, 4}, 16, 16}, Image{{1, 2, 3, 4, 5}, 1, 1},
                                 Image{{}, 0, 0}, Image{{1, 2, 3, 4}, 0, 1}}) {
        const auto set = tray->set_icon(image);
        ASSERT_FALSE(set.has_value()) << image.width << " x " << image.height;
        EXPECT_EQ(set.error().message, "the icon image's size does not match its pixels");
      }
      // Setting the same 1x1 image again after the refusals must leave the panel reading the same
      // pixmap as before.
      ASSERT_TRUE(tray->set_icon(std::nullopt));
      ASSERT_TRUE(tray->set_icon(Image{{10, 20, 30, 255}, 1, 1}));
    });
    EXPECT_EQ(pixmaps(peer, service), (std::vector<Pixmap>{{1, 1, {255, 10, 20, 30}}}));

    // A panel that restarts gets the item again.
    peer.stop_watcher();
    peer.start_watcher();
    ASSERT_TRUE(peer.wait_registrations(2)) << "the restarted watcher did not get the item";
    EXPECT_EQ(peer.registrations()[1].service, service);
  });
}

// The tray icon exists without a watcher, and nothing registers during the 200 ms wait. Once a
// watcher starts, the item registers, and run returns the code passed to app.exit.
TEST(GtkTray, RunsWithoutAWatcherAndRegistersWhenOneComes) {
  DesktopSession::start();
  BusPeer peer(DesktopSession::start().bus_address());
  GtkHarness harness;
  Recorded recorded;
  harness.builder().setup(tray_setup(recorded));
  const int code = harness.run(tray_context(), [&](GtkHarness::Driver& driver) {
    EXPECT_TRUE(driver.on_main([](const AppHandle& app) { return app.tray_by_id("main").has_value(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(peer.registrations().empty());
    peer.start_watcher();
    EXPECT_TRUE(peer.wait_registrations(1));
    driver.on_main([](const AppHandle& app) { app.exit(3); });
  });
  EXPECT_EQ(code, 3);
}

}  // namespace
}  // namespace vornix_shell
