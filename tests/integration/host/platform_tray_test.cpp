// The tray family: page trays beside the shell's own, their images, and what status-area hosts see.

#include <set>
#include <vector>

#include "platform_fixture.hpp"
#include "integration/bus_probe.hpp"

namespace {

using namespace platform_test;

TEST(PlatformCommands, PageTraysBesideTheShellsOwn) {
  json out = run_in("main", R"JS(
    var out = {};
    var quit = await call("menu.new", { kind: "MenuItem", options: { id: "page-quit", text: "Quit" } });
    var menu = await call("menu.new", { kind: "Menu", options: { items: [[quit.ok[0], "MenuItem"]] } });
    var rgba = [];
    for (var i = 0; i < 16 * 16; i++) rgba.push(200, 40, 40, 255);
    var icon = await call("image.new", { rgba: rgba, width: 16, height: 16 });
    out.noIcon = await call("tray.new", { options: { id: "bare" } });
    var tray = await call("tray.new", { options: { id: "page-tray", icon: icon.ok, tooltip: "Page", menu: [menu.ok[0], "Menu"] } });
    if (!tray.ok) return tray;
    out.id = tray.ok && tray.ok[1];
    out.tooltip = await call("tray.set_tooltip", { rid: tray.ok[0], tooltip: "Still the page" });
    out.found = typeof (await call("tray.get_by_id", { id: "page-tray" })).ok;
    out.none = await call("tray.get_by_id", { id: "no-such-tray" });
    out.again = await call("tray.new", { options: { id: "page-tray", icon: icon.ok } });
    out.visible = await call("tray.set_visible", { rid: tray.ok[0], visible: false });
    out.template = await call("tray.set_icon_as_template", { rid: tray.ok[0], asTemplate: true });
    return out;
  )JS");
  ASSERT_EQ(out["id"], "page-tray") << out.dump();
  // A tray without an icon is refused.
  EXPECT_EQ(out["noIcon"], failed("tray.new: a tray icon needs an image"));
  EXPECT_EQ(out["tooltip"], ok(nullptr));
  // Looking up an existing id answers a rid, a number.
  EXPECT_EQ(out["found"], "number");
  // An unknown id answers null, not an error.
  EXPECT_EQ(out["none"], ok(nullptr));
  // A second tray with an id already in use is refused.
  EXPECT_TRUE(out["again"].contains("err"));
  EXPECT_EQ(out["visible"], ok(nullptr));
  EXPECT_EQ(out["template"], failed("tray.set_icon_as_template is not available on Linux"));
}

TEST(PlatformCommands, PageTrayImagesAreWrittenOnlyInTheShellsTrayFolderAndOnlyTheLatestFew) {
  // Pictures exists so the checks below can see whether anything was written into it.
  fs::create_directories(home / "Pictures");
  const std::string outside = (home / "Pictures" / "holiday").string();
  auto w = loaded("main");
  // Every shade fills all 1024 RGBA values, so each frame is a different image.
  auto icon = [&](int shade) {
    return call_from(*w, "image.new", {{"rgba", std::vector<int>(16 * 16 * 4, shade)}, {"width", 16}, {"height", 16}})["ok"];
  };
  auto files = [] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(tray_folder())) names.insert(e.path().filename().string());
    return names;
  };
  const json first = icon(1);
  // A path-like id, one with a space and an empty id all fail the id character rule.
  for (const char* id : {"../../.config/autostart/x", "a b", ""}) {
    EXPECT_EQ(call_from(*w, "tray.new", {{"options", {{"id", id}, {"icon", first}}}}),
              failed("Tray ids must include only alphanumeric characters, `-`, `/`, `:` and `_`."))
        << id;
  }
  // An id that reads as a path is only an id.
  json made = call_from(*w, "tray.new", {{"options", {{"id", outside}, {"icon", first}}}});
  // The path string is accepted because its characters are allowed, and it comes back unchanged as
  // the id.
  ASSERT_EQ(made["ok"][1], outside) << made.dump();
  // Using the path as an id wrote nothing to Pictures.
  EXPECT_TRUE(fs::is_empty(home / "Pictures"));
  const auto with_first = files();

  // An animated icon: every frame a new image, the folder holding only the latest few.
  for (int frame = 2; frame <= 40; ++frame) {
    // There are 39 icon changes, frames 2 to 40, each with a new image.
    ASSERT_EQ(call_from(*w, "tray.set_icon", {{"rid", made["ok"][0]}, {"icon", icon(frame)}}), ok(nullptr)) << frame;
  }
  const auto animated = files();
  // After 39 new images the folder holds at most three files more than after the first icon.
  EXPECT_LE(animated.size(), with_first.size() + 3);
  EXPECT_TRUE(fs::is_empty(home / "Pictures"));
  EXPECT_EQ(call_from(*w, "tray.remove_by_id", {{"id", outside}}), ok(nullptr));
  // Removing the tray deletes its files, so fewer remain than there were once its first icon was
  // written.
  EXPECT_LT(files().size(), with_first.size());  // its files went with it
}

// What the page's tray changes show to status-area hosts, which read the item over the bus.
TEST(PlatformCommands, APageTrayHidesTakesATitleAndANewMenuAndGoes) {
  // The listener is awaited before "listening" is reported, so clicks sent later are not missed.
  PageWindow w("main", "tray.html", R"JS(
    (async function () {
      await ipc.listen("menu:item-click", function (e) { report("clicked", e.payload); });
      report("listening", true);
    })();
  )JS");
  harness::wait_report("listening");
  // An empty id makes a separator, and any other id makes a MenuItem with that text. The result is
  // a [rid, "Menu"] pair, the form tray options take.
  auto menu_of = [&w](const std::vector<std::pair<std::string, std::string>>& items) {
    json refs = json::array();
    for (const auto& [id, text] : items) {
      json made = id.empty() ? call_from(w, "menu.new", {{"kind", "Predefined"}, {"options", {{"item", "Separator"}}}})
                             : call_from(w, "menu.new", {{"kind", "MenuItem"}, {"options", {{"id", id}, {"text", text}}}});
      refs.push_back(json::array({made["ok"][0], id.empty() ? "Predefined" : "MenuItem"}));
    }
    return json::array({call_from(w, "menu.new", {{"kind", "Menu"}, {"options", {{"items", refs}}}})["ok"][0], "Menu"});
  };
  json icon = call_from(w, "image.new", {{"rgba", std::vector<int>(16 * 16 * 4, 200)}, {"width", 16}, {"height", 16}});
  // These options are used again to create the tray afresh after it is removed.
  const json options = {{"id", "chat-tray"}, {"icon", icon["ok"]}, {"tooltip", "Chat"}, {"menu", menu_of({{"old", "Old"}})}};
  json made = call_from(w, "tray.new", {{"options", options}});
  ASSERT_EQ(made["ok"][1], "chat-tray") << made.dump();
  const json rid = made["ok"][0];

  std::string app_name;
  harness::run_on_main([&app_name] {
    // The status item is looked up under the application's unique name on the session bus, read on
    // the main thread.
    app_name = g_dbus_connection_get_unique_name(g_application_get_dbus_connection(g_application_get_default()));
  });
  desktop_test::StatusItem item(app_name, "chat-tray");
  ASSERT_TRUE(desktop_test::eventually([&item] { return item.exported(); }, desktop_test::equals(true)));
  EXPECT_EQ(item.property("Status"), "Active");

  // Each step runs a command, checks its answer, then checks one bus property of the item.
  struct Step {
    const char* command;
    json args;
    json answer;
    const char* property;
    std::string value;
  };
  // While hidden, the item stays Passive after a tooltip change. A visible call without `visible`
  // is refused and leaves the status Active. Clearing the title with null makes the Title show the
  // latest tooltip.
  const Step steps[] = {
      {"tray.set_visible", {{"rid", rid}, {"visible", false}}, ok(nullptr), "Status", "Passive"},
      {"tray.set_tooltip", {{"rid", rid}, {"tooltip", "Chat, hidden"}}, ok(nullptr), "Status", "Passive"},
      {"tray.set_visible", {{"rid", rid}, {"visible", true}}, ok(nullptr), "Status", "Active"},
      {"tray.set_visible", {{"rid", rid}},
       failed("invalid args `visible` for command `tray.set_visible`: missing required key visible"), "Status", "Active"},
      {"tray.set_title", {{"rid", rid}, {"title", "Team chat"}}, ok(nullptr), "Title", "Team chat"},
      // A title of its own stays where hosts would show the tooltip, until it is taken away.
      {"tray.set_tooltip", {{"rid", rid}, {"tooltip", "Chat, 2 new"}}, ok(nullptr), "Title", "Team chat"},
      {"tray.set_title", {{"rid", rid}, {"title", nullptr}}, ok(nullptr), "Title", "Chat, 2 new"},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(call_from(w, step.command, step.args), step.answer) << step.command << " " << step.args.dump();
    EXPECT_EQ(item.property(step.property), step.value) << step.command << " " << step.args.dump();
  }

  // A new menu: the user's click on one of its items reaches the page as the old ones' did.
  EXPECT_EQ(item.shown_menu(), std::vector<std::string>{"Old"});
  // The empty id makes a separator, which the host shows as "-".
  json menu = menu_of({{"open", "Open"}, {"", ""}, {"leave", "Leave"}});
  EXPECT_EQ(call_from(w, "tray.set_menu", {{"rid", rid}, {"menu", menu}}), ok(nullptr));
  const std::vector<std::string> shown = {"Open", "-", "Leave"};
  // The new menu reaches hosts asynchronously, so the check waits until the item shows Open, -,
  // Leave.
  EXPECT_EQ(desktop_test::eventually([&item] { return item.shown_menu(); }, desktop_test::equals(shown)), shown);
  // The click is sent over the bus, as a host would send it.
  item.click("Leave");
  EXPECT_EQ(harness::wait_report("clicked"), (json{{"id", "leave"}}));
  // A null menu removes it; the wait below ends once the item shows no entries.
  EXPECT_EQ(call_from(w, "tray.set_menu", {{"rid", rid}, {"menu", nullptr}}), ok(nullptr));
  EXPECT_TRUE(desktop_test::eventually([&item] { return item.shown_menu(); }, [](const auto& m) { return m.empty(); })
                  .empty());

  // Removed: the item leaves the bus, the page's rid of it answers no more and the id is free again.
  EXPECT_EQ(call_from(w, "tray.remove_by_id", {{"id", "chat-tray"}}), ok(nullptr));
  EXPECT_EQ(call_from(w, "tray.get_by_id", {{"id", "chat-tray"}}), ok(nullptr));
  // The item leaves the bus; eventually returns the last read, false.
  EXPECT_FALSE(desktop_test::eventually([&item] { return item.exported(); }, desktop_test::equals(false)));
  // The page's rid still resolves, but answers that its tray was removed.
  EXPECT_EQ(call_from(w, "tray.set_title", {{"rid", rid}, {"title", "x"}}), failed("the tray chat-tray was removed"));
  EXPECT_EQ(call_from(w, "tray.remove_by_id", {{"id", "chat-tray"}}), failed("no tray has the id chat-tray"));
  // The same id can be used again once its tray is gone.
  made = call_from(w, "tray.new", {{"options", options}});
  ASSERT_EQ(made["ok"][1], "chat-tray") << made.dump();
  EXPECT_TRUE(desktop_test::eventually([&item] { return item.exported(); }, desktop_test::equals(true)));
  EXPECT_EQ(item.property("Status"), "Active");
  // The item's IconName names a PNG written in the shell's tray folder.
  EXPECT_TRUE(fs::is_regular_file(tray_folder() / (item.property("IconName") + ".png")));
  EXPECT_EQ(call_from(w, "tray.remove_by_id", {{"id", "chat-tray"}}), ok(nullptr));
}

}  // namespace

int main(int argc, char** argv) { return platform_test::run(argc, argv); }
