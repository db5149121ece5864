// The command table, the capability and what a page is told of refused calls; the app, os, event
// and webview families.

#include <algorithm>

#include "platform_fixture.hpp"
#include "commands/platform.hpp"
#include "packaged/capability.hpp"

namespace {

using namespace platform_test;

// Checks the registry and the capability's granted list against each other in both directions:
// every granted name has exactly one body, and every body's name is granted, so a command added to
// only one side fails here.
TEST(PlatformCommands, EveryGrantedCommandHasABody) {
  const auto& bodies = host::gtk::platform::registry();
  for (auto name : quibel::packaged::granted_commands()) EXPECT_EQ(bodies.count(name), 1u) << name;
  for (const auto& [name, body] : bodies) {
    // The granted list is fetched again for each registry entry and searched linearly; a name
    // missing from it is streamed into the failure message.
    auto granted = quibel::packaged::granted_commands();
    EXPECT_NE(std::find(granted.begin(), granted.end(), name), granted.end()) << name << " is not granted";
  }
}

// The same script runs in two windows, and only the label and page differ: the unlisted page's
// window.show is answered as if the command did not exist, while the main window's call succeeds
// with a null result.
TEST(PlatformCommands, OnlyGrantedWindowsOfLocalPagesMayCall) {
  const char* script = R"JS(
    (async function () {
      report(location.protocol + window.name, await call("window.show"));
    })();
  )JS";
  {
    // Each PageWindow lives in its own block, so the first is destroyed before the second is made
    // and their reports cannot mix.
    PageWindow w("settings", "unlisted.html", std::string("window.name = 'unlisted';") + script);
    // The report key joins location.protocol, which keeps its colon, with window.name, giving
    // "app:" + "unlisted" = "app:unlisted".
    EXPECT_EQ(harness::wait_report("app:unlisted"), not_found("window.show"));
  }
  {
    PageWindow w("main", "main.html", std::string("window.name = 'main';") + script);
    EXPECT_EQ(harness::wait_report("app:main"), ok(nullptr));
  }
}

TEST(PlatformCommands, EventsReachOtherWindowsAndEmitToOnlyItsTarget) {
  const char* listener = R"JS(
    (async function () {
      var got = [];
      await ipc.listen("chat:ping", function (e) {
        got.push(e.payload);
        report("got:" + window.name, got);
      });
      report("listening:" + window.name, true);
    })();
  )JS";
  // Windows a and c listen through the page API and accumulate every payload they receive,
  // reporting the whole list each time.
  PageWindow a("quibel-editor-a", "a.html", std::string("window.name = 'a';") + listener);
  PageWindow c("quibel-editor-c", "c.html", std::string("window.name = 'c';") + listener);
  // Waiting for both listening reports before b exists makes sure their listeners are registered
  // before b emits; otherwise the broadcast could arrive first and be lost.
  harness::wait_report("listening:a");
  harness::wait_report("listening:c");
  // b checks listen and unlisten on its own, then a name containing a space, then a broadcast with
  // payload {n: 1}, all inside one report.
  PageWindow b("quibel-huddle-b", "b.html", R"JS(
    (async function () {
      var out = {};
      out.id = await call("event.listen", { event: "chat:ping" });
      out.unlisten = await call("event.unlisten", { event: "chat:ping", eventId: out.id.ok });
      out.badName = await call("event.emit", { event: "chat ping" });
      out.emit = await call("event.emit", { event: "chat:ping", payload: { n: 1 } });
      report("sent", out);
    })();
  )JS");
  json sent = harness::wait_report("sent");
  // event.listen answers an integer id, the same value b passes back as eventId to unlisten.
  EXPECT_TRUE(sent["id"]["ok"].is_number_integer());
  EXPECT_EQ(sent["unlisten"], ok(nullptr));
  EXPECT_EQ(sent["badName"], failed("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  EXPECT_EQ(sent["emit"], ok(nullptr));
  EXPECT_EQ(harness::wait_report("got:a"), json::array({{{"n", 1}}}));
  EXPECT_EQ(harness::wait_report("got:c"), json::array({{{"n", 1}}}));

  // A label target reaches only c, so c's list grows to [{n:1}, 2].
  harness::evaluate(*b, "void call('event.emit_to', { target: 'quibel-editor-c', event: 'chat:ping', payload: 2 })");
  EXPECT_EQ(harness::wait_report("got:c"), json::array({{{"n", 1}}, 2}));
  // a saw nothing more: its next report comes from the event after this one, sent to everyone.
  harness::evaluate(*b, "void call('event.emit_to', { target: { kind: 'Any' }, event: 'chat:ping', payload: 3 })");
  // The Any target reaches a as well, and a's list jumps from [{n:1}] straight to [{n:1}, 3],
  // showing the payload 2 never reached it.
  EXPECT_EQ(harness::wait_report("got:a"), json::array({{{"n", 1}}, 3}));
}

TEST(PlatformCommands, AppInformationAndWebviewWindowsTheClientOpens) {
  PageWindow w("main", "opener.html", R"JS(
    (async function () {
      var out = {};
      out.name = await call("app.name");
      out.version = await call("app.version");
      out.platform = await call("os.platform");
      out.family = await call("os.family");
      out.hostname = await call("os.hostname");
      out.created = await call("webview.create_webview_window",
                               { options: { label: "quibel-agent-browser-1", url: "/child.html", width: 320, height: 200 } });
      out.again = await call("webview.create_webview_window", { options: { label: "quibel-agent-browser-1" } });
      out.badUrl = await call("webview.create_webview_window",
                              { options: { label: "quibel-agent-browser-2", url: "file:///etc/passwd" } });
      out.badLabel = await call("webview.create_webview_window", { options: { label: "a b" } });
      report("opened", out);
    })();
  )JS");
  // The child page is served for /child.html, the URL the first created window loads; it reports
  // its own inner size.
  harness::set_page("app", "/child.html", page(R"JS(
    (async function () { report("child", await call("window.inner_size")); })();
  )JS"));
  json out = harness::wait_report("opened");
  EXPECT_EQ(out["name"], ok("Quibel"));
  EXPECT_EQ(out["version"], ok("0.0.21"));
  EXPECT_EQ(out["platform"], ok("linux"));
  EXPECT_EQ(out["family"], ok("unix"));
  // os.hostname is answered the same way as an unknown command, not as a failure.
  EXPECT_EQ(out["hostname"], not_found("os.hostname"));
  EXPECT_EQ(out["created"], ok(nullptr));
  // The second create with the same label is refused because the first window is still open.
  EXPECT_EQ(out["again"], failed("a window with the label quibel-agent-browser-1 already exists"));
  EXPECT_EQ(out["badUrl"],
            failed("a webview window opens only pages of the bundle or http and https pages: file:///etc/passwd"));
  EXPECT_EQ(out["badLabel"],
            failed("Window labels must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  // The child's inner size matches the width and height passed in the options, 320 by 200.
  EXPECT_EQ(harness::wait_report("child"), ok({{"width", 320}, {"height", 200}}));
  (void)harness::app().window("quibel-agent-browser-1")->close();
}

// What a page is told of a mistyped argument or a refused command, family by family; none acts.
TEST(PlatformCommands, ArgumentAndCommandErrorsAreAnsweredAsTheirTexts) {
  // Each case pairs one command and its arguments with the exact error text expected. For example,
  // code 4294967296 is 2^32, too large for the exit code, and flags 64 is one past the allowed 0
  // to 63.
  struct Case {
    const char* command;
    json args;
    const char* error;
  } cases[] = {
      {"process.exit", {{"code", 4294967296ll}}, "invalid args `code` for command `process.exit`: out of range"},
      {"event.emit", json::object(), "invalid args `event` for command `event.emit`: missing required key event"},
      {"event.emit", {{"event", "no spaces"}},
       "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."},
      {"event.emit_to", {{"event", "x"}, {"target", 5}},
       "invalid args `target` for command `event.emit_to`: expected an object"},
      {"event.emit_to", {{"event", "x"}, {"target", {{"kind", "Nope"}}}},
       "invalid args `target` for command `event.emit_to`: expected a window label"},
      {"event.unlisten", {{"event", "x"}},
       "invalid args `eventId` for command `event.unlisten`: missing required key eventId"},
      {"window.set_decorations", {{"value", "no"}},
       "invalid args `value` for command `window.set_decorations`: expected a boolean"},
      {"window.monitor_from_point", {{"x", "1"}, {"y", 2}},
       "invalid args `x` for command `window.monitor_from_point`: expected a number"},
      {"webview.create_webview_window", {{"options", 3}},
       "invalid args `options` for command `webview.create_webview_window`: expected an object"},
      {"webview.create_webview_window", {{"options", {{"label", "quibel-editor-never"}, {"width", "wide"}}}},
       "invalid args `options.width` for command `webview.create_webview_window`: expected a number"},
      {"path.join", {{"paths", json::parse(R"(["a", 1])")}}, "invalid args `paths` for command `path.join`: expected an array of strings"},
      {"path.basename", {{"path", "/a/b.txt"}, {"ext", 3}},
       "invalid args `ext` for command `path.basename`: expected a string"},
      {"path.resolve_directory", {{"directory", 99999}}, "base folder 99999 is not available"},
      {"opener.reveal_item_in_dir", {{"paths", json::array()}},
       "invalid args `paths` for command `opener.reveal_item_in_dir`: expected at least one path"},
      {"notification.batch", {{"notifications", json::object()}},
       "invalid args `notifications` for command `notification.batch`: expected an array"},
      {"notification.batch", {{"notifications", json::parse(R"([{"title": "a"}, {"body": "b"}])")}},
       "invalid args `notifications[1].title` for command `notification.batch`: missing required key "
       "notifications[1].title"},
      {"dialog.message", {{"message", "m"}, {"buttons", "Maybe"}},
       "invalid args `buttons` for command `dialog.message`: expected Ok, OkCancel, YesNo, YesNoCancel or labels"},
      {"menu.new", {{"kind", "Bogus"}}, "unknown menu item kind: Bogus"},
      {"menu.new", {{"kind", "Predefined"}, {"options", {{"item", "Services"}}}},
       "the predefined menu item Services is not available on Linux"},
      {"menu.new", {{"kind", "Menu"}, {"options", {{"items", json::parse(R"([[999999, "MenuItem"]])")}}}}, "resource id 999999 is invalid"},
      {"menu.new", {{"kind", "Menu"}, {"options", {{"items", json::parse(R"(["x"])")}}}},
       "invalid args `items` for command `menu.new`: expected [rid, kind]"},
      {"menu.items", {{"rid", 999999}, {"kind", "Menu"}}, "resource id 999999 is invalid"},
      {"menu.text", {{"rid", 999999}}, "invalid args `kind` for command `menu.text`: missing required key kind"},
      {"tray.new", {{"options", {{"id", "no spaces"}}}},
       "Tray ids must include only alphanumeric characters, `-`, `/`, `:` and `_`."},
      {"tray.set_visible", {{"rid", 999999}, {"visible", true}}, "resource id 999999 is invalid"},
      {"window-state.restore_state", {{"label", "main"}, {"flags", 64}},
       "invalid args `flags` for command `window-state.restore_state`: expected flags 0 to 63"},
      {"updater.download", {{"rid", "1"}}, "invalid args `rid` for command `updater.download`: expected an integer"},
      {"image.size", {{"rid", 999999}}, "resource id 999999 is invalid"},
  };
  // The cases become a JSON array of [command, args] pairs, dumped into the script as a literal,
  // so the page calls them in order.
  json calls = json::array();
  for (const auto& c : cases) calls.push_back({c.command, c.args});
  // After the listed cases, the script makes a plain MenuItem and appends to it. This extra case
  // needs a live resource id, item.ok[0], which only the page can obtain.
  json out = run_in("quibel-editor-errors", "var calls = " + calls.dump() + R"JS(;
    var out = [];
    for (var i = 0; i < calls.length; i++) out.push(await call(calls[i][0], calls[i][1]));
    var item = await call("menu.new", { kind: "MenuItem", options: { text: "t" } });
    out.push(await call("menu.append", { rid: item.ok[0], kind: "MenuItem", items: [] }));
    return out;
  )JS");
  // Answers must number one per case plus the append; a short array would make the indexed checks
  // read past its end.
  ASSERT_EQ(out.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A mismatch names the command and its arguments, since several cases share a command.
    EXPECT_EQ(out[i], failed(cases[i].error)) << cases[i].command << " " << cases[i].args.dump();
  }
  // The append's rid belongs to a MenuItem, which cannot hold items, so the call is refused.
  EXPECT_EQ(out.back(), failed("menu.append: only menus and submenus hold items"));
}

}  // namespace

// The fixture's run drives the test program in place of the default gtest main.
int main(int argc, char** argv) { return platform_test::run(argc, argv); }
