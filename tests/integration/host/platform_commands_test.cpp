// Platform commands ("window.show", "fs.exists") called by real pages through the real bridge, the
// capability and the GTK services, in a WebKitGTK window under Xvfb.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "deadline.hpp"
#include "gtk_harness.hpp"
#include "server_thread.hpp"
#include "host/bridge_protocol.hpp"
#include "host/fs_scope.hpp"
#include "integration/desktop/bus_probe.hpp"
#include "host/notifications.hpp"
#include "main/platform_calls.hpp"
#include "desktop/app_menu.hpp"
#include "packaged/capability.hpp"
#include "gtk_app.hpp"
#include "commands/platform.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Every folder the shell resolves through HOME or the XDG variables lies under this temporary
// tree, so tests that write into the user's folders touch only this run's files; main() removes
// the whole tree once the tests have run.
fs::path home;  // this run's own HOME, made in main()
// The download folder that user-dirs.dirs, written in main(), names; it is also where base folder
// 7 leads in the path and file tests.
fs::path downloads() { return home / "Downloads"; }
std::string identifier;  // the application's, made in main()
// Page tray icons are written here as image files. The tray tests list this folder only after a
// tray has been made, because directory_iterator throws on a folder that does not exist.
fs::path tray_folder() { return fs::path(g_get_user_runtime_dir()) / identifier / "tray"; }

// The page's helpers: call() settles to {ok: value} or {err: error}; report() hands a value to the test.
const char* kHelpers = R"JS(
  var ipc = window.__QUIBEL_IPC__;
  function report(name, value) { return ipc.invoke("report", { name: name, value: value }); }
  async function call(cmd, args) {
    try { return { ok: await ipc.invoke(cmd, args) }; } catch (e) { return { err: e }; }
  }
)JS";

// The helpers come before the test's script so that call() and report() exist from its first line.
// The script text is pasted in raw, so it must not contain a closing script tag.
std::string page(const std::string& script) {
  return std::string("<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>") + kHelpers +
         script + "</script></body></html>";
}

// A window of the harness showing a page of `script` at app://localhost/<path>, closed at the end.
class PageWindow {
 public:
  // The page is registered with the harness before the window is created, because the window loads
  // its URL straight away. A failed create throws the error's text, so a test body never runs
  // against a missing window.
  PageWindow(const std::string& label, const std::string& path, const std::string& script,
             const std::function<void(host::WindowOptions&)>& adjust = {}) {
    harness::set_page("app", "/" + path, page(script));
    // The defaults here are 400 by 300 and a title of "title of <label>"; the window operation
    // tests compare the answers against exactly these values.
    host::WindowOptions o;
    o.label = label;
    o.url = "app://localhost/" + path;
    o.title = "title of " + label;
    o.width = 400;
    o.height = 300;
    // `adjust` runs after the defaults are set, so it can override any of them, for example the
    // splash test turning decorations off or the window-state test asking for 300 by 200.
    if (adjust) adjust(o);
    auto w = harness::app().create_window(o);
    if (!w) throw std::runtime_error(w.error());
    window_ = *w;
  }
  // Closing on destruction ties the window to the test's scope. The result is discarded so that a
  // window already closed by its page, or by the test, does not fail the teardown.
  ~PageWindow() { (void)window_->close(); }
  host::Window* operator->() { return window_.get(); }
  host::Window& operator*() { return *window_; }

 private:
  // Shared with the app, which also hands the window out through harness::app().window(label).
  std::shared_ptr<host::Window> window_;
};

// A window whose page has loaded, for the test to drive with `call_from`.
std::unique_ptr<PageWindow> loaded(const std::string& label, const std::function<void(host::WindowOptions&)>& adjust = {}) {
  // The page reports "loaded:<label>" once its script runs. For label "quibel-editor-x", the page
  // is quibel-editor-x.html and the report is "loaded:quibel-editor-x". Waiting for that report
  // means the bridge is ready before the test drives the page.
  auto w = std::make_unique<PageWindow>(label, label + ".html", "report('loaded:" + label + "', true);", adjust);
  harness::wait_report("loaded:" + label);
  return w;
}

// Calls `command` from the window's page and gives what the call settled to.
nlohmann::json call_from(PageWindow& w, const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
  // The command is JSON-encoded so that it becomes a quoted JavaScript string, and the arguments
  // become an object literal. Every call answers under the one report name "called", so only one
  // call_from may be outstanding at a time.
  harness::evaluate(*w, "void call(" + nlohmann::json(command).dump() + ", " + args.dump() +
                            ").then(function (r) { report('called', r); })");
  return harness::wait_report("called");
}

// ok() and failed() build the two shapes that call() in kHelpers settles to, so the expectations
// compare whole JSON values.
json ok(json v) { return json{{"ok", std::move(v)}}; }
json failed(json v) { return json{{"err", std::move(v)}}; }
// The text the bridge answers for a command that is not known, or not granted, to the calling
// page.
json not_found(const std::string& command) { return failed("command " + command + " not found"); }

// Checks in both directions that the granted command list and the registry of command bodies name
// the same commands, each body exactly once.
TEST(PlatformCommands, EveryGrantedCommandHasABody) {
  const auto& bodies = host::gtk::platform::registry();
  // count() must be 1: a granted command without a body would be refused at run time.
  for (auto name : quibel::packaged::granted_commands()) EXPECT_EQ(bodies.count(name), 1u) << name;
  // And the reverse: a body no grant names is code that pages can never reach.
  for (const auto& [name, body] : bodies) {
    auto granted = quibel::packaged::granted_commands();
    EXPECT_NE(std::find(granted.begin(), granted.end(), name), granted.end()) << name << " is not granted";
  }
}

// One page runs the whole sequence in order, because the later queries depend on the earlier hide,
// show and decoration changes to the same window.
TEST(PlatformCommands, WindowOperationsAndQueries) {
  PageWindow w("quibel-editor-ops", "ops.html", R"JS(
    (async function () {
      var out = {};
      out.title = await call("window.title");
      out.visible = await call("window.is_visible");
      out.hide = await call("window.hide", { label: "quibel-editor-ops" });
      out.hidden = await call("window.is_visible");
      out.show = await call("window.show");
      out.shown = await call("window.is_visible");
      out.undecorate = await call("window.set_decorations", { value: false });
      out.decorated = await call("window.is_decorated");
      out.noValue = await call("window.set_decorations", {});
      out.size = await call("window.inner_size");
      out.scale = await call("window.scale_factor");
      out.monitors = await call("window.available_monitors");
      out.windows = await call("window.get_all_windows");
      out.other = await call("window.show", { label: "nope" });
      out.ios = await call("window.activity_name");
      out.center = await call("window.center");
      report("ops", out);
    })();
  )JS");
  // The page's async function reports a single object, so all the answers arrive together here.
  json out = harness::wait_report("ops");
  EXPECT_EQ(out["title"], ok("title of quibel-editor-ops"));
  EXPECT_EQ(out["visible"], ok(true));
  EXPECT_EQ(out["hide"], ok(nullptr));
  EXPECT_EQ(out["hidden"], ok(false));
  EXPECT_EQ(out["shown"], ok(true));
  EXPECT_EQ(out["decorated"], ok(false));
  // A missing argument is refused before the command acts; the earlier set_decorations call with
  // false is the one that took effect.
  EXPECT_EQ(out["noValue"],
            failed("invalid args `value` for command `window.set_decorations`: missing required key value"));
  EXPECT_EQ(out["size"], ok({{"width", 400}, {"height", 300}}));
  EXPECT_EQ(out["scale"], ok(1));
  ASSERT_EQ(out["monitors"]["ok"].size(), 1u);
  // The test display has a single screen, and its size is what the window-state test uses to judge
  // a place off every screen.
  EXPECT_EQ(out["monitors"]["ok"][0]["size"], (json{{"width", 1280}, {"height", 800}}));
  // Only this window is open, so the list holds just its label.
  EXPECT_EQ(out["windows"], ok({"quibel-editor-ops"}));
  // A label that names no window is refused, even though the same command with no label acts on
  // the caller's own window.
  EXPECT_EQ(out["other"], failed("window not found: nope"));
  // A command known to the bridge that has no Linux form answers with this text instead of "not
  // found".
  EXPECT_EQ(out["ios"], failed("window.activity_name is not available on Linux"));
  // window.center is not among the granted commands, so the bridge reports it as not found.
  EXPECT_EQ(out["center"], not_found("window.center"));
}

// The report name joins location.protocol, which ends in a colon, with window.name: "app:" and
// "unlisted" give "app:unlisted". Each window's answer therefore arrives under its own name.
TEST(PlatformCommands, OnlyGrantedWindowsOfLocalPagesMayCall) {
  const char* script = R"JS(
    (async function () {
      report(location.protocol + window.name, await call("window.show"));
    })();
  )JS";
  {
    // The label "settings" is not a window the platform commands are granted to, so even a local
    // page in it is refused.
    PageWindow w("settings", "unlisted.html", std::string("window.name = 'unlisted';") + script);
    EXPECT_EQ(harness::wait_report("app:unlisted"), not_found("window.show"));
  }
  {
    // The label "main" is granted, so the same script in it gets the command's answer.
    PageWindow w("main", "main.html", std::string("window.name = 'main';") + script);
    EXPECT_EQ(harness::wait_report("app:main"), ok(nullptr));
  }
}

// Windows a and c listen before b emits. The checks after the first emit rely on each listener
// keeping every payload it has seen, in order.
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
  PageWindow a("quibel-editor-a", "a.html", std::string("window.name = 'a';") + listener);
  PageWindow c("quibel-editor-c", "c.html", std::string("window.name = 'c';") + listener);
  // Both listeners must be registered before b's page starts, or the emit could reach a window
  // with no listener yet.
  harness::wait_report("listening:a");
  harness::wait_report("listening:c");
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
  // event.listen from a page answers an integer id, which the next line passes straight back to
  // event.unlisten.
  EXPECT_TRUE(sent["id"]["ok"].is_number_integer());
  EXPECT_EQ(sent["unlisten"], ok(nullptr));
  EXPECT_EQ(sent["badName"], failed("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  EXPECT_EQ(sent["emit"], ok(nullptr));
  EXPECT_EQ(harness::wait_report("got:a"), json::array({{{"n", 1}}}));
  EXPECT_EQ(harness::wait_report("got:c"), json::array({{{"n", 1}}}));

  harness::evaluate(*b, "void call('event.emit_to', { target: 'quibel-editor-c', event: 'chat:ping', payload: 2 })");
  // emit_to reaches only the target window, so c's list grows to [{n:1}, 2].
  EXPECT_EQ(harness::wait_report("got:c"), json::array({{{"n", 1}}, 2}));
  // a saw nothing more: its next report comes from the event after this one, sent to everyone.
  harness::evaluate(*b, "void call('event.emit_to', { target: { kind: 'Any' }, event: 'chat:ping', payload: 3 })");
  // Had a also received the payload 2, its list would read [{n:1}, 2, 3]; getting [{n:1}, 3] shows
  // the targeted emit passed it by.
  EXPECT_EQ(harness::wait_report("got:a"), json::array({{{"n", 1}}, 3}));
}

// The opener page also creates a child window whose page reports its own inner size, which checks
// that the width and height options were applied.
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
  // The child's page is registered under the opener's app origin; the relative URL "/child.html"
  // in the options resolves against it.
  harness::set_page("app", "/child.html", page(R"JS(
    (async function () { report("child", await call("window.inner_size")); })();
  )JS"));
  json out = harness::wait_report("opened");
  EXPECT_EQ(out["name"], ok("Quibel"));
  EXPECT_EQ(out["version"], ok("0.0.21"));
  EXPECT_EQ(out["platform"], ok("linux"));
  EXPECT_EQ(out["family"], ok("unix"));
  EXPECT_EQ(out["hostname"], not_found("os.hostname"));
  // Creating a webview window answers null; the window itself is found afterwards by its label.
  EXPECT_EQ(out["created"], ok(nullptr));
  // Labels are unique: a second create with the same label is refused, not merged with the first.
  EXPECT_EQ(out["again"], failed("a window with the label quibel-agent-browser-1 already exists"));
  EXPECT_EQ(out["badUrl"],
            failed("a webview window opens only pages of the bundle or http and https pages: file:///etc/passwd"));
  EXPECT_EQ(out["badLabel"],
            failed("Window labels must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  // 320 by 200 are the sizes given in the create options, not the 400 by 300 that PageWindow uses.
  EXPECT_EQ(harness::wait_report("child"), ok({{"width", 320}, {"height", 200}}));
  (void)harness::app().window("quibel-agent-browser-1")->close();
}

// Runs `script` (an async function body) in a page of the window `label` and gives what it returns.
json run_in(const std::string& label, const std::string& script) {
  // Each run gets a fresh page and report name (result1, result2 and so on), so a late report from
  // an earlier run can never be taken for this one's.
  static int n = 0;
  // The name doubles as the page's file name, so every call also loads a new document.
  std::string name = "result" + std::to_string(++n);
  PageWindow w(label, name + ".html",
               "(async function () { var v; try { v = await (async function () {" + script +
                   "})(); } catch (e) { v = { thrown: String(e) }; } report('" + name + "', v); })();");
  // An exception in the script comes back as {thrown: text} instead of leaving the test waiting
  // for a report that never arrives.
  return harness::wait_report(name);
}

// What a page is told of a mistyped argument or a refused command, family by family; none acts.
TEST(PlatformCommands, ArgumentAndCommandErrorsAreAnsweredAsTheirTexts) {
  // One row per refused call: the command, its arguments, and the exact error text the page must
  // be told. None of these calls may have any side effect.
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
  // Each case becomes a [command, args] pair, so the page can loop over them in order.
  json calls = json::array();
  for (const auto& c : cases) calls.push_back({c.command, c.args});
  // The page awaits each call in turn and then adds a menu.append on a plain item, which needs a
  // real rid made in the same page.
  json out = run_in("quibel-editor-errors", "var calls = " + calls.dump() + R"JS(;
    var out = [];
    for (var i = 0; i < calls.length; i++) out.push(await call(calls[i][0], calls[i][1]));
    var item = await call("menu.new", { kind: "MenuItem", options: { text: "t" } });
    out.push(await call("menu.append", { rid: item.ok[0], kind: "MenuItem", items: [] }));
    return out;
  )JS");
  // One answer per case plus the final menu.append, in the order the page made them.
  ASSERT_EQ(out.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The stream message names the failing case's command and arguments, because the index alone
    // does not say which row broke.
    EXPECT_EQ(out[i], failed(cases[i].error)) << cases[i].command << " " << cases[i].args.dump();
  }
  // A MenuItem rid is a real resource, so this refusal comes from the item's kind, not from an
  // unknown id.
  EXPECT_EQ(out.back(), failed("menu.append: only menus and submenus hold items"));
}

// open_url may only hand a link to its scheme's default handler. main() registered a handler for
// tel: links, so the call can be seen to arrive.
TEST(PlatformCommands, OpenerLinksWithinTheScope) {
  json out = run_in("main", R"JS(
    var out = {};
    out.tel = await call("opener.open_url", { url: "tel:+4930123456" });
    out.tool = await call("opener.open_url", { url: "zed://file/tmp/x" });
    out.script = await call("opener.open_url", { url: "javascript:alert(1)" });
    out.with = await call("opener.open_url", { url: "https://example.com/", with: "firefox" });
    out.reveal = await call("opener.reveal_item_in_dir", { path: "/etc/passwd" });
    return out;
  )JS");
  // The answer comes back before the handler has run; the file checks below wait for the handler
  // separately.
  EXPECT_EQ(out["tel"], ok(nullptr));
  EXPECT_EQ(out["tool"], failed("Not allowed to open url zed://file/tmp/x"));
  EXPECT_EQ(out["script"], failed("Not allowed to open url javascript:alert(1)"));
  EXPECT_EQ(out["with"], failed("opener.open_url opens links only in the default application"));
  EXPECT_EQ(out["reveal"], failed("forbidden path: /etc/passwd"));
  // The link reached the desktop's handler for tel: links, whole.
  auto opened = home / "dialed";
  // The handler runs as a separate process started by the desktop, so its file appears some time
  // after the call has answered.
  quibel::test::eventually([&] { return fs::exists(opened); });
  std::ifstream in(opened);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "tel:+4930123456");
}

// This test sets up three kinds of entry. Downloads is a known folder that no dialog ever picked.
// picked.txt is one file as a save dialog would grant it. picked-dir is a folder granted together
// with everything inside it.
TEST(PlatformCommands, FilesWithinTheScopeOnly) {
  // report.txt is created before the page runs, so fs.exists can find it and fs.read_file can be
  // refused on an existing file.
  std::ofstream(downloads() / "report.txt") << "r";
  fs::create_directories(downloads() / "sub");
  std::ofstream(downloads() / "sub/x.txt") << "x";
  fs::create_directories(home / "picked-dir");
  ::mkfifo((home / "picked-dir/pipe").c_str(), 0600);
  // Every byte value, in lengths of each remainder by three, and no bytes at all.
  std::vector<int> every;
  // Because 7 is odd, i * 7 runs through all 256 byte values in each block of 256. The i / 256
  // term shifts each block by one. For example, i = 1 gives 7, and i = 256 gives 1793 & 0xff = 1.
  for (int i = 0; i < 3 * 256 + 1; ++i) every.push_back((i * 7 + i / 256) & 0xff);
  // 769, 768, 767 and 0 bytes: the first three leave remainders of 1, 0 and 2 when divided by 3,
  // and the last is the empty file.
  for (std::size_t n : {every.size(), every.size() - 1, every.size() - 2, std::size_t{0}}) {
    std::ofstream bin(home / ("picked-dir/bytes" + std::to_string(n)), std::ios::binary);
    for (std::size_t i = 0; i < n; ++i) bin.put(static_cast<char>(every[i]));
  }
  // What a file dialog would have given the page.
  auto picked = harness::app().state<host::FsScope>();
  ASSERT_TRUE(picked);
  picked->allow_file((home / "picked.txt").string());
  picked->allow_file((home / "picked-dir").string());
  // The true argument grants the folder together with everything beneath it; that is what lets
  // fs.mkdir create a/b inside it.
  picked->allow_directory((home / "picked-dir").string(), true);

  // The host paths are JSON-encoded into JavaScript string literals, so quotes or backslashes in
  // the temporary folder's name cannot break the script.
  json out = run_in("quibel-editor-files", R"JS(
    var dl = )JS" + json(downloads().string()).dump() + R"JS(, home = )JS" + json(home.string()).dump() + R"JS(;
    var out = {};
    out.exists = await call("fs.exists", { path: dl + "/report.txt" });
    out.missing = await call("fs.exists", { path: dl + "/missing.txt" });
    out.byBase = await call("fs.exists", { path: "report.txt", options: { baseDir: 7 } });
    out.sub = await call("fs.exists", { path: dl + "/sub/x.txt" });
    out.up = await call("fs.exists", { path: dl + "/../.bashrc" });
    out.relative = await call("fs.exists", { path: "report.txt" });
    out.readDownload = await call("fs.read_file", { path: dl + "/report.txt" });
    out.write = await call("fs.write_file", { path: home + "/picked.txt", data: [111, 110, 101, 13, 10, 116, 119, 111] });
    out.text = await call("fs.read_text_file", { path: home + "/picked.txt" });
    out.bytes = await call("fs.read_file", { path: home + "/picked.txt" });
    var lines = await call("fs.read_text_file_lines", { path: home + "/picked.txt" });
    out.lines = [];
    for (var i = 0; i < 3; i++) out.lines.push(await call("fs.read_text_file_lines_next", { rid: lines.ok }));
    out.closedReader = await call("fs.read_text_file_lines_next", { rid: lines.ok });
    var file = await call("fs.open", { path: home + "/picked.txt", options: { append: true } });
    out.written = await call("fs.write", { rid: file.ok, data: [33] });
    out.appended = await call("fs.read_text_file", { path: home + "/picked.txt" });
    out.badData = await call("fs.write_file", { path: home + "/picked.txt", data: [256] });
    out.mkdir = await call("fs.mkdir", { path: home + "/picked-dir/a/b", options: { recursive: true } });
    out.dir = await call("fs.read_dir", { path: home + "/picked-dir" });
    out.pipe = await call("fs.read_file", { path: home + "/picked-dir/pipe" });
    out.every = [];
    for (var n of )JS" + json({every.size(), every.size() - 1, every.size() - 2, 0}).dump() + R"JS() {
      var read = await call("fs.read_file", { path: home + "/picked-dir/bytes" + n });
      out.every.push([read, Array.isArray(read.ok)]);
    }
    out.outside = await call("fs.write_file", { path: home + "/other.txt", data: [1] });
    out.remove = await call("fs.remove", { path: home + "/picked.txt" });
    out.modes = [];
    for (var mode of [0o4755, 0o2755, 0o1777, 0o6777, 0o10000, -1]) {
      out.modes.push([await call("fs.write_file", { path: home + "/picked-dir/setuid", data: [1], options: { mode: mode } }),
                      await call("fs.open", { path: home + "/picked-dir/setuid", options: { write: true, create: true, mode: mode } }),
                      await call("fs.mkdir", { path: home + "/picked-dir/setgid", options: { mode: mode } })]);
    }
    out.plainMode = await call("fs.write_file", { path: home + "/picked-dir/plain", data: [1], options: { mode: 0o640 } });
    return out;
  )JS");
  // The failures quote the path exactly as the page gave it, including any "..", so the expected
  // texts are built from the same strings.
  const std::string dl = downloads().string(), h = home.string();
  EXPECT_EQ(out["exists"], ok(true));
  EXPECT_EQ(out["missing"], ok(false));
  // baseDir 7 resolves the relative name inside Downloads, which fs.exists accepts for a direct
  // child.
  EXPECT_EQ(out["byBase"], ok(true));
  EXPECT_EQ(out["sub"], failed("forbidden path: " + dl + "/sub/x.txt"));
  EXPECT_EQ(out["up"], failed("forbidden path: " + dl + "/../.bashrc"));
  // A bare relative path with no base folder is refused on its own terms, before any folder is
  // consulted.
  EXPECT_EQ(out["relative"], failed("forbidden path: report.txt (a relative path needs a base folder)"));
  EXPECT_EQ(out["readDownload"], failed("forbidden path: " + dl + "/report.txt"));
  EXPECT_EQ(out["write"], ok(nullptr));
  EXPECT_EQ(out["text"], ok("one\r\ntwo"));
  EXPECT_EQ(out["bytes"], ok({111, 110, 101, 13, 10, 116, 119, 111}));
  // The \r\n is taken as one line break; after the last line the reader answers null.
  EXPECT_EQ(out["lines"], json::array({ok("one"), ok("two"), ok(nullptr)}));
  // Once the reader has answered null its rid is released, so a further call names an unknown
  // resource.
  EXPECT_EQ(out["closedReader"]["err"].get<std::string>().find("is invalid") != std::string::npos, true);
  // fs.open with append adds at the end, and fs.write answers how many bytes it wrote: one, the
  // "!" appended below.
  EXPECT_EQ(out["written"], ok(1));
  EXPECT_EQ(out["appended"], ok("one\r\ntwo!"));
  // 256 does not fit in a byte, so the whole write is refused and the file keeps "one\r\ntwo!".
  EXPECT_EQ(out["badData"],
            failed("invalid args `data` for command `fs.write_file`: expected an array of bytes (integers 0 to 255)"));
  EXPECT_EQ(out["mkdir"], ok(nullptr));
  EXPECT_TRUE(fs::is_directory(home / "picked-dir/a/b"));
  // The pipe is the only entry that is neither a folder nor a regular file; the listing is sorted
  // by name.
  auto entry = [](const std::string& name, bool dir) {
    return json{{"name", name}, {"isDirectory", dir}, {"isFile", !dir && name != "pipe"}, {"isSymlink", false}};
  };
  // fs.read_dir ran before the page's setuid and plain writes, so those names cannot appear in
  // this listing.
  EXPECT_EQ(out["dir"], ok({entry("a", true), entry("bytes0", false), entry("bytes767", false), entry("bytes768", false),
                            entry("bytes769", false), entry("pipe", false)}));
  ASSERT_EQ(out["every"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    // The same four sizes, in the order the page read them.
    const std::size_t n = std::vector<std::size_t>{every.size(), every.size() - 1, every.size() - 2, 0}[i];
    // Checking every byte of every length shows the byte transfer drops and pads nothing whatever
    // the remainder by three.
    EXPECT_EQ(out["every"][i], json::array({ok(std::vector<int>(every.begin(), every.begin() + n)), true})) << n;
  }
  EXPECT_EQ(out["pipe"], failed("failed to read " + h + "/picked-dir/pipe: not a regular file"));
  EXPECT_EQ(out["outside"], failed("forbidden path: " + h + "/other.txt"));
  EXPECT_FALSE(fs::exists(home / "other.txt"));
  // fs.remove is not among the granted commands, so picked.txt stays on disk.
  EXPECT_EQ(out["remove"], not_found("fs.remove"));
  // Modes 0o4755, 0o2755, 0o1777 and 0o6777 carry the set-user-id, set-group-id or sticky bits;
  // 0o10000 is beyond the permission bits; -1 is negative. Each must be refused by all three
  // commands.
  const std::string no_special = "expected permission bits 0 to 0777 (no set-user-id, set-group-id or sticky bit)";
  for (const auto& modes : out["modes"]) {
    EXPECT_EQ(modes, json::array({failed("invalid args `options.mode` for command `fs.write_file`: " + no_special),
                                  failed("invalid args `options.mode` for command `fs.open`: " + no_special),
                                  failed("invalid args `options.mode` for command `fs.mkdir`: " + no_special)}));
  }
  // Every mode was refused before anything was created, so neither name was ever made.
  EXPECT_FALSE(fs::exists(home / "picked-dir/setuid"));
  EXPECT_FALSE(fs::exists(home / "picked-dir/setgid"));
  EXPECT_EQ(out["plainMode"], ok(nullptr));
  // umask() can only be read by setting it, so it is set to 0 and then restored straight away; the
  // shell's own file creation is subject to it.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  // 0640 with the usual umask 022 stays 0640; a stricter umask such as 077 would give 0600.
  EXPECT_EQ(fs::status(home / "picked-dir/plain").permissions() & fs::perms::mask, fs::perms(0640 & ~umask));
}

// Links inside a picked folder lead nowhere outside it: not to a folder beside it, not through a
// dangling link to a file yet to be made, not to /proc's files. Links that stay inside still work.
TEST(PlatformCommands, LinksInAPickedFolderLeadNowhereOutsideIt) {
  // "secret" lies beside the picked folder, so a link that climbs out of "linked" can reach it.
  const fs::path secret = home / "secret", picked = home / "linked";
  fs::create_directories(secret);
  fs::create_directories(picked / "sub");
  std::ofstream(secret / "id_rsa") << "key";
  std::ofstream(picked / "sub/a.txt") << "inside";
  // A relative link that leads out to a folder beside the picked one.
  fs::create_symlink("../secret", picked / "out");
  // A dangling link: its target does not exist yet, so a write through it would create a file
  // outside the folder.
  fs::create_symlink(home / ".bashrc-planted", picked / "planted");
  // Points into /proc, whose files exist but lie outside every granted folder.
  fs::create_symlink("/proc/self/environ", picked / "env");
  // Stays inside the picked folder, so reading through it must still work.
  fs::create_symlink("sub/a.txt", picked / "inner");
  fs::create_symlink("../sub", picked / "sub/up");  // leaves sub, stays inside the picked folder
  // Downloads itself is not a picked folder, but fs.exists on its direct children is allowed; this
  // link checks that the answer is judged by the target, not by the link's own name.
  fs::create_symlink("../secret/id_rsa", downloads() / "escape");
  auto scope = harness::app().state<host::FsScope>();
  ASSERT_TRUE(scope);
  // As with picked-dir above, the folder is granted both as an entry and with all its contents.
  scope->allow_file(picked.string());  // as a folder dialog gives it
  scope->allow_directory(picked.string(), true);

  json out = run_in("quibel-editor-links", R"JS(
    var p = )JS" + json(picked.string()).dump() + R"JS(, dl = )JS" + json(downloads().string()).dump() + R"JS(;
    var out = {};
    out.read = await call("fs.read_text_file", { path: p + "/out/id_rsa" });
    out.bytes = await call("fs.read_file", { path: p + "/out/id_rsa" });
    out.lines = await call("fs.read_text_file_lines", { path: p + "/out/id_rsa" });
    out.list = await call("fs.read_dir", { path: p + "/out" });
    out.write = await call("fs.write_file", { path: p + "/out/new.txt", data: [1] });
    out.mkdir = await call("fs.mkdir", { path: p + "/out/made" });
    out.mkdirs = await call("fs.mkdir", { path: p + "/out/made/deeper", options: { recursive: true } });
    out.planted = await call("fs.write_file", { path: p + "/planted", data: [1] });
    out.openPlanted = await call("fs.open", { path: p + "/planted", options: { write: true, create: true } });
    out.env = await call("fs.read_text_file", { path: p + "/env" });
    out.envExists = await call("fs.exists", { path: p + "/env" });
    out.image = await call("image.from_path", { path: p + "/out/id_rsa" });
    out.escape = await call("fs.exists", { path: dl + "/escape" });
    out.reveal = await call("opener.reveal_item_in_dir", { path: p + "/out/id_rsa" });
    out.revealEnv = await call("opener.reveal_item_in_dir", { paths: [p + "/inner", p + "/env"] });
    out.inner = await call("fs.read_text_file", { path: p + "/inner" });
    out.up = await call("fs.read_text_file", { path: p + "/sub/up/a.txt" });
    out.dir = await call("fs.read_dir", { path: p });
    return out;
  )JS");
  // Every refused call must quote the path as the page gave it, with the link still in it.
  const std::string p = picked.string();
  for (const auto& [key, path] : std::vector<std::pair<std::string, std::string>>{
           {"read", p + "/out/id_rsa"}, {"bytes", p + "/out/id_rsa"}, {"lines", p + "/out/id_rsa"},
           {"list", p + "/out"}, {"write", p + "/out/new.txt"}, {"mkdir", p + "/out/made"},
           {"mkdirs", p + "/out/made/deeper"}, {"planted", p + "/planted"}, {"openPlanted", p + "/planted"},
           {"env", p + "/env"}, {"envExists", p + "/env"}, {"image", p + "/out/id_rsa"},
           {"escape", downloads().string() + "/escape"}, {"reveal", p + "/out/id_rsa"}, {"revealEnv", p + "/env"}}) {
    // Reads, writes, listings, image loads and reveals are all refused alike, whichever command
    // meets the link.
    EXPECT_EQ(out[key], failed("forbidden path: " + path)) << key;
  }
  // Beyond the refusals, nothing was created outside the folder through the links.
  EXPECT_FALSE(fs::exists(secret / "new.txt"));
  EXPECT_FALSE(fs::exists(secret / "made"));
  EXPECT_FALSE(fs::exists(home / ".bashrc-planted"));
  EXPECT_EQ(out["inner"], ok("inside"));
  // sub/up climbs to the picked folder's root and back into sub, so it never leaves the folder and
  // the read succeeds.
  EXPECT_EQ(out["up"], ok("inside"));
  auto entry = [](const char* name, bool dir, bool file, bool link) {
    return json{{"name", name}, {"isDirectory", dir}, {"isFile", file}, {"isSymlink", link}};
  };
  // What a link leaving the folder leads to is not told.
  EXPECT_EQ(out["dir"], ok({entry("env", false, false, true), entry("inner", false, true, true),
                            entry("out", false, false, true), entry("planted", false, false, true),
                            entry("sub", true, false, false)}));
}

// The largest file a page may read, through the byte channel, byte for byte; one byte more is refused.
TEST(PlatformCommands, ALargeFileIsReadWhole) {
  // Each byte test gets its own folder and removes it at the end, so the large files do not stay
  // in HOME for later tests.
  const fs::path picked = home / "large";
  fs::create_directories(picked);
  // 64 << 20 = 67,108,864 bytes: the largest file fs.read_file answers, as the 64 MiB in the
  // refusal below confirms.
  constexpr std::size_t kCap = std::size_t{64} << 20;
  {
    std::string bytes(kCap + 1, '\0');
    // The pattern varies with position; the i >> 12 term shifts it every 4096 bytes, so a
    // misplaced block gives wrong values instead of a matching repeat.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + (i >> 12)) & 0xff);
    // whole.bin holds exactly the first kCap bytes; over.bin, on the next line, has one byte more.
    std::ofstream(picked / "whole.bin", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(kCap));
    std::ofstream(picked / "over.bin", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(kCap + 1));
  }
  auto scope = harness::app().state<host::FsScope>();
  ASSERT_TRUE(scope);
  // false grants the folder's direct files only, which is all this test reads.
  scope->allow_directory(picked.string(), false);

  // The page checks each byte against the same formula itself, so only a count of mismatches
  // crosses the bridge, not 64 MiB of JSON.
  json out = run_in("quibel-editor-large", R"JS(
    var p = )JS" + json(picked.string()).dump() + R"JS(;
    var read = await call("fs.read_file", { path: p + "/whole.bin" });
    var out = { array: Array.isArray(read.ok), length: read.ok ? read.ok.length : read, wrong: 0 };
    for (var i = 0; read.ok && i < read.ok.length; i++) {
      if (read.ok[i] !== ((i * 31 + (i >> 12)) & 255)) out.wrong++;
    }
    read = null;
    out.over = await call("fs.read_file", { path: p + "/over.bin" });
    return out;
  )JS");
  EXPECT_EQ(out["array"], true);
  // kCap bytes arrived as one array.
  EXPECT_EQ(out["length"], kCap);
  EXPECT_EQ(out["wrong"], 0);
  EXPECT_EQ(out["over"], failed("failed to read " + (picked / "over.bin").string() + ": larger than 64 MiB"));
  fs::remove_all(picked);
}

// Byte answers and the web context belong to the GTK app, so the tests that inspect them reach it
// through this cast.
host::gtk::GtkApp& gtk_app() { return static_cast<host::gtk::GtkApp&>(harness::app()); }

// Bytes held for the page of the window `label`, as a byte answer to it is: the token, or the
// channel's refusal.
quibel::Result<std::string, std::string> try_hold(const std::string& label, host::GBytesPtr bytes) {
  // The result is built inside the lambda on the main thread; std::optional lets it be moved out
  // once run_on_main has returned.
  std::optional<quibel::Result<std::string, std::string>> token;
  // The byte channel is used only on the GTK main thread, so holding bytes happens there too.
  harness::run_on_main([&] {
    auto window = std::static_pointer_cast<host::gtk::GtkWebWindow>(harness::app().window(label));
    token.emplace(gtk_app().byte_channel().hold(window, std::move(bytes)));
  });
  return std::move(*token);
}

std::string hold_bytes(const std::string& label, std::string bytes) {
  // .value() takes the token and expects the hold to have been accepted; the bounded test uses
  // try_hold instead when a refusal is possible.
  return try_hold(label, host::bytes_taking(std::move(bytes))).value();
}

// A script that fetches piece `piece` of the bytes held under `token` from the app origin as the
// bridge does (a POST with its header), or else with `method` alone, and hands `done` what it got:
// [status, body], or the failure's text.
std::string fetch_bytes(const std::string& token, const std::string& done, const std::string& method = "bridge",
                        const std::string& piece = "0") {
  // For "bridge", the fetch is a POST with the bridge's bytes header, the one request that may
  // take the bytes. Any other method string is sent as given, with no header.
  json init = {{"method", method}};
  if (method == "bridge") {
    init["method"] = "POST";
    init["headers"][std::string(host::kBytesHeader)] = host::kBytesHeaderValue;
  }
  // An empty piece leaves the URL with no piece segment at all: "/:bytes/<token>" instead of
  // "/:bytes/<token>/0".
  return "fetch('app://localhost/:bytes/" + token + (piece.empty() ? "" : "/" + piece) + "', " + init.dump() +
         ").then(function (r) { return r.text().then(function (t) { return [r.status, t]; }); },"
         " function (e) { return 'failed: ' + e; }).then(function (v) { " + done + "(v); });";
}

json fetched_in(PageWindow& w, const std::string& token, const std::string& method = "bridge",
                const std::string& piece = "0") {
  // The fetch's result always settles, with [status, body] or a "failed: ..." text, and is
  // reported as 'fetched'; one such fetch per window at a time.
  harness::evaluate(*w, fetch_bytes(token, "(function (v) { report('fetched', v); })", method, piece));
  return harness::wait_report("fetched");
}

// A frame page that tries to take the bytes of the tokens in its URL's fragment, one way each, and
// posts its parent what each way saw. None of its loads carries the page's own Origin.
const char* kTakerFrame = R"(<!doctype html><body><script>
  var tokens = JSON.parse(decodeURIComponent(location.hash.slice(1)));
  var url = function (name) { return "app://localhost/:bytes/" + tokens[name] + "/0"; };
  var element = function (tag, name) {
    return new Promise(function (done) {
      var e = document.createElement(tag);
      e.onload = function () { done("loaded"); };
      e.onerror = function () { done("error"); };
      e.src = url(name);
      document.body.appendChild(e);
    });
  };
  var fetched = function (name, init) {
    return fetch(url(name), init).then(function (r) { return r.status; }, function (e) { return "failed"; });
  };
  Promise.all([
    element("script", "script"), element("img", "img"),
    fetched("get", {}), fetched("post", { method: "POST" }), fetched("noCors", { method: "POST", mode: "no-cors" }),
    fetched("header", { method: "POST", headers: { "X-Quibel-Bytes": "answer" } }),
    fetched("noCorsHeader", { method: "POST", mode: "no-cors", headers: { "X-Quibel-Bytes": "answer" } })
  ]).then(function (seen) { parent.postMessage(seen, "*"); });
</script></body>)";

// A token's bytes go once, to the bridge's own fetch (a POST with its header, from the page's own
// origin) in the webview they were answered to: not to another webview, not to another request of
// the page itself, nor to a frame of another origin in that page however it loads the URL; none of
// those uses the token up.
TEST(PlatformCommands, AnswersBytesOnceAndOnlyToTheBridgesFetchInThePageThatAsked) {
  // Two windows: the one the bytes are held for, and another that must not be able to take them.
  auto asking = loaded("quibel-editor-bytes");
  auto other = loaded("quibel-editor-other");
  // The token is bound to the asking window's webview, so every later fetch with it elsewhere is
  // answered 404.
  const std::string token = hold_bytes("quibel-editor-bytes", "the bytes");
  // 404 with an empty body, the same answer as for a token that never existed, so the other
  // webview learns nothing about it.
  EXPECT_EQ(fetched_in(*other, token), json::array({404, ""}));
  EXPECT_EQ(fetched_in(*asking, token, "GET"), json::array({404, ""}));
  // A plain POST from the right page still lacks the header and fails, and it leaves the token in
  // place for the test's last fetch.
  EXPECT_EQ(fetched_in(*asking, token, "POST"), json::array({404, ""}));  // without the bridge's header

  // The same frame from another scheme of the shell's web context and from a loopback web server.
  httplib::Server server;
  // A keep-alive timeout of 1 second, set before serving starts.
  server.set_keep_alive_timeout(1);
  server.Get("/taker.html", [](const httplib::Request&, httplib::Response& r) { r.set_content(kTakerFrame, "text/html"); });
  // The server runs on its own thread for as long as `serving` is in scope, on the loopback port
  // that `serving.port()` reports.
  quibel::devserver::ServerThread serving(server);
  harness::set_page("other", "/taker.html", kTakerFrame);
  // The frame's postMessage reaches the asking page's listener, which hands it to the test as
  // 'taken'.
  harness::evaluate(**asking, "window.addEventListener('message', function (e) { report('taken', e.data); });");
  const std::vector<std::string> ways = {"script", "img", "get", "post", "noCors", "header", "noCorsHeader"};
  // The frame is loaded from two origins other than the page's own app origin: another custom
  // scheme of the shell, and a loopback HTTP server.
  const std::string frames[] = {"other://localhost/taker.html",
                                "http://127.0.0.1:" + std::to_string(serving.port()) + "/taker.html"};
  for (const auto& frame : frames) {
    SCOPED_TRACE(frame);
    json tokens;
    // Fresh tokens each time round, one per way, so each way's attempt is judged on a token no
    // other way has touched.
    for (const auto& way : ways) tokens[way] = hold_bytes("quibel-editor-bytes", "bytes by " + way);
    // The tokens travel in the frame's URL fragment as JSON, which kTakerFrame decodes.
    harness::evaluate(**asking, "var f = document.createElement('iframe'); f.src = " +
                                    json(frame + "#" + tokens.dump()).dump() + "; document.body.appendChild(f);");
    const json taken = harness::wait_report("taken");
    EXPECT_EQ(taken[0], "error") << taken.dump();  // the script
    EXPECT_EQ(taken[1], "error") << taken.dump();  // the image
    // For the fetch ways, the status may be anything but 200, or a failure text; only a 200 would
    // mean the frame got the bytes.
    for (std::size_t i = 2; i < ways.size(); ++i) EXPECT_NE(taken[i], 200) << ways[i] << ": " << taken.dump();
    // Every token is still there for the page's own fetch.
    for (const auto& way : ways) EXPECT_EQ(fetched_in(*asking, tokens[way]), json::array({200, "bytes by " + way})) << way;
  }

  // The first token, held before the frames ran, is still answered once, then gone.
  EXPECT_EQ(fetched_in(*asking, token), json::array({200, "the bytes"}));
  EXPECT_EQ(fetched_in(*asking, token), json::array({404, ""}));
  // A token that was never issued is answered 404 in the same way as a used one.
  EXPECT_EQ(fetched_in(*asking, "0123"), json::array({404, ""}));
}

// An answer goes a piece at a time, each piece once and only when its turn has come; the bytes go
// with the last piece. A request for any other piece leaves the token for its page.
TEST(PlatformCommands, AnswersBytesAPieceAtATimeInOrder) {
  // The bytes take exactly one full piece plus two: piece 0 has kBytesPiece bytes, and piece 1 has
  // "bc".
  auto w = loaded("quibel-editor-pieces");
  const std::string token = hold_bytes("quibel-editor-pieces", std::string(host::kBytesPiece, 'a') + "bc");
  struct Case {
    const char* piece;
    int status;
    std::size_t length;
  } cases[] = {
      {"", 404, 0},  {"1", 404, 0},   {"+0", 404, 0}, {"-0", 404, 0}, {"0x", 404, 0},
      {"0", 200, host::kBytesPiece},  {"0", 404, 0},  {"2", 404, 0},  {"1", 200, 2},  {"1", 404, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("piece \"") + c.piece + "\"");
    const json got = fetched_in(*w, token, "bridge", c.piece);
    // A failure of the fetch itself comes back as a string, not an array, and indexing it would be
    // meaningless.
    ASSERT_TRUE(got.is_array()) << got;
    EXPECT_EQ(got[0], c.status);
    EXPECT_EQ(got[1].get<std::string>().size(), c.length);
  }
}

// While a page of one window fetches the pieces of a large read, the synchronous commands of
// another window are answered: one sent once the first piece has gone is answered, and its page
// has the answer, before the last piece has gone.
TEST(PlatformCommands, AnotherWindowIsAnsweredWhileALargeReadIsDelivered) {
  // 64 MiB is large enough for its delivery to take several pieces, so there is a window of time
  // in which the other window's call can be answered.
  const fs::path picked = home / "delivered";
  fs::create_directories(picked);
  constexpr std::size_t kSize = std::size_t{64} << 20;
  {
    std::ofstream out(picked / "large.bin", std::ios::binary);
    const std::string piece(std::size_t{1} << 20, 'q');
    // Written in 1 MiB pieces: 64 writes of 'q' instead of one 64 MiB buffer.
    for (std::size_t at = 0; at < kSize; at += piece.size()) out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  auto scope = harness::app().state<host::FsScope>();
  ASSERT_TRUE(scope);
  scope->allow_directory(picked.string(), false);
  auto reader = loaded("quibel-editor-reader");
  auto asker = loaded("quibel-editor-asker");
  // The webview is read on the main thread, where the GTK window lives, and used only as a key to
  // ask the channel about it.
  WebKitWebView* reading = nullptr;
  harness::run_on_main([&] {
    reading = std::static_pointer_cast<host::gtk::GtkWebWindow>(harness::app().window("quibel-editor-reader"))->webview();
  });
  harness::evaluate(**reader, "void call('fs.read_file', { path: " + json((picked / "large.bin").string()).dump() +
                                  " }).then(function (r) { report('read', r.ok ? r.ok.length : r); });");
  // Waits until the read's pieces have started to go out before the other window calls.
  ASSERT_TRUE(harness::on_main_eventually([&] { return gtk_app().byte_channel().fetching(reading); }));
  // This must be answered while the read is still fetching; if the main loop were busy sending the
  // large read, it would stall here until the read ended.
  EXPECT_EQ(call_from(*asker, "window.title"), ok("title of quibel-editor-asker"));
  bool still = false;
  // Checked again after the answer; still fetching means the answer really came in between the
  // read's pieces.
  harness::run_on_main([&] { still = gtk_app().byte_channel().fetching(reading); });
  EXPECT_TRUE(still) << "the read's last piece went before the other window had its answer";
  // The page reports the length of what it read, 67,108,864 bytes when the read ends well.
  EXPECT_EQ(harness::wait_report("read"), kSize);
  fs::remove_all(picked);
}

// Bytes no page fetched go when their time is up.
TEST(PlatformCommands, BytesNotFetchedInTimeAreLetGo) {
  // The page only has to exist: the bytes are never fetched, and the window owns the hold that the
  // channel keeps.
  auto w = loaded("quibel-editor-expiry");
  // A channel of its own with a 50 ms lifetime, so the test need not wait out the app channel's
  // time limit.
  std::optional<host::gtk::ByteChannel> channel;
  std::atomic<bool> gone{false};
  harness::run_on_main([&] {
    channel.emplace(std::chrono::milliseconds(50));
    auto window = std::static_pointer_cast<host::gtk::GtkWebWindow>(harness::app().window("quibel-editor-expiry"));
    // The GBytes' free function runs when its last reference is dropped, which is how the test
    // sees the channel let the bytes go.
    host::GBytesPtr bytes(g_bytes_new_with_free_func(
        "x", 1, [](gpointer flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }, &gone));
    (void)channel->hold(window, std::move(bytes));
  });
  // Letting go happens on the channel's own timer once 50 ms have passed with no fetch.
  EXPECT_TRUE(quibel::test::eventually([&] { return gone.load(); }));
  // The channel is destroyed on the main thread, where it was created and where its timer runs.
  harness::run_on_main([&] { channel.reset(); });
}

// A page that stops fetching its answers' bytes holds no more than the bounds of its webview: a read
// beyond them is refused with a clear error, and what it held goes when it navigates or closes.
TEST(PlatformCommands, UnfetchedByteAnswersAreBoundedAndGoWithTheirPage) {
  const fs::path picked = home / "bounded";
  fs::create_directories(picked);
  std::ofstream(picked / "small.bin") << "abc";
  auto scope = harness::app().state<host::FsScope>();
  ASSERT_TRUE(scope);
  scope->allow_directory(picked.string(), false);
  const json read = {{"path", (picked / "small.bin").string()}};
  using Channel = host::gtk::ByteChannel;
  // Memory that is never touched, lent to the answers: a bound of many MiB costs the test nothing.
  const std::unique_ptr<char[]> lent(new char[Channel::kMaxHeldBytes]);
  // What stands unfetched in the webview before its page reads: that many answers of that size.
  struct Case {
    const char* name;
    std::size_t answers;
    std::size_t size;
  } cases[] = {
      {"as many answers as a webview may hold", Channel::kMaxHeldAnswers, 1},
      {"as many bytes as a webview may hold", 1, Channel::kMaxHeldBytes},
  };
  const std::string label = "quibel-editor-bounded";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts the GBytes freed for this case; each answer's free function adds one.
    std::atomic<std::size_t> gone{0};
    auto fill = [&] {
      for (std::size_t i = 0; i < c.answers; ++i) {
        host::GBytesPtr bytes(g_bytes_new_with_free_func(
            lent.get(), c.size, [](gpointer n) { ++*static_cast<std::atomic<std::size_t>*>(n); }, &gone));
        // Every one of these holds must still be accepted; only the read below, beyond the bound,
        // is refused.
        ASSERT_TRUE(try_hold(label, std::move(bytes)));
      }
    };
    auto w = loaded(label);
    // Fills the webview up to its bound with answers the page never fetches.
    fill();
    // The refusal names exactly what is held. With 256 one-byte answers, it reads "256 earlier
    // answers (256 bytes)".
    EXPECT_EQ(call_from(*w, "fs.read_file", read),
              failed(fmt::format("the page has not fetched the bytes of {} earlier answers ({} bytes) yet: no more are "
                                 "held for it until it has (at most 256 answers and 256 MiB at once)",
                                 c.answers, c.answers * c.size)));
    // Another document in the webview: by the time it runs, what the old one held has gone.
    harness::evaluate(**w, "location.href = 'app://localhost/" + label + ".html?next'");
    harness::wait_report("loaded:" + label);
    // By the time the new page reports loaded, every held answer has been freed.
    EXPECT_EQ(gone.load(), c.answers);
    // With nothing held any longer, the read is accepted again: 97, 98, 99 are the bytes of "abc".
    EXPECT_EQ(call_from(*w, "fs.read_file", read), ok({97, 98, 99}));
    // And when the window closes.
    fill();
    w.reset();
    // Closing happens on the main loop; the window leaves the app's list before its holds are
    // freed.
    ASSERT_TRUE(quibel::test::eventually([&] { return harness::app().window(label) == nullptr; }));
    // One more turn of the main loop, so the release of the closed window's holds has run before
    // the count is read.
    harness::run_on_main([] {});
    // The first fill was freed on navigation, and the second on close: twice the number of answers
    // in all.
    EXPECT_EQ(gone.load(), 2 * c.answers);
  }
  fs::remove_all(picked);
}

// A page that replaces the builtins the bridge script uses, as a page breaking it would, still
// gets its bytes: the script took its own before the page ran.
TEST(PlatformCommands, APageThatReplacesBuiltinsStillGetsItsBytes) {
  // The file's three bytes "abc" must come back unchanged however the page has tampered with its
  // builtins.
  const fs::path picked = home / "builtins";
  fs::create_directories(picked);
  std::ofstream(picked / "small.bin") << "abc";
  auto scope = harness::app().state<host::FsScope>();
  ASSERT_TRUE(scope);
  scope->allow_directory(picked.string(), false);
  // The overrides target what a byte transfer would use: string slicing and codes, Response,
  // ArrayBuffer, Array.fill, Uint8Array and String, plus an aborted signal planted on every
  // object.
  json out = run_in("quibel-editor-builtins", R"JS(
    var path = )JS" + json((picked / "small.bin").string()).dump() + R"JS(;
    var then = Promise.prototype.then;
    String.prototype.slice = function () { return "0123"; };
    String.prototype.charCodeAt = function () { return 0; };
    Response.prototype.arrayBuffer = function () { return new Promise(function () {}); };
    Object.defineProperty(Response.prototype, "ok", { get: function () { return false; } });
    Object.defineProperty(ArrayBuffer.prototype, "byteLength", { get: function () { return 0; } });
    Array.prototype.fill = function () { return this; };
    Object.prototype.signal = AbortSignal.abort();
    window.Uint8Array = function () { return []; };
    window.String = function () { return "no_such_command"; };
    var bytes = await call("fs.read_file", { path: path });
    delete Object.prototype.signal;
    return bytes;
  )JS");
  EXPECT_EQ(out, ok({97, 98, 99}));
  fs::remove_all(picked);
}

// Main thread only: the cast assumes a GTK web window exists under that label.
GtkWindow* gtk_window_of(const std::string& label) {
  return std::static_pointer_cast<host::gtk::GtkWebWindow>(harness::app().window(label))->gtk_window();
}

// A press of the first mouse button in the middle of the window, as GDK delivers the user's input;
// with `release`, let go again.
void press(const std::string& label, bool release) {
  // The events are queued on the display from the main thread, and GTK then delivers them like
  // real pointer input.
  harness::run_on_main([&] {
    GtkWindow* w = gtk_window_of(label);
    // The press goes to the window's child, the webview's GDK window, because that is where input
    // reaches the page.
    GdkWindow* gdk = gtk_widget_get_window(gtk_bin_get_child(GTK_BIN(w)));
    GdkDisplay* display = gdk_window_get_display(gdk);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    // With `release` false, the loop ends after the press, leaving the button held down; the
    // splash test relies on that.
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      if (type == GDK_BUTTON_RELEASE && !release) break;
      GdkEvent* e = gdk_event_new(type);
      // The event takes its own reference to the window, which gdk_event_free drops again.
      e->button.window = GDK_WINDOW(g_object_ref(gdk));
      e->button.send_event = TRUE;
      e->button.time = GDK_CURRENT_TIME;
      // Point (50, 50) lies inside every window these tests press, the smallest being 300 by 200.
      e->button.x = e->button.y = 50;
      e->button.button = 1;
      // The device is the seat's pointer, so the event counts as coming from the mouse.
      gdk_event_set_device(e, pointer);
      gdk_display_put_event(display, e);
      gdk_event_free(e);
    }
  });
}

// Waits until `take`, shown each toplevel window on the main thread, takes one.
bool take_toplevel(const std::function<bool(GtkWidget*)>& take) {
  // The list is freed on each pass, and the scan stops at the first toplevel that `take` accepts.
  return harness::on_main_eventually([&] {
    bool taken = false;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr && !taken; l = l->next) taken = take(GTK_WIDGET(l->data));
    g_list_free(all);
    return taken;
  });
}

// Waits for a dialog of `type` to show and gives it to `answer` on the main thread until it goes:
// a file chooser still reading its folder may drop the answer (the user would simply click again).
void answer_dialog(GType type, const std::function<void(GtkDialog*)>& answer) {
  // The counter and the time of the last answer persist across polls, so an answer is repeated at
  // most once a second.
  int answers = 0;
  auto last = std::chrono::steady_clock::now();
  const bool gone = harness::on_main_eventually([&] {
    bool open = false;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
      GtkWidget* t = GTK_WIDGET(l->data);
      // Only visible instances of the wanted type count; a hidden chooser left over from an
      // earlier dialog is ignored.
      if (!G_TYPE_CHECK_INSTANCE_TYPE(t, type) || !gtk_widget_get_visible(t)) continue;
      open = true;
      // The first sighting is answered at once. If the dialog is still open a second later, the
      // answer is given again.
      if (answers == 0 || std::chrono::steady_clock::now() - last > std::chrono::seconds(1)) {
        answer(GTK_DIALOG(t));
        ++answers;
        last = std::chrono::steady_clock::now();
      }
    }
    g_list_free(all);
    // Done only once an answer has been given and no dialog of that type is still visible.
    return answers > 0 && !open;
  });
  // The message tells whether the dialog never appeared or never went away.
  EXPECT_TRUE(gone) << (answers == 0 ? "no dialog showed" : "the dialog stayed open");
}

TEST(PlatformCommands, DialogsOpenOnlyAfterTheUserActedAndWhatIsSavedJoinsTheScope) {
  auto w = loaded("quibel-editor-dialogs");
  // Scripts run as async functions whose promises are not awaited; their results come back only
  // through report().
  auto run = [&](const std::string& script) { harness::evaluate(**w, "void (async function () {" + script + "})()"); };

  // No press has happened in this window yet, so both dialog commands must be refused.
  run(R"JS(
    report("unasked", { open: await call("dialog.open", {}), message: await call("dialog.message", { message: "hi" }) });
  )JS");
  EXPECT_EQ(harness::wait_report("unasked"),
            (json{{"open", failed("dialog.open needs a user action in the window first")},
                  {"message", failed("dialog.message needs a user action in the window first")}}));

  // A press and release, as a user's click, which allows the next dialog.
  press("quibel-editor-dialogs", true);
  const std::string target = (home / "saved.txt").string();
  // The save dialog is started but not awaited. The message call is made while it is still open
  // and must be refused, as one dialog per window.
  run(R"JS(
    var saving = call("dialog.save", { options: { defaultPath: )JS" + json(target).dump() + R"JS( } });
    var second = await call("dialog.message", { message: "again" });
    var path = await saving;
    report("saved", { second: second, path: path,
                      write: await call("fs.write_file", { path: path.ok, data: [104, 105] }) });
  )JS");
  // The chooser is told the folder and the name, then accepted, as a user picking saved.txt in
  // HOME would.
  answer_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG, [&](GtkDialog* d) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), home.c_str());
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), "saved.txt");
    gtk_dialog_response(d, GTK_RESPONSE_ACCEPT);
  });
  // The saved path is written to straight away: a file chosen in a save dialog joins the scope.
  EXPECT_EQ(harness::wait_report("saved"), (json{{"second", failed("a dialog is already open in this window")},
                                                 {"path", ok(target)},
                                                 {"write", ok(nullptr)}}));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hi");

  // Each dialog needs a fresh press, because the earlier one was used by the save dialog.
  press("quibel-editor-dialogs", true);
  run(R"JS(
    report("message", await call("dialog.message", { message: "Sign out?", buttons: "OkCancel", kind: "warning" }));
  )JS");
  // Closing the dialog window instead of pressing a button answers as Cancel for OkCancel buttons.
  answer_dialog(GTK_TYPE_MESSAGE_DIALOG, [](GtkDialog* d) { gtk_window_close(GTK_WINDOW(d)); });
  EXPECT_EQ(harness::wait_report("message"), ok("Cancel"));

  press("quibel-editor-dialogs", true);
  run(R"JS(report("cancelled", await call("dialog.open", { options: { multiple: true } }));)JS");
  // Cancelling an open dialog answers null, not an error.
  answer_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG, [](GtkDialog* d) { gtk_dialog_response(d, GTK_RESPONSE_CANCEL); });
  EXPECT_EQ(harness::wait_report("cancelled"), ok(nullptr));
}

TEST(PlatformCommands, TheSplashWindowMovesWhileAPressInItIsHeld) {
  // Decorations are off, so dragging the window's body is the only way to move it.
  auto w = loaded("splash", [](host::WindowOptions& o) { o.decorations = false; });
  auto drag = [&] { return call_from(*w, "window.start_dragging"); };
  // No button is held yet, so the drag is refused.
  EXPECT_EQ(drag(), failed("window.start_dragging needs a mouse button held down in the window"));
  // Press without release: the button stays down, as while the user holds it.
  press("splash", false);
  EXPECT_EQ(drag(), ok(nullptr));
  // A second press followed by a release; from here no button is held.
  press("splash", true);
  EXPECT_EQ(drag(), failed("window.start_dragging needs a mouse button held down in the window"));
}

// What became of each download the webviews started, as WebKit reports it: "" while it runs, then
// "finished" or "failed: " and WebKit's text. Main thread.
std::vector<std::pair<std::string, std::string>> download_outcomes;

// The handler is connected once per run; further calls return early. That matters because every
// download test calls this.
void watch_downloads() {
  static bool watching = false;
  harness::run_on_main([] {
    if (std::exchange(watching, true)) return;
    auto& gtk = static_cast<host::gtk::GtkApp&>(harness::app());
    // A plain function, because the signal needs a C callback; the lambda captures nothing, and
    // the unary + turns it into a function pointer.
    auto started = +[](WebKitWebContext*, WebKitDownload* d, gpointer) {
      WebKitURIRequest* request = webkit_download_get_request(d);
      download_outcomes.emplace_back(webkit_uri_request_get_uri(request), "");
      // The entry's index, not a pointer to it, goes to the handlers, because emplace_back may
      // move the vector's storage.
      auto index = reinterpret_cast<gpointer>(download_outcomes.size() - 1);
      g_signal_connect(d, "failed", G_CALLBACK(+[](WebKitDownload*, GError* e, gpointer i) {
        // Written first on failure; the "finished" signal WebKit sends after it leaves this text
        // alone.
        download_outcomes[reinterpret_cast<std::size_t>(i)].second = std::string("failed: ") + e->message;
      }), index);
      g_signal_connect(d, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer i) {
        auto& outcome = download_outcomes[reinterpret_cast<std::size_t>(i)].second;
        // Only sets "finished" when nothing was written, so a failure's text is kept.
        if (outcome.empty()) outcome = "finished";
      }), index);
    };
    // Connected on the shared web context, so downloads from every webview of the app are seen.
    g_signal_connect(gtk.web_context(), "download-started", G_CALLBACK(started), nullptr);
  });
}

// The outcome of the next download to start whose URL begins with `prefix`, once it has ended.
std::string download_outcome(const std::string& prefix, std::size_t& from) {
  std::string outcome;
  const bool ended = harness::on_main_eventually([&] {
    // Starts at `from`, so downloads already taken by earlier calls are skipped; entries that are
    // still running are skipped as well.
    for (std::size_t i = from; i < download_outcomes.size(); ++i) {
      if (!download_outcomes[i].first.starts_with(prefix) || download_outcomes[i].second.empty()) continue;
      outcome = download_outcomes[i].second;
      // The next call starts after this entry. That way, two downloads with the same prefix are
      // read in the order they started.
      from = i + 1;
      return true;
    }
    return false;
  });
  return ended ? outcome : "no download of " + prefix + " ended";
}

// Sorted, so the folder's contents compare equal to a list regardless of the order the directory
// gives them.
std::vector<std::string> downloads_folder() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(downloads())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A script that downloads through a clicked link: `what` is the link's URL expression.
std::string click_download(const std::string& what, const std::string& name) {
  // `what` is inserted as a JavaScript expression, not as text, so it may be a quoted literal or a
  // call such as URL.createObjectURL(...).
  return "(function () { var a = document.createElement('a'); a.href = " + what + "; a.download = " +
         json(name).dump() + "; document.body.appendChild(a); a.click(); })();";
}

// A blob made in the page inherits the page's origin, so its URL begins "blob:<origin>/" and
// download_outcome can match it by prefix.
const char* kBlob = "URL.createObjectURL(new Blob(['hi'], { type: 'application/octet-stream' }))";

// Checks, in turn: a window sent to another site; the shell's page before any user action; a
// foreign frame and a data: link after one; navigations to an attachment; and the page's own
// download, which keeps an existing file and refuses an oversized one.
TEST(PlatformCommands, OnlyTheShellsOwnPagesDownloadAfterTheUserActedAndNeverOverAFile) {
  watch_downloads();
  // Outcomes from earlier runs of the handler are skipped by starting after them.
  std::size_t seen = 0;
  harness::run_on_main([&] { seen = download_outcomes.size(); });
  // Downloads already holds files from earlier tests, so the final check compares against this
  // list, not against an empty folder.
  const auto before = downloads_folder();
  // WebKit's text when the shell refuses a download.
  const std::string refused = "failed: User cancelled the download";

  // A webview window a page sent to another site, with the user's action in it.
  {
    // An empty page, registered under the other scheme so the window can navigate to it.
    harness::set_page("other", "/evil.html", page(""));
    PageWindow foreign("quibel-agent-browser-dl", "start.html", "");
    const std::string evil = "other://localhost/evil.html";
    ASSERT_TRUE(foreign->navigate(evil));
    // Waits until the other page has really loaded, so the click below runs in that origin and not
    // in start.html.
    quibel::test::eventually(
        [&] { return harness::evaluate(*foreign, "location.href + document.readyState") == evil + "complete"; });
    ASSERT_EQ(harness::evaluate(*foreign, "location.href"), evil);
    // The user's press happens in this window, so it is the other origin alone that gets the
    // download refused.
    press("quibel-agent-browser-dl", true);
    harness::evaluate(*foreign, click_download(kBlob, "evil-anchor.sh"));
    EXPECT_EQ(download_outcome("blob:other://localhost/", seen), refused);
  }

  auto w = loaded("quibel-editor-downloads");
  // No action of the user in the window yet.
  harness::evaluate(**w, click_download(kBlob, "notes.txt"));
  // The first download from the shell's own page, made before any press in its window.
  EXPECT_EQ(download_outcome("blob:app://localhost/", seen), refused);

  press("quibel-editor-downloads", true);
  // A frame of another site inside the shell's page, and a link that names no origin.
  harness::set_page("other", "/frame.html", page(click_download(kBlob, "evil-attachment.desktop")));
  harness::evaluate(**w, "(function () { var f = document.createElement('iframe'); f.src = 'other://localhost/frame.html';"
                         " document.body.appendChild(f); })();");
  EXPECT_EQ(download_outcome("blob:other://localhost/", seen), refused);
  // A data: URL carries no origin of its own, so it is refused even though the page that clicked
  // is the shell's.
  harness::evaluate(**w, click_download("'data:application/octet-stream,planted'", "data.sh"));
  EXPECT_EQ(download_outcome("data:", seen), refused);
  // A frame of another site that sends itself, or the page, to one of the shell's own files, of a
  // type WebKit cannot show and marked as an attachment: WebKit shows nothing and saves nothing (had
  // a download started, the page's own download below would find the window busy).
  const std::string planted = "app://localhost/planted.desktop";
  std::atomic<int> served{0};
  // App-scheme paths that no page is registered for come here. Only /planted.desktop is served,
  // and served counts how often it was asked for.
  harness::set_app_fallback([&served](const host::SchemeRequest& request) {
    host::SchemeResponse r;
    if (request.path != "/planted.desktop") {
      r.status = 404;
      return r;
    }
    ++served;
    r.content_type = "application/octet-stream";
    // Marked as an attachment, so a browser would normally save it as a file instead of showing
    // it.
    r.headers = {{"Content-Type", "application/octet-stream"},
                 {"Content-Disposition", "attachment; filename=\"planted.desktop\""}};
    r.body = std::string("[Desktop Entry]\nExec=planted\n");
    return r;
  });
  // The frame first sends itself, then the whole page, to the planted URL; each must be requested
  // and then come to nothing.
  for (const std::string target : {"location", "top.location"}) {
    harness::set_page("other", "/sends.html", page(target + ".href = " + json(planted).dump() + ";"));
    const int before_frame = served.load();
    harness::evaluate(**w, "(function () { var f = document.createElement('iframe'); f.src = 'other://localhost/sends.html';"
                           " document.body.appendChild(f); })();");
    // The request reached the server; with nothing downloaded the navigation ends there, and the
    // final checks confirm it.
    ASSERT_TRUE(quibel::test::eventually([&] { return served.load() > before_frame; })) << target;
  }
  // Removes the fallback again, so other tests' app requests get the plain 404.
  harness::set_app_fallback({});

  // The page's own file, after the user's action: beside a file of that name, never over it.
  std::ofstream(downloads() / "notes.txt") << "the user's own";
  harness::evaluate(**w, click_download(kBlob, "notes.txt"));
  // The same click as before, now after a press, so it succeeds.
  EXPECT_EQ(download_outcome("blob:app://localhost/", seen), "finished");
  // The new file is saved beside the old one as "notes (1).txt".
  std::ifstream kept(downloads() / "notes.txt"), saved(downloads() / "notes (1).txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the user's own");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "hi");

  // Larger than a download may be.
  press("quibel-editor-downloads", true);
  // 65 MiB, larger than the largest download allowed.
  harness::evaluate(**w, click_download("URL.createObjectURL(new Blob([new Uint8Array(65 * 1024 * 1024)]))", "big.bin"));
  EXPECT_EQ(download_outcome("blob:app://localhost/", seen), refused);

  harness::run_on_main([&] {
    // Read on the main thread, where the download handlers write. The planted URL must never
    // appear as a started download.
    for (const auto& [url, outcome] : download_outcomes) EXPECT_NE(url, planted) << outcome;
  });
  // Besides what was already there, only the two notes files were added.
  auto expected = before;
  expected.insert(expected.end(), {"notes (1).txt", "notes.txt"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(downloads_folder(), expected);
  fs::remove(downloads() / "notes.txt");
  fs::remove(downloads() / "notes (1).txt");
}

// The notification service the shell sets up, as the commands see it.
class RecordedNotifications final : public host::Notifications {
 public:
  // Records instead of showing anything. The lock lets the test read the list safely while calls
  // are still being made.
  host::VoidResult show(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex);
    shown.emplace_back(title, body);
    return {};
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> shown;
};

TEST(PlatformCommands, NotificationsDeepLinksAndUpdates) {
  auto notes = std::make_shared<RecordedNotifications>();
  // Replaces the app's notification service for the commands, so what they pass on can be read
  // back.
  harness::app().manage<host::Notifications>(notes);
  json out = run_in("main", R"JS(
    var out = {};
    out.granted = await call("notification.is_permission_granted");
    out.asked = await call("notification.request_permission");
    out.notify = await call("notification.notify", { options: { title: "Ada", body: "hello" } });
    out.batch = await call("notification.batch", { notifications: [{ title: "one" }, { title: "two", body: "2" }] });
    out.untitled = await call("notification.notify", { options: { body: "x" } });
    out.channels = await call("notification.list_channels");
    out.link = await call("deep-link.get_current");
    out.register = await call("deep-link.register", { scheme: "evil" });
    out.check = await call("updater.check");
    out.install = await call("updater.install", { rid: 999 });
    return out;
  )JS");
  EXPECT_EQ(out["granted"], ok(true));
  EXPECT_EQ(out["asked"], ok("granted"));
  EXPECT_EQ(out["notify"], ok(nullptr));
  EXPECT_EQ(out["batch"], ok(nullptr));
  EXPECT_EQ(out["untitled"],
            failed("invalid args `options.title` for command `notification.notify`: missing required key options.title"));
  EXPECT_EQ(out["channels"], failed("notification.list_channels is not available on Linux"));
  EXPECT_EQ(out["link"], ok(nullptr));
  EXPECT_EQ(out["register"], not_found("deep-link.register"));
  EXPECT_EQ(out["check"], failed("no updater is configured"));
  EXPECT_EQ(out["install"], failed("resource id 999 is invalid"));
  std::lock_guard lock(notes->mutex);
  // Shown in call order: the single notify first, then the batch's two, with the missing body as
  // "".
  EXPECT_EQ(notes->shown, (std::vector<std::pair<std::string, std::string>>{{"Ada", "hello"}, {"one", ""}, {"two", "2"}}));
}

TEST(PlatformCommands, WindowStateNeverRestoresAWindowHiddenOrOffEveryScreen) {
  // 300 by 200 instead of PageWindow's defaults, so the saved size can be told apart from the
  // defaults.
  auto w = loaded("quibel-huddle-state", [](host::WindowOptions& o) {
    o.width = 300;
    o.height = 200;
  });
  auto invoke = [&](const std::string& cmd, const json& args) { return call_from(*w, cmd, args); };
  GtkWindow* gw = nullptr;
  harness::run_on_main([&] {
    gw = gtk_window_of("quibel-huddle-state");
    // GTK applies a move through the window manager some time later, so the next step waits until
    // the new place is reported.
    gtk_window_move(gw, 40, 50);
  });
  ASSERT_TRUE(harness::on_main_eventually([&] {
    int x, y;
    gtk_window_get_position(gw, &x, &y);
    return x == 40 && y == 50;
  }));
  // 63 sets all six flag bits, the most that restore_state accepts.
  EXPECT_EQ(invoke("window-state.save_window_state", {{"flags", 63}}), ok(nullptr));
  // Saved again while hidden, with every flag the page may give: the place stays the one it had
  // when shown, and decorations are not part of the state.
  ASSERT_EQ(invoke("window.hide", json::object()), ok(nullptr));
  EXPECT_EQ(invoke("window-state.save_window_state", {{"flags", 63}}), ok(nullptr));
  // The state file lives in the app's config folder under HOME's .config, so it is named after the
  // config folder's last component.
  const auto file = home / ".config" / harness::app().paths().config.filename() / ".window-state.json";
  // Only the owner may read or write it.
  EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(file);
  json saved = json::parse(in);
  // The place saved is the one from while the window was shown, even though this save ran while it
  // was hidden; visible records false.
  EXPECT_EQ(saved["quibel-huddle-state"], (json{{"width", 300}, {"height", 200}, {"x", 40}, {"y", 50},
                                                {"maximized", false}, {"fullscreen", false}, {"visible", false}}));
  ASSERT_EQ(invoke("window.show", json::object()), ok(nullptr));
  // Restoring a state saved as hidden still leaves the window visible.
  EXPECT_EQ(invoke("window-state.restore_state", {{"label", "quibel-huddle-state"}, {"flags", 63}}), ok(nullptr));
  EXPECT_EQ(invoke("window.is_visible", json::object()), ok(true));

  // A place on a screen is taken; one off every screen is not, while the size saved with it is.
  auto save = [&](int x, int y, int width) {
    // Changes only the place and width in the saved record, keeping the rest, and rewrites the
    // file the command reads.
    saved["quibel-huddle-state"].update({{"x", x}, {"y", y}, {"width", width}});
    std::ofstream(file) << saved.dump();
  };
  auto placed = [&](int x, int y, int width) {
    // Waits, because GTK reports the new place and size only after the window manager has applied
    // them.
    return harness::on_main_eventually([&] {
      int px, py, pw, ph;
      gtk_window_get_position(gw, &px, &py);
      gtk_window_get_size(gw, &pw, &ph);
      return px == x && py == y && pw == width;
    });
  };
  save(120, 130, 300);
  // With flags 3, the saved place and width are applied, as the check below shows.
  EXPECT_EQ(invoke("window-state.restore_state", {{"label", "quibel-huddle-state"}, {"flags", 3}}), ok(nullptr));
  EXPECT_TRUE(placed(120, 130, 300));
  // (5000, 4000) lies outside the display's single 1280 by 800 screen.
  save(5000, 4000, 310);
  EXPECT_EQ(invoke("window-state.restore_state", {{"label", "quibel-huddle-state"}, {"flags", 3}}), ok(nullptr));
  // The place stays at (120, 130) from before, while the new width of 310 is applied.
  EXPECT_TRUE(placed(120, 130, 310));
  EXPECT_EQ(invoke("window-state.filename", json::object()), ok(".window-state.json"));
}

// A 2 by 1 PNG: a red and a half-transparent blue pixel.
std::vector<int> png_bytes() {
  // Two RGBA pixels: opaque red, then blue with alpha 128.
  const guchar pixels[] = {255, 0, 0, 255, 0, 0, 255, 128};
  // Alpha true, 8 bits per channel, 2 by 1 pixels with a row stride of 8 bytes; the pixbuf does
  // not copy the array and has no destroy function.
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 2, 1, 8, nullptr, nullptr);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pb, &buffer, &size, "png", nullptr, nullptr);
  std::vector<int> out(buffer, buffer + size);
  // Masked because char may be signed, in which case bytes of 128 and above would become negative
  // ints.
  for (auto& b : out) b &= 0xff;
  g_free(buffer);
  g_object_unref(pb);
  return out;
}

TEST(PlatformCommands, PathsAndImages) {
  // The PNG's bytes as a JSON array, pasted into the page's script below.
  const std::string png = json(png_bytes()).dump();
  json out = run_in("main", R"JS(
    var out = {};
    out.join = await call("path.join", { paths: ["/a/b", "../c", "./d.txt"] });
    out.normalize = await call("path.normalize", { path: "a//b/../c/." });
    out.basename = await call("path.basename", { path: "/x/report.tar.gz", ext: ".gz" });
    out.extname = await call("path.extname", { path: "/x/report.tar.gz" });
    out.noExt = await call("path.extname", { path: "/x/README" });
    out.dirname = await call("path.dirname", { path: "/x/y/z" });
    out.absolute = await call("path.is_absolute", { path: "x/y" });
    out.downloads = await call("path.resolve_directory", { directory: 7, path: "a.txt" });
    out.noFolder = await call("path.resolve_directory", { directory: 99 });
    var made = await call("image.new", { rgba: [1, 2, 3, 4], width: 1, height: 1 });
    out.made = await call("image.size", { rid: made.ok });
    out.badPixels = await call("image.new", { rgba: [1, 2, 3], width: 1, height: 1 });
    var decoded = await call("image.from_bytes", { bytes: )JS" + png + R"JS( });
    out.decodedSize = await call("image.size", { rid: decoded.ok });
    out.decoded = await call("image.rgba", { rid: decoded.ok });
    out.notImage = await call("image.from_bytes", { bytes: [1, 2, 3] });
    out.close = await call("resources.close", { rid: decoded.ok });
    out.closedAgain = await call("resources.close", { rid: decoded.ok });
    out.outside = await call("image.from_path", { path: "/etc/hostname" });
    return out;
  )JS");
  // The "../c" removes "b" from "/a/b", and "./d.txt" adds nothing but the name.
  EXPECT_EQ(out["join"], ok("/a/c/d.txt"));
  // The empty segment and the trailing "." collapse, leaving the trailing slash.
  EXPECT_EQ(out["normalize"], ok("a/c/"));
  // The ext argument removes only ".gz", leaving "report.tar".
  EXPECT_EQ(out["basename"], ok("report.tar"));
  EXPECT_EQ(out["extname"], ok("gz"));
  EXPECT_EQ(out["noExt"], failed("path.extname: the path has no extension"));
  EXPECT_EQ(out["dirname"], ok("/x/y"));
  EXPECT_EQ(out["absolute"], ok(false));
  EXPECT_EQ(out["downloads"], ok((downloads() / "a.txt").string()));
  EXPECT_EQ(out["noFolder"], failed("base folder 99 is not available"));
  EXPECT_EQ(out["made"], ok({{"width", 1}, {"height", 1}}));
  EXPECT_EQ(out["badPixels"], failed("image.new: the pixels are not width times height RGBA values"));
  EXPECT_EQ(out["decodedSize"], ok({{"width", 2}, {"height", 1}}));
  // Decoding gives back the same RGBA values png_bytes started from, including the alpha of 128.
  EXPECT_EQ(out["decoded"], ok({255, 0, 0, 255, 0, 0, 255, 128}));
  EXPECT_TRUE(out["notImage"]["err"].get<std::string>().starts_with("not an image: "));
  EXPECT_EQ(out["close"], ok(nullptr));
  // A second close of the same rid names an unknown resource.
  EXPECT_TRUE(out["closedAgain"]["err"].get<std::string>().find("is invalid") != std::string::npos);
  EXPECT_EQ(out["outside"], failed("forbidden path: /etc/hostname"));
}

// A PNG of `width` x `height` RGBA pixels that holds only its first `rows` rows (clear pixels),
// however large it says it is: a loader knows the size from its header alone.
std::vector<int> declared_png(std::uint32_t width, std::uint32_t height, std::uint32_t rows) {
  // The standard CRC-32 that PNG uses for each chunk, computed bit by bit over the chunk type and
  // data.
  auto crc = [](const std::string& bytes) {
    std::uint32_t c = 0xffffffff;
    for (unsigned char b : bytes) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320 & (0 - (c & 1)));
    }
    return ~c;
  };
  // PNG stores lengths and sizes as big-endian 32-bit integers.
  auto be32 = [](std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  // The fixed signature every PNG file begins with.
  std::string png("\x89PNG\r\n\x1a\n", 8);
  auto chunk = [&](const char* type, const std::string& data) {
    // A chunk is its length, then its type and data, then the CRC of the type and data.
    be32(png, static_cast<std::uint32_t>(data.size()));
    const std::string typed = type + data;
    png += typed;
    be32(png, crc(typed));
  };
  std::string header;
  be32(header, width);
  be32(header, height);
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, no interlace
  chunk("IHDR", header);
  // The rows as stored (uncompressed) deflate blocks of a zlib stream.
  const std::string raw(rows * (1 + std::size_t{width} * 4), '\0');
  // A zlib header, followed by stored blocks, each of at most 65,535 bytes.
  std::string z("\x78\x01", 2);
  std::size_t at = 0;
  // A do-while, so that rows = 0 still writes one final empty block and the stream stays well
  // formed.
  do {
    const std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
    // The first header byte marks the last block with 1; a stored block needs no other bits here.
    z.push_back(at + n == raw.size() ? 1 : 0);
    // Each block's length is followed by its ones' complement, both little-endian. A length of 0
    // gives 0x0000 then 0xffff.
    for (std::size_t len : {n, n ^ 0xffff}) {
      z.push_back(static_cast<char>(len & 0xff));
      z.push_back(static_cast<char>((len >> 8) & 0xff));
    }
    z.append(raw, at, n);
    at += n;
  } while (at < raw.size());
  // Adler-32 over the uncompressed bytes closes the zlib stream. For all-zero data a stays 1 and b
  // equals the byte count modulo 65,521.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  be32(z, (b << 16) | a);
  chunk("IDAT", z);
  chunk("IEND", "");
  return std::vector<int>(png.begin(), png.end());
}

// Takes the vector by value, masks it and returns it; used on declared_png's output, whose chars
// may be negative.
std::vector<int> unsigned_bytes(std::vector<int> bytes) {
  for (auto& b : bytes) b &= 0xff;
  return bytes;
}

// A picture larger than the bounds is refused from its header, before its pixels are allocated
// (a 16000 x 16000 one would take 1 GiB), whether it comes as bytes or from a file; and the
// pictures held at once are bounded in all.
TEST(PlatformCommands, ImagesBeyondThePixelBoundsAreRefusedBeforeTheyAreDecoded) {
  const fs::path picked = home / "pictures";
  fs::create_directories(picked);
  auto scope = harness::app().state<host::FsScope>();
  ASSERT_TRUE(scope);
  scope->allow_directory(picked.string(), false);
  auto w = loaded("quibel-editor-images");
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
  } cases[] = {{16000, 16000}, {16385, 1}, {1, 16385}, {8193, 4096}};
  for (const auto& c : cases) {
    const std::string size = std::to_string(c.width) + " x " + std::to_string(c.height);
    SCOPED_TRACE(size);
    // rows = 0: the header declares the full size, but no pixel data follows, so only a header
    // check can refuse these.
    const auto png = unsigned_bytes(declared_png(c.width, c.height, 0));
    const fs::path file = picked / "large.png";
    // The same bytes on disk, to be judged by image.from_path too.
    std::ofstream(file, std::ios::binary).write(std::string(png.begin(), png.end()).data(), static_cast<std::streamsize>(png.size()));
    const std::string over = ": the image is " + size + " pixels, more than 16384 a side or 33554432 in all";
    EXPECT_EQ(call_from(*w, "image.from_bytes", {{"bytes", png}}), failed("image.from_bytes" + over));
    EXPECT_EQ(call_from(*w, "image.from_path", {{"path", file.string()}}), failed("image.from_path" + over));
  }

  // Pictures of 128 MiB each, the largest one may be, up to 512 MiB held at once (less what the
  // shell and earlier tests still hold, a few small icons): the last is refused until one goes.
  const auto largest = unsigned_bytes(declared_png(8192, 4096, 1));
  // 8192 by 4090 by 4 = 134,021,120 bytes, which leaves 196,608 bytes under 512 MiB for the icons
  // that are already held.
  const auto a_little_smaller = unsigned_bytes(declared_png(8192, 4090, 1));
  std::vector<json> held;
  // Pointers, so that the large vectors are not copied for each iteration.
  for (const auto* png : {&largest, &largest, &largest, &a_little_smaller}) {
    held.push_back(call_from(*w, "image.from_bytes", {{"bytes", *png}}));
    ASSERT_TRUE(held.back().contains("ok")) << held.back().dump();
  }
  EXPECT_EQ(call_from(*w, "image.size", {{"rid", held[0]["ok"]}}), ok({{"width", 8192}, {"height", 4096}}));
  // A fifth picture of 128 MiB would push the total over 512 MiB.
  EXPECT_EQ(call_from(*w, "image.from_bytes", {{"bytes", largest}}),
            failed("image.from_bytes: the images held would take more than 512 MiB; close some with resources.close"));
  EXPECT_EQ(call_from(*w, "resources.close", {{"rid", held[0]["ok"]}}), ok(nullptr));
  // Closing one freed its 128 MiB, so the same picture now fits.
  held[0] = call_from(*w, "image.from_bytes", {{"bytes", largest}});
  EXPECT_TRUE(held[0].contains("ok")) << held[0].dump();
  // Everything is closed again, so later tests start without these 512 MiB held.
  for (const auto& image : held) (void)call_from(*w, "resources.close", {{"rid", image["ok"]}});
  fs::remove_all(picked);
}

// How many menus hang on the window labelled `label`. Main thread.
int menus_attached_to(const std::string& label) {
  // GTK3 puts each menu in a toplevel of its own, so the search goes over every toplevel and
  // checks what it is attached to.
  GtkWidget* window = GTK_WIDGET(gtk_window_of(label));
  int count = 0;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it != nullptr; it = it->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->data));
    if (child != nullptr && GTK_IS_MENU(child) && gtk_menu_get_attach_widget(GTK_MENU(child)) == window) ++count;
  }
  g_list_free(all);
  return count;
}

TEST(PlatformCommands, AContextMenuPopsUpAndTellsItsPageWhichItemWasChosen) {
  // The listener is registered before the menu is built, so the click later on has somewhere to
  // go.
  PageWindow w("quibel-editor-menu", "menu.html", R"JS(
    ipc.listen("menu:item-click", function (e) { report("clicked", e.payload); });
    (async function () {
      var out = {};
      var rename = await call("menu.new", { kind: "MenuItem", options: { id: "rename", text: "Rename", accelerator: "CmdOrCtrl+R" } });
      var pin = await call("menu.new", { kind: "Check", options: { id: "pin", text: "Pin", checked: true } });
      var sep = await call("menu.new", { kind: "Predefined", options: { item: "Separator" } });
      var menu = await call("menu.new", { kind: "Menu", options: { items: [[rename.ok[0], "MenuItem"], [sep.ok[0], "Predefined"]] } });
      var m = { rid: menu.ok[0], kind: "Menu" };
      out.insert = await call("menu.insert", Object.assign({ items: [pin.ok[0], "Check"], position: 1 }, m));
      out.self = await call("menu.append", Object.assign({ items: [menu.ok[0], "Menu"] }, m));
      out.items = await call("menu.items", m);
      out.get = await call("menu.get", Object.assign({ id: "pin" }, m));
      out.checked = await call("menu.is_checked", { rid: pin.ok[0], kind: "Check" });
      out.setText = await call("menu.set_text", { rid: rename.ok[0], kind: "MenuItem", text: "Rename…" });
      out.text = await call("menu.text", { rid: rename.ok[0], kind: "MenuItem" });
      out.wrongKind = await call("menu.text", { rid: rename.ok[0], kind: "Check" });
      out.services = await call("menu.new", { kind: "Predefined", options: { item: "Services" } });
      out.help = await call("menu.set_as_help_menu_for_nsapp", m);
      out.badPlace = await call("menu.popup", Object.assign({ at: { x: "left", y: 1 } }, m));
      out.popup = await call("menu.popup", m);
      report("menu", out);
    })();
  )JS");
  json out = harness::wait_report("menu");
  EXPECT_EQ(out["insert"], ok(nullptr));
  EXPECT_EQ(out["self"], failed("menu.append: a menu cannot be an item"));
  ASSERT_EQ(out["items"]["ok"].size(), 3u);
  EXPECT_EQ(out["items"]["ok"][1][1], "Check");
  EXPECT_EQ(out["get"]["ok"][1], "Check");
  EXPECT_EQ(out["checked"], ok(true));
  EXPECT_EQ(out["text"], ok("Rename…"));
  EXPECT_TRUE(out["wrongKind"]["err"].get<std::string>().ends_with("is not a Check"));
  EXPECT_EQ(out["services"], failed("the predefined menu item Services is not available on Linux"));
  EXPECT_EQ(out["help"], failed("menu.set_as_help_menu_for_nsapp is not available on Linux"));
  EXPECT_EQ(out["badPlace"], failed("invalid args `at.x` for command `menu.popup`: expected a number"));
  EXPECT_EQ(out["popup"], ok(nullptr));
  // The user chooses "Rename…" in the menu that popped up.
  ASSERT_TRUE(take_toplevel([](GtkWidget* t) {
    GtkWidget* menu = gtk_bin_get_child(GTK_BIN(t));
    if (menu == nullptr || !GTK_IS_MENU(menu) || !gtk_widget_get_mapped(menu)) return false;
    bool chosen = false;
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* it = items; it != nullptr && !chosen; it = it->next) {
      GtkWidget* label = gtk_bin_get_child(GTK_BIN(it->data));
      if (label != nullptr && GTK_IS_LABEL(label) && std::string(gtk_label_get_text(GTK_LABEL(label))) == "Rename…") {
        gtk_menu_item_activate(GTK_MENU_ITEM(it->data));
        // Closing the menu after the activation, as a real click on an item does.
        gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
        chosen = true;
      }
    }
    g_list_free(items);
    return chosen;
  }));
  // The page is told the chosen item's id, not its text.
  EXPECT_EQ(harness::wait_report("clicked"), (json{{"id", "rename"}}));
  // No menu of the window outlives its choice; the refused call made none.
  EXPECT_TRUE(harness::on_main_eventually([] { return menus_attached_to("quibel-editor-menu") == 0; }))
      << "a menu of the window is still there";
}

// What the window labelled `label` shows as menu bars: per bar, "Title: item, -, item" for each of
// its entries (the items of a submenu, "-" a separator; none for a plain item). Main thread.
std::vector<std::vector<std::string>> shown_bars(const std::string& label) {
  std::vector<std::vector<std::string>> out;
  auto w = std::static_pointer_cast<host::gtk::GtkWebWindow>(harness::app().window(label));
  if (!w || w->gtk_window() == nullptr) return out;
  std::function<void(GtkWidget*)> visit = [&](GtkWidget* widget) {
    // Only visible bars count, so a bar that is hidden shows as none.
    if (GTK_IS_MENU_BAR(widget)) {
      if (!gtk_widget_is_visible(widget)) return;
      std::vector<std::string> entries;
      GList* items = gtk_container_get_children(GTK_CONTAINER(widget));
      for (GList* it = items; it != nullptr; it = it->next) {
        // A separator has no label, so it is written as "-" below.
        const char* title = gtk_menu_item_get_label(GTK_MENU_ITEM(it->data));
        std::string entry = std::string(title != nullptr ? title : "") + ":";
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(it->data))) {
          GList* subs = gtk_container_get_children(GTK_CONTAINER(sub));
          for (GList* s = subs; s != nullptr; s = s->next) {
            const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(s->data));
            if (GTK_IS_SEPARATOR_MENU_ITEM(s->data)) text = "-";
            // A space before the first submenu item and ", " between the rest. For example, Save
            // and Wrap under File give "File: Save, Wrap".
            entry += std::string(s == subs ? " " : ", ") + (text != nullptr ? text : "");
          }
          g_list_free(subs);
        }
        entries.push_back(entry);
      }
      g_list_free(items);
      out.push_back(entries);
    } else if (GTK_IS_CONTAINER(widget)) {
      // The std::function reaches the C callback through its data pointer. forall also visits
      // internal children, so the bar is found wherever it sits in the window.
      gtk_container_forall(
          GTK_CONTAINER(widget), [](GtkWidget* c, gpointer v) { (*static_cast<std::function<void(GtkWidget*)>*>(v))(c); },
          &visit);
    }
  };
  visit(GTK_WIDGET(w->gtk_window()));
  return out;
}

// Waits until the window shows exactly these bars; says what it shows otherwise.
::testing::AssertionResult shows_bars(const std::string& label, const std::vector<std::vector<std::string>>& bars) {
  // Waits for the bars to match; if they never do, it reads them once more so the failure message
  // says what was shown instead.
  if (harness::on_main_eventually([&] { return shown_bars(label) == bars; })) return ::testing::AssertionSuccess();
  std::vector<std::vector<std::string>> shown;
  harness::run_on_main([&] { shown = shown_bars(label); });
  return ::testing::AssertionFailure() << label << " shows " << ::testing::PrintToString(shown);
}

// The user chooses the entry `text` of the window's bar, at its top or in one of its submenus.
bool choose_in_bar(const std::string& label, const std::string& text) {
  return harness::on_main_eventually([&] {
    auto w = std::static_pointer_cast<host::gtk::GtkWebWindow>(harness::app().window(label));
    if (!w || w->gtk_window() == nullptr) return false;
    GtkMenuItem* found = nullptr;
    // Submenus are not children of the bar's container, so the search descends into them through
    // gtk_menu_item_get_submenu.
    std::function<void(GtkWidget*)> visit = [&](GtkWidget* widget) {
      if (found != nullptr) return;
      if (GTK_IS_MENU_ITEM(widget)) {
        const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
        // The first item with that exact label wins; the search then stops.
        if (l != nullptr && text == l) found = GTK_MENU_ITEM(widget);
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) visit(sub);
      } else if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(
            GTK_CONTAINER(widget), [](GtkWidget* c, gpointer v) { (*static_cast<std::function<void(GtkWidget*)>*>(v))(c); },
            &visit);
      }
    };
    visit(GTK_WIDGET(w->gtk_window()));
    // Activation sends the choice just as a user's click in the bar would.
    if (found != nullptr) gtk_menu_item_activate(found);
    return found != nullptr;
  });
}

TEST(PlatformCommands, APageMenuBecomesAWindowsMenuBarOrTheApplicationsAndItsClicksReachThatPage) {
  PageWindow editor("quibel-editor-bar", "bar.html", R"JS(
    ipc.listen("menu:item-click", function (e) { report("editor-clicked", e.payload); });
    (async function () {
      var out = {};
      var save = await call("menu.new", { kind: "MenuItem", options: { id: "save", text: "Save" } });
      var wrap = await call("menu.new", { kind: "Check", options: { id: "wrap", text: "Wrap", checked: true } });
      var file = await call("menu.new", { kind: "Submenu", options: { text: "File", items: [[save.ok[0], "MenuItem"], [wrap.ok[0], "Check"]] } });
      var help = await call("menu.new", { kind: "MenuItem", options: { id: "help", text: "Help" } });
      var menu = await call("menu.new", { kind: "Menu", options: { items: [[file.ok[0], "Submenu"], [help.ok[0], "MenuItem"]] } });
      window.save = save.ok[0];
      out.submenu = await call("menu.set_as_window_menu", { rid: file.ok[0], kind: "Submenu" });
      out.elsewhere = await call("menu.set_as_window_menu", { rid: menu.ok[0], kind: "Menu", window: "nope" });
      out.bar = await call("menu.set_as_window_menu", { rid: menu.ok[0], kind: "Menu" });
      report("bar", out);
    })();
  )JS");
  json out = harness::wait_report("bar");
  // A Submenu cannot stand as a bar; only a Menu can.
  EXPECT_EQ(out["submenu"], failed("menu.set_as_window_menu: only a menu can be a menu bar"));
  EXPECT_EQ(out["elsewhere"], failed("window not found: nope"));
  EXPECT_EQ(out["bar"], ok(nullptr));
  using Bars = std::vector<std::vector<std::string>>;
  // File shows its submenu's items, while Help, a plain item, shows just its title.
  EXPECT_TRUE(shows_bars("quibel-editor-bar", Bars{{"File: Save, Wrap", "Help:"}}));
  ASSERT_TRUE(choose_in_bar("quibel-editor-bar", "Save"));
  EXPECT_EQ(harness::wait_report("editor-clicked"), (json{{"id", "save"}}));
  ASSERT_TRUE(choose_in_bar("quibel-editor-bar", "Help"));
  EXPECT_EQ(harness::wait_report("editor-clicked"), (json{{"id", "help"}}));
  // The bar follows a change to its menu.
  harness::evaluate(*editor, "void call('menu.set_text', { rid: window.save, kind: 'MenuItem', text: 'Save As…' })"
                             ".then(function (r) { report('renamed', r); })");
  EXPECT_EQ(harness::wait_report("renamed"), ok(nullptr));
  EXPECT_TRUE(shows_bars("quibel-editor-bar", Bars{{"File: Save As…, Wrap", "Help:"}}));

  // The application's bar: in place of the shell's own on the window that shows it.
  PageWindow main("main", "appbar.html", R"JS(
    ipc.listen("menu:item-click", function (e) { report("main-clicked", e.payload); });
    report("appbar-loaded", true);
  )JS");
  harness::wait_report("appbar-loaded");
  // The shell's own application bar, which the "main" window shows.
  ASSERT_TRUE(quibel::app_menu::install(harness::app()));
  // The shell's bar, as shown before any page has set one and again after the shell sets it anew.
  const Bars shell_bar{{"Quibel: About Quibel, -, Hide Quibel, -, Quit Quibel", "File: Close Window",
                        "Edit: Undo, Redo, -, Cut, Copy, Paste, Select All", "View: Enter Full Screen",
                        "Window: Minimize, Zoom, -, Close Window", "Help:"}};
  EXPECT_TRUE(shows_bars("main", shell_bar));
  harness::evaluate(*main, R"JS(void (async function () {
    var chat = await call("menu.new", { kind: "MenuItem", options: { id: "new-chat", text: "New chat" } });
    var sub = await call("menu.new", { kind: "Submenu", options: { text: "Chat", items: [[chat.ok[0], "MenuItem"]] } });
    var menu = await call("menu.new", { kind: "Menu", options: { items: [[sub.ok[0], "Submenu"]] } });
    report("app-menu", await call("menu.set_as_app_menu", { rid: menu.ok[0], kind: "Menu" }));
  })())JS");
  // The application's bar goes onto "main" only; the editor window keeps the one it set for
  // itself.
  EXPECT_EQ(harness::wait_report("app-menu"), ok(nullptr));
  EXPECT_TRUE(shows_bars("main", Bars{{"Chat: New chat"}}));
  EXPECT_TRUE(shows_bars("quibel-editor-bar", Bars{{"File: Save As…, Wrap", "Help:"}})) << "a window's own bar stays";
  ASSERT_TRUE(choose_in_bar("main", "New chat"));
  EXPECT_EQ(harness::wait_report("main-clicked"), (json{{"id", "new-chat"}}));
  // The shell sets its own bar again (as on a change of language): it replaces the page's.
  ASSERT_TRUE(quibel::app_menu::install(harness::app()));
  EXPECT_TRUE(shows_bars("main", shell_bar));
}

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
  EXPECT_EQ(out["noIcon"], failed("tray.new: a tray icon needs an image"));
  EXPECT_EQ(out["tooltip"], ok(nullptr));
  EXPECT_EQ(out["found"], "number");
  EXPECT_EQ(out["none"], ok(nullptr));
  EXPECT_TRUE(out["again"].contains("err"));
  EXPECT_EQ(out["visible"], ok(nullptr));
  EXPECT_EQ(out["template"], failed("tray.set_icon_as_template is not available on Linux"));
}

TEST(PlatformCommands, PageTrayImagesAreWrittenOnlyInTheShellsTrayFolderAndOnlyTheLatestFew) {
  fs::create_directories(home / "Pictures");
  const std::string outside = (home / "Pictures" / "holiday").string();
  auto w = loaded("main");
  auto icon = [&](int shade) {
    // Every pixel's four values are set to `shade`, so each frame is a different image.
    return call_from(*w, "image.new", {{"rgba", std::vector<int>(16 * 16 * 4, shade)}, {"width", 16}, {"height", 16}})["ok"];
  };
  auto files = [] {
    // A set, so the count compares as file names regardless of the order the directory gives them.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(tray_folder())) names.insert(e.path().filename().string());
    return names;
  };
  const json first = icon(1);
  // Ids that contain "..", a space, or nothing at all are refused; the first one, read as a path,
  // would lead into the autostart folder.
  for (const char* id : {"../../.config/autostart/x", "a b", ""}) {
    EXPECT_EQ(call_from(*w, "tray.new", {{"options", {{"id", id}, {"icon", first}}}}),
              failed("Tray ids must include only alphanumeric characters, `-`, `/`, `:` and `_`."))
        << id;
  }
  // An id that reads as a path is only an id.
  json made = call_from(*w, "tray.new", {{"options", {{"id", outside}, {"icon", first}}}});
  ASSERT_EQ(made["ok"][1], outside) << made.dump();
  // Nothing was written at the place the id names as a path.
  EXPECT_TRUE(fs::is_empty(home / "Pictures"));
  const auto with_first = files();

  // An animated icon: every frame a new image, the folder holding only the latest few.
  for (int frame = 2; frame <= 40; ++frame) {
    ASSERT_EQ(call_from(*w, "tray.set_icon", {{"rid", made["ok"][0]}, {"icon", icon(frame)}}), ok(nullptr)) << frame;
  }
  const auto animated = files();
  // At most three files more than after the first icon, however many frames went before.
  EXPECT_LE(animated.size(), with_first.size() + 3);
  EXPECT_TRUE(fs::is_empty(home / "Pictures"));
  EXPECT_EQ(call_from(*w, "tray.remove_by_id", {{"id", outside}}), ok(nullptr));
  // Removing the tray deletes its files, leaving fewer than there were once it was created.
  EXPECT_LT(files().size(), with_first.size());  // its files went with it
}

// What the page's tray changes show to status-area hosts, which read the item over the bus.
TEST(PlatformCommands, APageTrayHidesTakesATitleAndANewMenuAndGoes) {
  PageWindow w("main", "tray.html", R"JS(
    (async function () {
      await ipc.listen("menu:item-click", function (e) { report("clicked", e.payload); });
      report("listening", true);
    })();
  )JS");
  harness::wait_report("listening");
  // Builds a Menu from (id, text) pairs. An empty id makes a separator, so {"", ""} puts a "-" in
  // the menu.
  auto menu_of = [&w](const std::vector<std::pair<std::string, std::string>>& items) {
    json refs = json::array();
    for (const auto& [id, text] : items) {
      json made = id.empty() ? call_from(w, "menu.new", {{"kind", "Predefined"}, {"options", {{"item", "Separator"}}}})
                             : call_from(w, "menu.new", {{"kind", "MenuItem"}, {"options", {{"id", id}, {"text", text}}}});
      refs.push_back(json::array({made["ok"][0], id.empty() ? "Predefined" : "MenuItem"}));
    }
    // Answers [rid, "Menu"], the shape that tray.new and tray.set_menu take as their menu.
    return json::array({call_from(w, "menu.new", {{"kind", "Menu"}, {"options", {{"items", refs}}}})["ok"][0], "Menu"});
  };
  json icon = call_from(w, "image.new", {{"rgba", std::vector<int>(16 * 16 * 4, 200)}, {"width", 16}, {"height", 16}});
  const json options = {{"id", "chat-tray"}, {"icon", icon["ok"]}, {"tooltip", "Chat"}, {"menu", menu_of({{"old", "Old"}})}};
  json made = call_from(w, "tray.new", {{"options", options}});
  ASSERT_EQ(made["ok"][1], "chat-tray") << made.dump();
  const json rid = made["ok"][0];

  std::string app_name;
  harness::run_on_main([&app_name] {
    // The bus name of this process's connection, which the status item is exported under.
    app_name = g_dbus_connection_get_unique_name(g_application_get_dbus_connection(g_application_get_default()));
  });
  desktop_test::StatusItem item(app_name, "chat-tray");
  // The item appears on the bus only some time after tray.new has answered.
  ASSERT_TRUE(desktop_test::eventually([&item] { return item.exported(); }, desktop_test::equals(true)));
  EXPECT_EQ(item.property("Status"), "Active");

  struct Step {
    const char* command;
    json args;
    json answer;
    const char* property;
    std::string value;
  };
  // Each step is one call, its answer, and one property of the bus item as a host would read it
  // afterwards.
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
  json menu = menu_of({{"open", "Open"}, {"", ""}, {"leave", "Leave"}});
  EXPECT_EQ(call_from(w, "tray.set_menu", {{"rid", rid}, {"menu", menu}}), ok(nullptr));
  const std::vector<std::string> shown = {"Open", "-", "Leave"};
  EXPECT_EQ(desktop_test::eventually([&item] { return item.shown_menu(); }, desktop_test::equals(shown)), shown);
  // The click goes through the bus item, as a status-area host would send it.
  item.click("Leave");
  EXPECT_EQ(harness::wait_report("clicked"), (json{{"id", "leave"}}));
  EXPECT_EQ(call_from(w, "tray.set_menu", {{"rid", rid}, {"menu", nullptr}}), ok(nullptr));
  // A null menu leaves the item with none at all.
  EXPECT_TRUE(desktop_test::eventually([&item] { return item.shown_menu(); }, [](const auto& m) { return m.empty(); })
                  .empty());

  // Removed: the item leaves the bus, the page's rid of it answers no more and the id is free again.
  EXPECT_EQ(call_from(w, "tray.remove_by_id", {{"id", "chat-tray"}}), ok(nullptr));
  EXPECT_EQ(call_from(w, "tray.get_by_id", {{"id", "chat-tray"}}), ok(nullptr));
  // Waits for the item to leave the bus; the result is false once it has gone.
  EXPECT_FALSE(desktop_test::eventually([&item] { return item.exported(); }, desktop_test::equals(false)));
  // The old rid still names the tray, but only to say it was removed.
  EXPECT_EQ(call_from(w, "tray.set_title", {{"rid", rid}, {"title", "x"}}), failed("the tray chat-tray was removed"));
  EXPECT_EQ(call_from(w, "tray.remove_by_id", {{"id", "chat-tray"}}), failed("no tray has the id chat-tray"));
  // The same options make a new tray under the freed id.
  made = call_from(w, "tray.new", {{"options", options}});
  ASSERT_EQ(made["ok"][1], "chat-tray") << made.dump();
  EXPECT_TRUE(desktop_test::eventually([&item] { return item.exported(); }, desktop_test::equals(true)));
  EXPECT_EQ(item.property("Status"), "Active");
  // The item's icon name is the file's name, without ".png", inside the shell's tray folder.
  EXPECT_TRUE(fs::is_regular_file(tray_folder() / (item.property("IconName") + ".png")));
  EXPECT_EQ(call_from(w, "tray.remove_by_id", {{"id", "chat-tray"}}), ok(nullptr));
}

}  // namespace

int main(int argc, char** argv) {
  // mkdtemp replaces the XXXXXX in place, so the array then holds the created folder's name.
  char tmpl[] = "/tmp/quibel-platform-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  home = tmpl;
  // The user's folders as the desktop's user-dirs settings name them, read once by GLib.
  fs::create_directories(home / ".config");
  // Downloads must exist before the app starts, because user-dirs.dirs names it.
  fs::create_directories(downloads());
  // GLib reads this once, so it must be written before any GLib call asks for the user's folders.
  std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  ::setenv("GTK_USE_PORTAL", "0", 1);
  ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);  // the web process may outlive this run's HOME
  // The desktop's handler for tel: links, which notes the link it was given.
  fs::create_directories(home / ".local/share/applications");
  auto dialer = home / "dialer.sh";
  // The handler writes the link it was given to dialed.part, then renames it to dialed, so the
  // opener test never reads it half written.
  std::ofstream(dialer) << "#!/bin/sh\nprintf '%s' \"$1\" > " << (home / "dialed.part").string() << " && mv "
                        << (home / "dialed.part").string() << " " << (home / "dialed").string() << "\n";
  // Owner-only permissions, including execute, so the desktop can run it.
  fs::permissions(dialer, fs::perms::owner_all);
  std::ofstream(home / ".local/share/applications/quibel-test-dialer.desktop")
      << "[Desktop Entry]\nType=Application\nName=Dialer\nExec=" << dialer.string()
      << " %u\nMimeType=x-scheme-handler/tel;\n";
  // The tel: scheme's default handler is this test's own dialer.
  std::ofstream(home / ".config/mimeapps.list") << "[Default Applications]\nx-scheme-handler/tel=quibel-test-dialer.desktop\n";

  host::AppDefinition definition;
  // The pid in the identifier gives each run its own folders under the runtime folder,
  // tray_folder() among them.
  identifier = "ai.quibel.desktop.platformtest" + std::to_string(::getpid());
  definition.identifier = identifier;
  definition.name = "Quibel";
  definition.version = "0.0.21";
  // Plugin settings: fs; deep links for the "quibel" scheme; and the five window-state flags.
  definition.plugins = {{"fs", {}},
                        {"deep-link", {{"desktop", {{"schemes", {"quibel"}}}}}},
                        {"window-state", {{"flags", {"size", "position", "maximized", "visible", "fullscreen"}}}}};
  // Every call from a page is passed to the platform commands.
  harness::set_commands([](host::App& app, host::Call& call) { return quibel::shell::platform_call(app, call); });
  // Runs every test and answers the exit code, which main hands back once HOME is removed.
  int code = harness::run(argc, argv, std::move(definition));
  std::error_code ec;
  // The error_code overload so that a removal failure cannot throw and replace the tests' exit
  // code.
  fs::remove_all(home, ec);
  return code;
}
