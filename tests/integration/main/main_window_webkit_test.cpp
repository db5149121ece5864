// The main window opened by on_boot_success in real WebKit: its own pages see the page globals,
// while a frame of another origin, a frame of its own origin and a page of another origin loaded in
// the window see none of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <httplib.h>

#include <thread>

#include "auth/origins.hpp"
#include "auth/token_store.hpp"
#include "deadline.hpp"
#include "gtk_harness.hpp"
#include "host/testing/fake_keychain.hpp"
#include "main/main_window.hpp"
#include "demo_client.hpp"
#include "packaged/build_settings.hpp"
#include "server_thread.hpp"

namespace {

using demo_client::demo_file;
using demo_client::report_of;
using json = nlohmann::json;

// The keychain service name the packaged build uses, so the session read back below comes from the
// same entries written here.
const std::string kService(quibel::packaged::build::kKeychainService);
// The quote, backslash and closing script tag would break an inline script if written in
// unescaped; the length checks show the token arrived whole.
const char* kToken = "tok\"en\\with</script>";

// What a document sees of the shell's globals; the token only as its length.
const char* kObserve = R"JS(
  function observe() {
    return { token: typeof window.__QUIBEL_ACCESS_TOKEN__ === "string" ? window.__QUIBEL_ACCESS_TOKEN__.length : null,
             slug: window.__QUIBEL_WORKSPACE_SLUG__ === undefined ? null : window.__QUIBEL_WORKSPACE_SLUG__,
             origin: window.__QUIBEL_WORKSPACE_ORIGIN__ === undefined ? null : window.__QUIBEL_WORKSPACE_ORIGIN__,
             api: window.__QUIBEL_API_BASE_URL__ === undefined ? null : window.__QUIBEL_API_BASE_URL__,
             platform: window.__QUIBEL_PLATFORM__ === undefined ? null : window.__QUIBEL_PLATFORM__,
             unavailable: window.__QUIBEL_KEYCHAIN_UNAVAILABLE__ === undefined ? null : window.__QUIBEL_KEYCHAIN_UNAVAILABLE__,
             words: typeof window.__QUIBEL_SHELL_TEXT__ };
  }
)JS";

// The top page samples its globals at once, then loads one frame of each origin; each frame posts
// what it sees, tagged with its protocol, and the top page reports only after both have answered.
TEST(MainWindowPage, OnlyTheTopDocumentOfTheShellsOwnOriginGetsTheGlobals) {
  auto keychain = std::make_shared<host::testing::FakeKeychain>();
  ASSERT_TRUE(keychain->write(kService, "access_token", kToken));
  ASSERT_TRUE(keychain->write(kService, "workspace_slug", "acme"));

  // Both origins get this same frame, so any difference in what the two report comes from the
  // origin alone.
  const std::string frame = std::string("<!doctype html><script>") + kObserve +
                            "parent.postMessage({ from: location.protocol, seen: observe() }, '*');</script>";
  harness::set_page("other", "/frame.html", frame);
  harness::set_page("app", "/frame.html", frame);
  // Messages tagged "app:" fill ownFrame and any other tag fills otherFrame; the report goes
  // through the IPC bridge once both keys are set, so a single frame never triggers it.
  harness::set_page("app", "/index.html", std::string(R"(<!doctype html><html><body><script>)") + kObserve + R"JS(
    var out = { top: observe(), marker: window.sessionStorage.getItem("quibel.desktop.runtime") };
    window.addEventListener("message", function (e) {
      out[e.data.from === "app:" ? "ownFrame" : "otherFrame"] = e.data.seen;
      if (out.ownFrame && out.otherFrame) window.__QUIBEL_IPC__.invoke("report", { name: "globals", value: out });
    });
    for (var src of ["other://localhost/frame.html", "app://localhost/frame.html"]) {
      var f = document.createElement("iframe");
      f.src = src;
      document.body.appendChild(f);
    }
  </script></body></html>)JS");

  // The boot task runs on a worker, as this test thread is.
  quibel::shell::on_boot_success(harness::app(), {"3.1.0", false, true},
                                 quibel::auth::read_session(quibel::auth::TokenStore(keychain)));
  // on_boot_success must already have created the "main" window, or every wait below would run
  // until its deadline.
  auto main = harness::app().window("main");
  ASSERT_NE(main, nullptr);

  // Blocks until the top page has sent its "globals" report, which needs both frames to have
  // loaded.
  const json out = harness::wait_report("globals");
  const int length = static_cast<int>(std::string(kToken).size());
  EXPECT_EQ(out["top"]["token"], length);
  EXPECT_EQ(out["top"]["slug"], "acme");
  EXPECT_EQ(out["top"]["origin"], quibel::auth::workspace_web_origin_for_slug("acme"));
  EXPECT_EQ(out["top"]["api"], quibel::auth::api_base());
  EXPECT_EQ(out["top"]["platform"], "desktop");
  EXPECT_EQ(out["top"]["unavailable"], false);
  EXPECT_EQ(out["top"]["words"], "object");
  // The top page reads this key from sessionStorage; "1" means the runtime marker was set before
  // the page's script ran.
  EXPECT_EQ(out["marker"], "1");
  // What observe yields where no global is set: null for each value, and typeof gives "undefined"
  // for the text.
  const json nothing = {{"token", nullptr}, {"slug", nullptr}, {"origin", nullptr}, {"api", nullptr},
                        {"platform", nullptr}, {"unavailable", nullptr}, {"words", "undefined"}};
  EXPECT_EQ(out["otherFrame"], nothing);
  EXPECT_EQ(out["ownFrame"], nothing);

  // A page of another origin in the main window itself: the script runs there but sets nothing.
  harness::set_page("other", "/page.html", std::string("<!doctype html><script>") + kObserve + "</script>");
  // A navigation of the main window itself, not a frame, to a page of another origin.
  ASSERT_TRUE(main->navigate("other://localhost/page.html"));
  json seen;
  // Navigation is asynchronous, so this polls every 50 ms until the deadline; the script returns
  // null until the window shows the target URL and the page has finished loading.
  quibel::test::eventually([&] {
    seen = harness::evaluate(*main, "location.href === 'other://localhost/page.html' && document.readyState === 'complete' "
                           "? observe() : null");
    // Only a plain object counts; a result holding "error" is treated as not ready yet.
    return seen.is_object() && !seen.contains("error");
  }, quibel::test::deadline(), std::chrono::milliseconds(50));
  EXPECT_EQ(seen["token"], nullptr);
  EXPECT_EQ(seen["slug"], nullptr);
  EXPECT_EQ(seen["origin"], nullptr);
  EXPECT_EQ(seen["api"], nullptr);
  (void)main->close();
}

// The demo pages send their reports to a local dev server, and ReportLog collects them so the test
// can check what left the webview.
TEST(DemoClient, BothPagesReportTheirGlobalsToTheDevServiceWithTokensAsLengths) {
  quibel::devserver::ReportLog log;
  httplib::Server server;
  server.set_keep_alive_timeout(1);  // the webview keeps its connection open; stopping waits for it
  log.install(server);
  quibel::devserver::ServerThread serving(server);
  const int port = serving.port();
  harness::set_app_fallback([port](const host::SchemeRequest& r) { return demo_file(r.path, port); });
  // The entry pages replace the previous test's pages of the same paths.
  for (const char* page : {"/index.html", "/workspace-picker.html"}) {
    // demo_file's body is a variant; std::get throws if an entry page ever comes back as something
    // other than a string.
    harness::set_page("app", page, std::get<std::string>(demo_file(page, port).body));
  }

  auto keychain = std::make_shared<host::testing::FakeKeychain>();
  ASSERT_TRUE(keychain->write(kService, "access_token", kToken));
  ASSERT_TRUE(keychain->write(kService, "workspace_slug", "acme"));
  quibel::shell::on_boot_success(harness::app(), {"3.1.0", false, true},
                                 quibel::auth::read_session(quibel::auth::TokenStore(keychain)));
  auto main = harness::app().window("main");
  ASSERT_NE(main, nullptr);

  const json index = report_of(log, "index");
  EXPECT_EQ(index["globals"], (json{{"apiBaseUrl", quibel::auth::api_base()},
                                   {"platform", "desktop"},
                                   {"runtimeMarker", "1"},
                                   {"bundleVersion", "3.1.0"},
                                   {"bundleSyncFailed", true},
                                   {"accessTokenLength", std::string(kToken).size()},
                                   {"workspaceSlug", "acme"},
                                   {"workspaceOrigin", quibel::auth::workspace_web_origin_for_slug("acme")},
                                   {"keychainUnavailable", false}}));

  // After the index report, the picker page is loaded in the same window and must report the same
  // token length.
  ASSERT_TRUE(main->navigate(quibel::shell::kPickerUrl));
  const json picker = report_of(log, "workspace-picker");
  EXPECT_EQ(picker["globals"]["accessTokenLength"], std::string(kToken).size());
  // "tok" begins the token, so finding it anywhere in the serialized log means more than a length
  // was sent.
  EXPECT_EQ(log.reports().dump().find("tok"), std::string::npos) << "a token reached the reports";
  (void)main->close();
}

}  // namespace

int main(int argc, char** argv) {
  host::AppDefinition definition;
  // The process id in the identifier keeps runs that overlap from sharing one application
  // identity.
  definition.identifier = "ai.quibel.desktop.mainwindowtest" + std::to_string(::getpid());
  return harness::run(argc, argv, std::move(definition));
}
