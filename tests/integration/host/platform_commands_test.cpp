// Platform commands ("window.show", "fs.exists") called by real pages through the real bridge, the
// capability and the GTK services, in a WebKitGTK window under Xvfb.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "gtk_harness.hpp"
#include "host/fs_scope.hpp"
#include "main/platform_calls.hpp"
#include "packaged/capability.hpp"
#include "platform.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

fs::path home;  // this run's own HOME, made in main()
fs::path downloads() { return home / "Downloads"; }

// The page's helpers: call() settles to {ok: value} or {err: error}; report() hands a value to the test.
const char* kHelpers = R"JS(
  var ipc = window.__QUIBEL_IPC__;
  function report(name, value) { return ipc.invoke("report", { name: name, value: value }); }
  async function call(cmd, args) {
    try { return { ok: await ipc.invoke(cmd, args) }; } catch (e) { return { err: e }; }
  }
)JS";

std::string page(const std::string& script) {
  return std::string("<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>") + kHelpers +
         script + "</script></body></html>";
}

class PageWindow {
 public:
  PageWindow(const std::string& label, const std::string& path, const std::string& script,
             const std::string& scheme = "app") {
    harness::set_page(scheme, "/" + path, page(script));
    host::WindowOptions o;
    o.label = label;
    o.url = scheme + "://localhost/" + path;
    o.title = "title of " + label;
    o.width = 400;
    o.height = 300;
    auto w = harness::app().create_window(o);
    if (!w) throw std::runtime_error(w.error());
    window_ = *w;
  }
  ~PageWindow() { (void)window_->close(); }
  host::Window* operator->() { return window_.get(); }
  host::Window& operator*() { return *window_; }

 private:
  std::shared_ptr<host::Window> window_;
};

json ok(json v) { return json{{"ok", std::move(v)}}; }
json failed(json v) { return json{{"err", std::move(v)}}; }
json not_found(const std::string& command) { return failed("command " + command + " not found"); }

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
  json out = harness::wait_report("ops");
  EXPECT_EQ(out["title"], ok("title of quibel-editor-ops"));
  EXPECT_EQ(out["visible"], ok(true));
  EXPECT_EQ(out["hide"], ok(nullptr));
  EXPECT_EQ(out["hidden"], ok(false));
  EXPECT_EQ(out["shown"], ok(true));
  EXPECT_EQ(out["decorated"], ok(false));
  EXPECT_EQ(out["noValue"],
            failed("invalid args `value` for command `window.set_decorations`: missing required key value"));
  EXPECT_EQ(out["size"], ok({{"width", 400}, {"height", 300}}));
  EXPECT_EQ(out["scale"], ok(1));
  ASSERT_EQ(out["monitors"]["ok"].size(), 1u);
  EXPECT_EQ(out["monitors"]["ok"][0]["size"], (json{{"width", 1280}, {"height", 800}}));
  EXPECT_EQ(out["windows"], ok({"quibel-editor-ops"}));
  EXPECT_EQ(out["other"], failed("window not found: nope"));
  EXPECT_EQ(out["ios"], failed("window.activity_name is not available on Linux"));
  EXPECT_EQ(out["center"], not_found("window.center"));
}

TEST(PlatformCommands, OnlyGrantedWindowsOfLocalPagesMayCall) {
  const char* script = R"JS(
    (async function () {
      report(location.protocol + window.name, await call("window.show"));
    })();
  )JS";
  {
    PageWindow w("settings", "unlisted.html", std::string("window.name = 'unlisted';") + script);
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
  PageWindow a("quibel-editor-a", "a.html", std::string("window.name = 'a';") + listener);
  PageWindow c("quibel-editor-c", "c.html", std::string("window.name = 'c';") + listener);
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
  EXPECT_TRUE(sent["id"]["ok"].is_number_integer());
  EXPECT_EQ(sent["unlisten"], ok(nullptr));
  EXPECT_EQ(sent["badName"], failed("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  EXPECT_EQ(sent["emit"], ok(nullptr));
  EXPECT_EQ(harness::wait_report("got:a"), json::array({{{"n", 1}}}));
  EXPECT_EQ(harness::wait_report("got:c"), json::array({{{"n", 1}}}));

  harness::evaluate(*b, "void call('event.emit_to', { target: 'quibel-editor-c', event: 'chat:ping', payload: 2 })");
  EXPECT_EQ(harness::wait_report("got:c"), json::array({{{"n", 1}}, 2}));
  // a saw nothing more: its next report comes from the event after this one, sent to everyone.
  harness::evaluate(*b, "void call('event.emit_to', { target: { kind: 'Any' }, event: 'chat:ping', payload: 3 })");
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
  harness::set_page("app", "/child.html", page(R"JS(
    (async function () { report("child", await call("window.inner_size")); })();
  )JS"));
  json out = harness::wait_report("opened");
  EXPECT_EQ(out["name"], ok("Quibel"));
  EXPECT_EQ(out["version"], ok("0.0.21"));
  EXPECT_EQ(out["platform"], ok("linux"));
  EXPECT_EQ(out["family"], ok("unix"));
  EXPECT_EQ(out["hostname"], not_found("os.hostname"));
  EXPECT_EQ(out["created"], ok(nullptr));
  EXPECT_EQ(out["again"], failed("a window with the label quibel-agent-browser-1 already exists"));
  EXPECT_EQ(out["badUrl"],
            failed("a webview window opens only pages of the bundle or http and https pages: file:///etc/passwd"));
  EXPECT_EQ(out["badLabel"],
            failed("Window labels must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  EXPECT_EQ(harness::wait_report("child"), ok({{"width", 320}, {"height", 200}}));
  (void)harness::app().window("quibel-agent-browser-1")->close();
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/quibel-platform-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  home = tmpl;
  // The user's folders as the desktop's user-dirs settings name them, read once by GLib.
  fs::create_directories(home / ".config");
  fs::create_directories(downloads());
  std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  ::setenv("GTK_USE_PORTAL", "0", 1);

  host::AppDefinition definition;
  definition.identifier = "ai.quibel.desktop.platformtest" + std::to_string(::getpid());
  definition.name = "Quibel";
  definition.version = "0.0.21";
  definition.plugins = {{"fs", {}}, {"deep-link", {{"desktop", {{"schemes", {"quibel"}}}}}}};
  harness::set_commands([](host::App& app, host::Call& call) { return quibel::shell::platform_call(app, call); });
  int code = harness::run(argc, argv, std::move(definition));
  std::error_code ec;
  fs::remove_all(home, ec);
  return code;
}
