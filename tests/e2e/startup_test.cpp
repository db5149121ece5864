// Start-up of the real executable under the virtual display, against the loopback dev service, each
// test with a fresh HOME and XDG folders. Pages tell what they saw through the dev service's report
// endpoint; the splash is read and its button pressed over the accessibility bus, as a screen reader
// would; windows are found on the X display by the shell's pid. Each test runs in a D-Bus session of
// its own (CMakeLists.txt): with a real gnome-keyring, or with no Secret Service at all.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <nlohmann/json.hpp>

#include "auth/origins.hpp"
#include "auth/token_store.hpp"
#include "host/keychain.hpp"
#include "child_process.hpp"
#include "deadline.hpp"
#include "desktop.hpp"
#include "reports.hpp"
#include "server_thread.hpp"
#include "unit/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using quibel::testing::read_bytes;
using quibel::testing::write_bytes;

// The session items the shell reads, in the Secret Service of this test's bus.
const quibel::auth::TokenStore& shell_store() {
  static const quibel::auth::TokenStore store(host::secret_service_keychain());
  return store;
}

const fs::path kShell = QUIBEL_SHELL_EXE;
const fs::path kDevserver = QUIBEL_DEVSERVER_EXE;
const fs::path kDemo = QUIBEL_DEMO_DIR;
constexpr const char* kVersion = "1.0.0";

// Polls `ready` every 100 ms (each look asks the X server, the accessibility bus or the dev service)
// until the suite's deadline; a loaded machine starts WebKit slowly.
bool eventually(const std::function<bool()>& ready) {
  return quibel::test::eventually(ready, quibel::test::deadline(), 100ms);
}

// The dev service as a process of its own: a bundle host for a folder and the report endpoint.
class DevService {
 public:
  // `announce`: the service adds devserver.js naming itself, so the pages report to it. `port` 0
  // picks a free one.
  // `options` go to the service as they are ("--fault", "index.html=slow:8000").
  DevService(const fs::path& dir, const fs::path& log, int port = 0, bool announce = true,
             const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{"--dir", dir.string(), "--port", std::to_string(port), "--version", kVersion};
    if (announce) args.insert(args.end(), {"--announce", "devserver.js"});
    args.insert(args.end(), options.begin(), options.end());
    // The log may hold the lines of an earlier service on the same port: read only what follows.
    const std::size_t before = read_bytes(log).size();
    child_ = std::make_unique<e2e::Child>(kDevserver, std::vector<std::string>{}, args, log);
    const std::string marker = "listening on ";
    eventually([&] {
      const std::string text = read_bytes(log);
      const auto at = text.find(marker, before);
      const auto end = at == std::string::npos ? at : text.find('\n', at);
      if (end == std::string::npos) return !child_->running();  // a service that ended says why in its log
      url_ = text.substr(at + marker.size(), end - at - marker.size());
      return true;
    });
    port_ = std::atoi(url_.substr(url_.rfind(':') + 1).c_str());
    if (port_ <= 0) ADD_FAILURE() << "the dev service did not start: " << read_bytes(log);
  }

  const std::string& manifest_url() const { return url_; }
  int port() const { return port_; }

  // A client of the service that waits for its answers as long as the suite's deadline.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(quibel::test::deadline(5s));
    c.set_read_timeout(quibel::test::deadline(5s));
    return c;
  }

  json reports() const {
    auto answer = client().Get(quibel::devserver::kReportsPath);
    if (!answer || answer->status != 200) return json::array();
    return json::parse(answer->body, nullptr, false);
  }

  // The first report of `page` among the reports after the first `skip`.
  json wait_report(const std::string& page, std::size_t skip = 0) const {
    json found;
    eventually([&] {
      const json all = reports();
      for (std::size_t i = skip; all.is_array() && i < all.size(); ++i) {
        if (all[i].value("page", "") == page) {
          found = all[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::unique_ptr<e2e::Child> child_;
  std::string url_;
  int port_ = 0;
};

// A folder of bundle files: the demo client, with files added or replaced.
fs::path bundle_folder(const fs::path& at, const std::vector<std::pair<std::string, std::string>>& files) {
  fs::copy(kDemo, at, fs::copy_options::recursive);
  for (const auto& [path, bytes] : files) write_bytes(at / path, bytes);
  return at;
}

// What the page globals look like to a page that was given no session.
json signed_out_globals(bool sync_failed, bool keychain_unavailable) {
  return {{"apiBaseUrl", quibel::auth::default_api_origin_for_bootstrap()},
          {"platform", "desktop"},
          {"runtimeMarker", "1"},
          {"bundleVersion", kVersion},
          {"bundleSyncFailed", sync_failed},
          {"accessTokenLength", 0},
          {"workspaceSlug", ""},
          {"workspaceOrigin", ""},
          {"keychainUnavailable", keychain_unavailable}};
}

// The workspace picker, reporting its viewport on every change (with a mark of its own start), and
// quitting through the shell's command when a report "quit" names that mark.
std::string picker_that_quits() {
  std::string page = read_bytes(kDemo / "workspace-picker.html");
  page.replace(page.find("</body>"), 0, R"HTML(<script>
(function () {
  var reports = window.__QUIBEL_DEVSERVER_ORIGIN__ + "/__devserver/reports";
  var start = String(Math.random());
  function viewport() {
    fetch(reports, { method: "POST",
                     body: JSON.stringify({ page: "viewport", start: start, width: window.innerWidth, height: window.innerHeight }) });
  }
  viewport();
  window.addEventListener("resize", viewport);
  setInterval(function () {
    fetch(reports).then(function (r) { return r.json(); }).then(function (all) {
      if (all.some(function (r) { return r.page === "quit" && r.start === start; })) window.__QUIBEL_IPC__.invoke("cmd_quit_app");
    }, function () {});
  }, 200);
})();
</script>
)HTML");
  return page;
}

// One step of the shell's end: what the workspace picker does on its first load in one launch.
struct Ending {
  std::string name;
  std::string script;  // runs with `ipc`, the page's command bridge
  bool restarts;       // the process starts again in place instead of ending
};

// A burst of `command` calls left in flight, then `last`: the calls' work is on its way to the main
// thread when the loop ends.
std::string burst_then(const std::string& command, const json& args, const std::string& last) {
  return "for (var i = 0; i < 4; i++) ipc.invoke(\"" + command + "\", " + args.dump() +
         ").catch(function () {});\nipc.invoke(\"" + last + "\");";
}

// The workspace picker that, on its n-th load with this dev service, runs the n-th of `endings`,
// after reporting it ("acted"); past the last one it only reports that it is shown ("shown").
std::string picker_that_ends(const std::vector<Ending>& endings) {
  std::string cases;
  for (const auto& e : endings) cases += "function (ipc) {\n" + e.script + "\n},\n";
  std::string page = read_bytes(kDemo / "workspace-picker.html");
  page.replace(page.find("</body>"), 0, R"HTML(<script>
(function () {
  var reports = window.__QUIBEL_DEVSERVER_ORIGIN__ + "/__devserver/reports";
  var endings = [)HTML" + cases + R"HTML(];
  fetch(reports).then(function (r) { return r.json(); }).then(function (all) {
    var n = all.filter(function (r) { return r.page === "acted"; }).length;
    var page = n < endings.length ? "acted" : "shown";
    fetch(reports, { method: "POST", body: JSON.stringify({ page: page, n: n }) }).then(function () {
      if (n < endings.length) endings[n](window.__QUIBEL_IPC__);
    });
  });
})();
</script>
)HTML");
  return page;
}

class Startup : public ::testing::Test {
 protected:
  // The shell's environment: a fresh HOME and XDG folders, the bundle at `bundle_url`, and no
  // accessibility bridge unless asked for. (CMakeLists.txt sends every other request to a closed port.)
  std::vector<std::string> shell_env(const std::string& bundle_url, const std::vector<std::string>& extra = {}) {
    const fs::path home = root_.path() / "home";
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    std::vector<std::string> env{"HOME=" + home.string(),
                                 "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                 "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                 "XDG_CACHE_HOME=" + (home / ".cache").string(),
                                 "XDG_STATE_HOME=" + (home / ".local/state").string(),
                                 "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                 "QUIBEL_BUNDLE_URL=" + bundle_url,
                                 "QUIBEL_LOG=debug",
                                 "QUIBEL_LOG_STYLE=never",
                                 "NO_AT_BRIDGE=1"};
    // An entry of `extra` replaces the entry of the same name; a bare name removes it.
    for (const auto& entry : extra) {
      const std::string name = entry.substr(0, entry.find('='));
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
      env.push_back(entry);
    }
    return env;
  }

  std::unique_ptr<e2e::Child> launch(const std::string& bundle_url, const std::vector<std::string>& extra = {}) {
    auto shell = std::make_unique<e2e::Child>(kShell, shell_env(bundle_url, extra), std::vector<std::string>{}, log_);
    EXPECT_GT(shell->pid(), 0);
    return shell;
  }

  std::string log() const { return read_bytes(log_); }
  fs::path window_state_file() const {
    return root_.path() / "home/.config" / QUIBEL_IDENTIFIER / ".window-state.json";
  }
  fs::path path(const std::string& name) const { return root_.path() / name; }

  // The window "main" of `pid` once it is in the state asked for (shown, or hidden) and `fits`: by
  // default its first size, the page's 1280 by 800 with the menu bar above it.
  std::optional<e2e::TopWindow> main_window(pid_t pid, bool viewable,
                                            const std::function<bool(const e2e::TopWindow&)>& fits = {}) const {
    std::optional<e2e::TopWindow> found;
    eventually([&] {
      for (const auto& w : e2e::windows_of(pid)) {
        const bool sized = fits ? fits(w) : w.width == 1280 && w.height > 800;
        if (w.title == "Quibel" && w.viewable == viewable && sized) found = w;
      }
      return found.has_value();
    });
    return found;
  }

  // Waits until the windows of `pid` show `text` and a push button named `button`, as a screen
  // reader reads them; `screen` gets what it read last.
  bool reads(pid_t pid, const std::string& text, const std::string& button, std::string& screen) const {
    std::vector<e2e::Accessible> seen;
    const bool shown = eventually([&] {
      seen = e2e::accessibles_of(pid);
      auto has = [&](auto match) { return std::any_of(seen.begin(), seen.end(), match); };
      return has([&](const e2e::Accessible& a) { return a.text == text; }) &&
             has([&](const e2e::Accessible& a) { return a.role == "push button" && a.name == button; });
    });
    screen.clear();
    for (const auto& a : seen) screen += a.role + " '" + a.name + "' '" + a.text + "'\n";
    return shown;
  }

  // The port and manifest URL of a dev service that was just up and is gone now: a port that was
  // just free and is closed now, where a later service can come back.
  std::pair<int, std::string> closed_service() const {
    DevService probe(kDemo, path("devserver.log"));
    return {probe.port(), probe.manifest_url()};
  }

  bool has_splash(pid_t pid) const {
    const auto all = e2e::windows_of(pid);
    return std::any_of(all.begin(), all.end(), [](const e2e::TopWindow& w) { return w.width == 480 && w.height == 320; });
  }
  // The splash of `pid` while it is on the screen.
  static std::optional<e2e::TopWindow> shown_splash(pid_t pid) {
    for (const auto& w : e2e::windows_of(pid))
      if (w.width == 480 && w.height == 320 && w.viewable) return w;
    return std::nullopt;
  }

 private:
  quibel::testing::TempDir root_;
  fs::path log_ = root_.path() / "shell.log";
};

TEST_F(Startup, EmptyCacheAndServiceUpOpensThePickerWithThePageGlobals) {
  DevService service(kDemo, path("devserver.log"));
  auto shell = launch(service.manifest_url());

  const json report = service.wait_report("workspace-picker");
  ASSERT_FALSE(report.is_null()) << log();
  EXPECT_EQ(report["globals"], signed_out_globals(false, false)) << log();
  EXPECT_TRUE(main_window(shell->pid(), true)) << "no shown window titled Quibel, 1280 wide, with a menu bar";
  EXPECT_TRUE(eventually([&] { return !has_splash(shell->pid()); })) << "the splash stayed";
  EXPECT_NE(log().find("boot complete version=1.0.0 fresh=true sync_failed=false"), std::string::npos) << log();
}

TEST_F(Startup, ServiceDownWithACacheOpensTheCachedVersionAndSaysTheSyncFailed) {
  // The pages report to a service of their own, which stays up while the bundle host goes down.
  fs::create_directories(path("empty"));
  DevService reports(path("empty"), path("reports.log"));
  const fs::path bundle = bundle_folder(path("bundle"), {{"devserver.js", quibel::devserver::origin_script(reports.port())}});
  std::string url;
  {
    DevService host(bundle, path("host.log"), 0, false);
    url = host.manifest_url();
    auto first = launch(url);
    ASSERT_EQ(reports.wait_report("workspace-picker")["globals"]["bundleSyncFailed"], false) << log();
  }  // the shell ends, then the bundle host

  auto shell = launch(url);
  const json report = reports.wait_report("workspace-picker", 1);
  ASSERT_FALSE(report.is_null()) << log();
  EXPECT_EQ(report["globals"], signed_out_globals(true, true)) << log();
  EXPECT_NE(log().find("manifest fetch failed: "), std::string::npos) << log();
  EXPECT_NE(log().find("boot complete version=1.0.0 fresh=false sync_failed=true"), std::string::npos) << log();
}

TEST_F(Startup, ServiceDownWithoutCacheShowsTheLocalizedFailureAndRetryOpensTheMainWindowOnceItIsBack) {
  const auto [port, url] = closed_service();
  e2e::Child bus(fs::path("/usr/libexec/at-spi-bus-launcher"), shell_env(url), {"--launch-immediately"},
                 path("a11y.log"));
  const std::string a11y = e2e::accessibility_bus_address(quibel::test::deadline());
  ASSERT_FALSE(a11y.empty()) << read_bytes(path("a11y.log"));
  auto shell = launch(url, {"NO_AT_BRIDGE", "AT_SPI_BUS_ADDRESS=" + a11y, "LANG=de_DE.UTF-8", "LANGUAGE", "LC_ALL",
                            "LC_MESSAGES"});

  const std::string failure =
      "Quibel konnte nicht gestartet werden: no cached bundle and remote is unreachable: no cached bundle and the "
      "manifest could not be fetched";
  const std::string retry = "Erneut versuchen";
  std::string screen;
  ASSERT_TRUE(reads(shell->pid(), failure, retry, screen)) << "the splash reads:\n" << screen << log() << read_bytes(path("a11y.log"));
  EXPECT_TRUE(has_splash(shell->pid()));

  DevService back(kDemo, path("devserver.log"), port);
  ASSERT_EQ(back.port(), port);
  ASSERT_TRUE(e2e::press_button(shell->pid(), retry)) << screen;

  const json report = back.wait_report("workspace-picker");
  ASSERT_FALSE(report.is_null()) << log();
  EXPECT_EQ(report["globals"]["bundleSyncFailed"], false);
  EXPECT_EQ(report["globals"]["bundleVersion"], kVersion);
  EXPECT_TRUE(shell->running()) << "the restart ended the process";
  EXPECT_TRUE(main_window(shell->pid(), true));
  const std::string text = log();
  EXPECT_NE(text.find("splash retry: restarting the app to re-run boot"), std::string::npos) << text;
  // The program started afresh: its first line of every start appears a second time.
  const std::string first_line = "shell language de-DE";
  const auto once = text.find(first_line);
  EXPECT_NE(once, std::string::npos) << text;
  EXPECT_NE(text.find(first_line, once + 1), std::string::npos) << text;
}

// With no main window yet, the splash is the last window: closing it ends the shell, which then
// holds nothing a later launch would be handed to.
TEST_F(Startup, ClosingTheSplashAfterAFailedStartEndsTheShellAndALaterLaunchShowsAWindow) {
  const auto [port, url] = closed_service();
  auto shell = launch(url);
  ASSERT_TRUE(eventually([&] { return log().find("boot failed: ") != std::string::npos; })) << log();
  std::optional<e2e::TopWindow> splash;
  ASSERT_TRUE(eventually([&] { return (splash = shown_splash(shell->pid())).has_value(); })) << "no splash shown";

  ASSERT_TRUE(e2e::request_close(splash->id));
  EXPECT_TRUE(eventually([&] { return !shell->running(); })) << "the shell stayed after its splash closed\n" << log();

  DevService back(kDemo, path("devserver.log"), port);
  ASSERT_EQ(back.port(), port);
  auto later = launch(url);
  EXPECT_FALSE(back.wait_report("workspace-picker").is_null()) << log();
  EXPECT_TRUE(main_window(later->pid(), true)) << "the later launch showed no window";
}

// A cache folder that cannot be made (here its parent is a file) is a start failure like the others:
// the splash names the folder and offers Retry, read as a screen reader reads it.
TEST_F(Startup, ACacheFolderThatCannotBeMadeShowsWhyOnTheSplash) {
  const fs::path data = path("home/.local/share/ai.quibel.desktop");
  fs::create_directories(data.parent_path());
  write_bytes(data, "not a folder");
  e2e::Child bus(fs::path("/usr/libexec/at-spi-bus-launcher"), shell_env("http://127.0.0.1:9/b/bundle.json"),
                 {"--launch-immediately"}, path("a11y.log"));
  const std::string a11y = e2e::accessibility_bus_address(quibel::test::deadline());
  ASSERT_FALSE(a11y.empty()) << read_bytes(path("a11y.log"));
  auto shell = launch("http://127.0.0.1:9/b/bundle.json", {"NO_AT_BRIDGE", "AT_SPI_BUS_ADDRESS=" + a11y,
                                                           "LANG=en_US.UTF-8", "LANGUAGE", "LC_ALL", "LC_MESSAGES"});

  const std::string failure = "Couldn't start Quibel: cache io: " + (data / "bundles").string() + ": Not a directory";
  std::string screen;
  EXPECT_TRUE(reads(shell->pid(), failure, "Retry", screen)) << "the splash reads:\n" << screen << log();
  EXPECT_TRUE(shell->running());
}

TEST_F(Startup, TokensAndASlugInTheKeychainOpenTheClientWithThem) {
  const std::string access = "at-e2e-0123456789", refresh = "rt-e2e-abcdefghijklmnop";
  ASSERT_TRUE(shell_store().set_access_token(access));
  ASSERT_TRUE(shell_store().set_session_token(refresh));
  ASSERT_TRUE(shell_store().set_workspace_slug("acme"));
  DevService service(kDemo, path("devserver.log"));
  auto shell = launch(service.manifest_url());

  const json report = service.wait_report("index");
  ASSERT_FALSE(report.is_null()) << log();
  json expected = signed_out_globals(false, false);
  expected["accessTokenLength"] = access.size();
  expected["workspaceSlug"] = "acme";
  expected["workspaceOrigin"] = quibel::auth::workspace_web_origin_for_slug("acme");
  EXPECT_EQ(report["globals"], expected);
  for (const std::string& secret : {access, refresh}) {
    EXPECT_EQ(log().find(secret), std::string::npos) << "a token reached the shell's log";
    EXPECT_EQ(service.reports().dump().find(secret), std::string::npos);
  }
}

TEST_F(Startup, WithoutASecretServiceThePickerOpensAndTheKeychainIsUnavailable) {
  DevService service(kDemo, path("devserver.log"));
  auto shell = launch(service.manifest_url());

  const json report = service.wait_report("workspace-picker");
  ASSERT_FALSE(report.is_null()) << log();
  EXPECT_EQ(report["globals"], signed_out_globals(false, true));
  EXPECT_NE(log().find("keychain read failed at boot; continuing as signed out"), std::string::npos) << log();
}

TEST_F(Startup, ClosingTheMainWindowHidesItAndASecondLaunchShowsItAgain) {
  DevService service(kDemo, path("devserver.log"));
  auto shell = launch(service.manifest_url());
  ASSERT_FALSE(service.wait_report("workspace-picker").is_null()) << log();
  const auto shown = main_window(shell->pid(), true);
  ASSERT_TRUE(shown) << log();

  ASSERT_TRUE(e2e::request_close(shown->id));
  const auto hidden = main_window(shell->pid(), false);
  ASSERT_TRUE(hidden) << "the main window is still shown, or gone";
  EXPECT_EQ(hidden->id, shown->id);
  EXPECT_TRUE(shell->running()) << "closing the main window ended the shell";

  const pid_t second = e2e::start(kShell, shell_env(service.manifest_url()), {}, path("second.log"));
  EXPECT_EQ(e2e::wait_for_exit(second), 0) << read_bytes(path("second.log"));
  const auto again = main_window(shell->pid(), true);
  ASSERT_TRUE(again) << log();
  EXPECT_EQ(again->id, shown->id);
  // Shown again, not loaded again: the page reported once.
  EXPECT_EQ(service.reports().size(), 1u) << service.reports().dump();
}

TEST_F(Startup, AFrameOfAnotherOriginInTheMainWindowSeesNoneOfTheGlobals) {
  ASSERT_TRUE(shell_store().set_access_token("at-e2e-frame"));
  ASSERT_TRUE(shell_store().set_workspace_slug("acme"));
  // The client's page holds a frame of the dev service's own origin, under the name "localhost".
  std::string index = read_bytes(kDemo / "index.html");
  index.replace(index.find("</body>"), 0, R"HTML(<script>
var frame = document.createElement("iframe");
frame.src = window.__QUIBEL_DEVSERVER_ORIGIN__.replace("//127.0.0.1:", "//localhost:") + "/user/stable/frame.html";
document.body.appendChild(frame);
</script>
)HTML");
  const std::string frame = R"HTML(<!doctype html><meta charset="utf-8"><script>
var names = Object.getOwnPropertyNames(window).filter(function (n) { return n.indexOf("__QUIBEL") === 0; });
var parentToken;
try { parentToken = typeof window.parent.__QUIBEL_ACCESS_TOKEN__; } catch (e) { parentToken = "refused"; }
fetch(location.origin + "/__devserver/reports", { method: "POST",
      body: JSON.stringify({ page: "frame", origin: location.origin, globals: names, parentToken: parentToken }) });
</script>
)HTML";
  DevService service(bundle_folder(path("bundle"), {{"index.html", index}, {"frame.html", frame}}),
                     path("devserver.log"));
  auto shell = launch(service.manifest_url());

  const json top = service.wait_report("index");
  ASSERT_FALSE(top.is_null()) << log();
  EXPECT_EQ(top["globals"]["accessTokenLength"], std::string("at-e2e-frame").size());
  const json inner = service.wait_report("frame");
  ASSERT_FALSE(inner.is_null()) << log();
  EXPECT_EQ(inner["origin"], "http://localhost:" + std::to_string(service.port()));
  EXPECT_EQ(inner["globals"], json::array());
  EXPECT_EQ(inner["parentToken"], "refused");
}

// The first viewport report of the picker that is `seen`; null when none came.
json wait_viewport(const DevService& service, const std::function<bool(const json&)>& seen) {
  json found;
  eventually([&] {
    const json all = service.reports();
    for (const auto& r : all) {
      if (r.value("page", "") == "viewport" && seen(r)) found = r;
    }
    return !found.is_null();
  });
  return found;
}

// Quits through the page started as `start` and waits for the process to end.
bool quit_through_page(const DevService& service, e2e::Child& shell, const std::string& start) {
  auto posted = service.client().Post(quibel::devserver::kReportsPath, json{{"page", "quit"}, {"start", start}}.dump(), "text/plain");
  return posted && posted->status == 204 && eventually([&] { return !shell.running(); });
}

// With no window manager on the virtual display the test moves, resizes and maximizes the window as
// one would, and reads the geometry the X server has: no frame, so the window's place is its own.
TEST_F(Startup, TheMainWindowComesBackAsTheUserLeftItAfterAQuitThroughThePage) {
  DevService service(bundle_folder(path("bundle"), {{"workspace-picker.html", picker_that_quits()}}),
                     path("devserver.log"));
  auto shell = launch(service.manifest_url());
  // The page's viewport is the window's inner size; the menu bar lies outside it.
  const json first = wait_viewport(service, [](const json& r) { return r["width"] == 1280 && r["height"] == 800; });
  ASSERT_FALSE(first.is_null()) << "the page never had 1280 by 800: " << service.reports().dump() << log();
  const auto shown = main_window(shell->pid(), true);
  ASSERT_TRUE(shown) << log();

  const auto left = [](const e2e::TopWindow& w) { return w.x == 100 && w.y == 60 && w.width == 1100 && w.height == 700; };
  ASSERT_TRUE(e2e::move_resize(shown->id, 100, 60, 1100, 700));
  ASSERT_TRUE(main_window(shell->pid(), true, left));
  // The page follows the new size: the shell has seen it.
  const json resized = wait_viewport(service, [&](const json& r) { return r["start"] == first["start"] && r["width"] == 1100; });
  ASSERT_FALSE(resized.is_null()) << service.reports().dump();
  ASSERT_TRUE(quit_through_page(service, *shell, first["start"])) << log();

  shell = launch(service.manifest_url());
  const auto again = main_window(shell->pid(), true, left);
  ASSERT_TRUE(again) << "the window did not come back at 1100x700+100+60:\n" << log();
  EXPECT_FALSE(again->maximized);
  const json second = wait_viewport(service, [&](const json& r) { return r["start"] != first["start"]; });
  ASSERT_FALSE(second.is_null());

  // Maximized when the shell ends: it comes back maximized, over the size it had before.
  ASSERT_TRUE(e2e::maximize(again->id));
  const json full = wait_viewport(service, [&](const json& r) { return r["start"] == second["start"] && r["width"] == 1280; });
  ASSERT_FALSE(full.is_null()) << service.reports().dump();
  ASSERT_TRUE(quit_through_page(service, *shell, second["start"])) << log();

  shell = launch(service.manifest_url());
  const auto maximized = main_window(shell->pid(), true, left);
  ASSERT_TRUE(maximized) << log();
  EXPECT_TRUE(maximized->maximized) << "the window came back without asking to be maximized";
  const json saved = json::parse(read_bytes(window_state_file()), nullptr, false);
  EXPECT_EQ(saved["main"], (json{{"x", 100}, {"y", 60}, {"width", 1100}, {"height", 700}, {"maximized", true},
                                 {"fullscreen", false}, {"visible", true}}))
      << saved.dump();
}

// A state file of nothing but brackets, just within the size the shell reads: refused as unreadable,
// the shell starts as if there were none, and the file is written anew.
TEST_F(Startup, ADeeplyNestedWindowStateFileIsReplacedAndTheShellStartsAnyway) {
  const std::size_t depth = ((1u << 20) - 16) / 2;
  fs::create_directories(window_state_file().parent_path());
  write_bytes(window_state_file(), "{\"other\":" + std::string(depth, '[') + std::string(depth, ']') + "}");
  DevService service(bundle_folder(path("bundle"), {{"workspace-picker.html", picker_that_quits()}}),
                     path("devserver.log"));
  auto shell = launch(service.manifest_url());
  const json first = wait_viewport(service, [](const json&) { return true; });
  ASSERT_FALSE(first.is_null()) << "the picker never ran: " << log();
  ASSERT_TRUE(quit_through_page(service, *shell, first["start"])) << log();
  const std::string text = read_bytes(window_state_file());
  ASSERT_LT(text.size(), 4096u) << "the file was not replaced";
  const json saved = json::parse(text, nullptr, false);
  EXPECT_TRUE(saved.is_object() && saved["main"].is_object() && !saved.contains("other")) << text;
}

TEST_F(Startup, AWindowSavedOffEveryScreenHiddenAndHugeOpensOnTheScreenAndShown) {
  fs::create_directories(window_state_file().parent_path());
  write_bytes(window_state_file(), json{{"main", {{"x", 5000}, {"y", -4000}, {"width", 32767}, {"height", 32767},
                                                  {"maximized", false}, {"fullscreen", false}, {"visible", false}}}}
                                       .dump());
  DevService service(kDemo, path("devserver.log"));
  auto shell = launch(service.manifest_url());
  ASSERT_FALSE(service.wait_report("workspace-picker").is_null()) << log();
  const auto on_screen = [](const e2e::TopWindow& w) {
    return w.x >= 0 && w.y >= 0 && w.x + 48 <= 1280 && w.y + 48 <= 800 && w.width <= 1280 && w.height <= 800;
  };
  const auto shown = main_window(shell->pid(), true, on_screen);
  std::string seen;
  for (const auto& w : e2e::windows_of(shell->pid())) {
    seen += w.title + " " + std::to_string(w.width) + "x" + std::to_string(w.height) + "+" + std::to_string(w.x) + "+" +
            std::to_string(w.y) + (w.viewable ? " shown\n" : " hidden\n");
  }
  EXPECT_TRUE(shown) << seen << log();
}

}  // namespace

namespace {

using Seconds = std::chrono::duration<double>;

// The number of reports of `page` the service holds.
std::size_t count_reports(const DevService& service, const std::string& page) {
  const json all = service.reports();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [&](const json& r) { return r.value("page", "") == page; }));
}

}  // namespace

// A quit, or a restart, while page calls are still on their way to the main thread ends the process
// (or starts it again) with the main loop, and the next launch shows its window.
TEST_F(Startup, AQuitOrRestartWithCallsInFlightEndsTheShellAndTheNextLaunchShowsAWindow) {
  const std::vector<Ending> endings = {
      {"quit after cmd_select_workspace", burst_then("cmd_select_workspace", {{"slug", "acme"}}, "cmd_quit_app"), false},
      {"quit after cmd_set_ui_locale", burst_then("cmd_set_ui_locale", {{"locale", "en-US"}}, "cmd_quit_app"), false},
      {"quit after cmd_focus_main_window", burst_then("cmd_focus_main_window", json::object(), "cmd_quit_app"), false},
      {"quit after cmd_open_workspace_picker", burst_then("cmd_open_workspace_picker", json::object(), "cmd_quit_app"),
       false},
      {"retry after cmd_select_workspace", burst_then("cmd_select_workspace", {{"slug", "acme"}}, "cmd_retry_boot"), true},
  };
  DevService service(bundle_folder(path("bundle"), {{"workspace-picker.html", picker_that_ends(endings)}}),
                     path("devserver.log"));
  // Each start comes back as the one before it left its window.
  const auto any_size = [](const e2e::TopWindow&) { return true; };
  std::unique_ptr<e2e::Child> shell;
  for (std::size_t n = 0; n < endings.size(); ++n) {
    SCOPED_TRACE(endings[n].name);
    if (!shell) shell = launch(service.manifest_url());
    ASSERT_TRUE(eventually([&] { return count_reports(service, "acted") > n; })) << service.reports().dump() << log();
    const auto acted = std::chrono::steady_clock::now();
    if (endings[n].restarts) {
      // Started again in place: the same process loads the picker once more.
      ASSERT_TRUE(eventually([&] { return count_reports(service, "shown") > 0; })) << "no restart\n" << log();
      EXPECT_TRUE(shell->running());
      EXPECT_TRUE(main_window(shell->pid(), true, any_size)) << "the restarted shell shows no window";
    } else {
      ASSERT_TRUE(eventually([&] { return !shell->running(); })) << "the shell stayed after its quit\n" << log();
      shell.reset();
    }
    std::cout << endings[n].name << ": " << Seconds(std::chrono::steady_clock::now() - acted).count() << " s\n";
  }
  EXPECT_TRUE(shell && main_window(shell->pid(), true, any_size)) << "the last launch showed no window";
}

// Closing the splash while the boot still downloads ends the shell once that download is over: the
// boot's window is never made, nothing waits for it, and a later launch is the only shell.
TEST_F(Startup, ClosingTheSplashDuringTheDownloadEndsTheShellAndALaterLaunchShowsAWindow) {
  DevService service(kDemo, path("devserver.log"), 0, true, {"--fault", "index.html=slow:8000"});
  auto shell = launch(service.manifest_url());
  std::optional<e2e::TopWindow> splash;
  ASSERT_TRUE(eventually([&] { return (splash = shown_splash(shell->pid())).has_value(); })) << "no splash shown";
  ASSERT_EQ(log().find("boot complete"), std::string::npos) << "the download was over before the splash closed";

  const auto closed = std::chrono::steady_clock::now();
  ASSERT_TRUE(e2e::request_close(splash->id));
  EXPECT_TRUE(eventually([&] { return !shell->running(); })) << "the shell stayed after its splash closed\n" << log();
  std::cout << "splash closed during the download: ended after "
            << Seconds(std::chrono::steady_clock::now() - closed).count() << " s\n";
  shell.reset();

  auto later = launch(service.manifest_url());
  EXPECT_FALSE(service.wait_report("workspace-picker").is_null()) << log();
  EXPECT_TRUE(main_window(later->pid(), true)) << "the later launch showed no window\n" << log();
  EXPECT_EQ(log().find("another instance is updating the cache"), std::string::npos) << log();
}

// The WebKit web processes among the processes `pid` started.
std::set<pid_t> web_processes(pid_t pid) {
  std::set<pid_t> found;
  for (pid_t p : e2e::descendants(pid)) {
    if (e2e::proc_stat("/proc/" + std::to_string(p)).find("(WebKitWebProces)") != std::string::npos) found.insert(p);
  }
  return found;
}

// One web process serves the splash and then the main window: the main page runs in the process
// the splash had while the boot was held in its download, and no other is started. Until the boot's
// outcome no main window is on the display, though the shell prepares it meanwhile.
TEST_F(Startup, TheMainWindowOpensInTheSplashsWebProcess) {
  fs::create_directories(path("empty"));
  DevService reports(path("empty"), path("reports.log"));
  quibel::devserver::BundleHost host(kDemo, "/b/", kVersion,
                                     {{"devserver.js", quibel::devserver::origin_script(reports.port())}});
  host.set_fault("index.html", *quibel::devserver::parse_fault("stall"));
  httplib::Server server;
  host.install(server);
  quibel::devserver::ServerThread thread(server);
  struct Release {
    quibel::devserver::BundleHost& host;
    ~Release() { host.release_stalls(); }  // before the server stops, also when a check fails
  } release{host};
  auto shell = launch(host.manifest_url(thread.port()));

  std::set<pid_t> at_splash;
  ASSERT_TRUE(eventually([&] {
    at_splash = web_processes(shell->pid());
    return host.stalled() > 0 && at_splash.size() == 1 && has_splash(shell->pid());
  })) << "no splash with one web process while the download was held\n" << log();
  ASSERT_EQ(log().find("boot complete"), std::string::npos) << "the boot was over before the splash's process was read";
  for (const auto& w : e2e::windows_of(shell->pid())) {
    // GDK's own window and the tray icon's stand-in (no status notifier host here) stay unmapped.
    if (w.title != "Quibel" || (w.width == 480 && w.height == 320)) continue;
    EXPECT_FALSE(w.viewable) << "a window besides the splash shown before the boot's outcome: " << w.width << "x"
                             << w.height;
  }

  host.release_stalls();
  const json report = reports.wait_report("workspace-picker");
  ASSERT_FALSE(report.is_null()) << log();
  EXPECT_EQ(report["globals"], signed_out_globals(false, false)) << log();
  ASSERT_TRUE(main_window(shell->pid(), true)) << log();
  ASSERT_TRUE(eventually([&] { return !has_splash(shell->pid()); })) << "the splash stayed";
  EXPECT_EQ(web_processes(shell->pid()), at_splash) << "the main page has a web process other than the splash's";
}

// A session logout ends the shell with SIGTERM: it quits as its Quit does, and the main window's
// state is saved for the next start.
TEST_F(Startup, SigtermQuitsAsTheQuitDoesAndSavesTheWindowState) {
  DevService service(kDemo, path("devserver.log"));
  auto shell = launch(service.manifest_url());
  ASSERT_FALSE(service.wait_report("workspace-picker").is_null()) << log();
  const auto shown = main_window(shell->pid(), true);
  ASSERT_TRUE(shown) << log();
  // Only a window that closed (the splash) has been saved so far.
  ASSERT_FALSE(json::parse(read_bytes(window_state_file()), nullptr, false).contains("main"));

  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(shell->end_with(SIGTERM, quibel::test::deadline()), 0) << log();
  std::cout << "SIGTERM: ended after " << Seconds(std::chrono::steady_clock::now() - sent).count() << " s\n";
  const json saved = json::parse(read_bytes(window_state_file()), nullptr, false);
  EXPECT_TRUE(saved.is_object() && saved.contains("main")) << saved.dump() << log();
}

namespace {

// The sign-in's API origin, whose code exchange is held until the test lets it answer.
class HeldExchange {
 public:
  HeldExchange() {
    server_.Post("/api/v1/auth/desktop/exchange", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      arrived_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, quibel::test::deadline(), [this] { return released_; });
      const json data = {{"access_token", "at-held"},
                         {"refresh_token", "rt-held"},
                         {"workspaces", json::array({{{"id", "w-acme"}, {"slug", "acme"}, {"name", "Acme"}}})},
                         {"identity", {{"email", "dev@quibel.invalid"}, {"name", "Dev User"}}}};
      res.set_content(json{{"ok", true}, {"data", data}}.dump(), "application/json");
    });
    thread_ = std::make_unique<quibel::devserver::ServerThread>(server_);
  }
  ~HeldExchange() { release(); }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(thread_->port()); }
  bool wait_arrived() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, quibel::test::deadline(), [this] { return arrived_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  httplib::Server server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false, released_ = false;
  std::unique_ptr<quibel::devserver::ServerThread> thread_;  // last: stopped before the rest goes
};

}  // namespace

// A quit while the sign-in's code exchange is still on the network: the exchange answers after the
// main loop has ended, and the process ends all the same.
TEST_F(Startup, AQuitDuringTheCodeExchangeEndsTheShell) {
  HeldExchange api;
  // The desktop's browser only keeps the address it is handed.
  const fs::path home = path("home"), opened = path("opened-url");
  fs::create_directories(home / ".local/share/applications");
  fs::create_directories(home / ".config");
  write_bytes(path("browser.sh"), "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + opened.string() + "'\n");
  fs::permissions(path("browser.sh"), fs::perms::owner_all);
  write_bytes(home / ".local/share/applications/quibel-e2e-browser.desktop",
              "[Desktop Entry]\nType=Application\nName=Browser\nExec=\"" + path("browser.sh").string() +
                  "\" %u\nMimeType=x-scheme-handler/http;\nNoDisplay=true\n");
  write_bytes(home / ".config/mimeapps.list", "[Default Applications]\nx-scheme-handler/http=quibel-e2e-browser.desktop\n");

  // The demo picker starts a sign-in as it opens, and quits when told to.
  DevService service(bundle_folder(path("bundle"), {{"workspace-picker.html", picker_that_quits()}}),
                     path("devserver.log"), 0, true, {"--auto-sign-in"});
  const std::vector<std::string> env{"QUIBEL_DEV_ORIGIN=" + api.origin()};
  auto shell = launch(service.manifest_url(), env);
  const json first = wait_viewport(service, [](const json&) { return true; });
  ASSERT_FALSE(first.is_null()) << log();
  std::smatch state;
  std::string url;
  ASSERT_TRUE(eventually([&] {
    url = read_bytes(opened);
    return std::regex_search(url, state, std::regex("[?&]state=([^&\\s]+)"));
  })) << "no sign-in page opened\n" << log();

  const std::string link = "quibel://auth/callback?code=code-held&state=" + state[1].str();
  const pid_t second = e2e::start(kShell, shell_env(service.manifest_url(), env), {link}, path("second.log"));
  ASSERT_EQ(e2e::wait_for_exit(second), 0) << read_bytes(path("second.log"));
  ASSERT_TRUE(api.wait_arrived()) << "the exchange never came\n" << log();

  auto posted = service.client().Post(quibel::devserver::kReportsPath,
                                      json{{"page", "quit"}, {"start", first["start"]}}.dump(), "text/plain");
  ASSERT_TRUE(posted && posted->status == 204);
  ASSERT_TRUE(eventually([&] { return log().find("main loop ended") != std::string::npos; })) << log();
  const auto released = std::chrono::steady_clock::now();
  api.release();
  EXPECT_TRUE(eventually([&] { return !shell->running(); })) << "the shell stayed after its quit\n" << log();
  std::cout << "quit during the code exchange: ended " << Seconds(std::chrono::steady_clock::now() - released).count()
            << " s after the exchange answered\n";
}
