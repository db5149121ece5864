// The manifest URL, the splash scripts and the boot task's two ends, over the host double. What a
// user sees of them is read from the real page in tests/integration/splash.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "boot/boot.hpp"
#include "bundle/protocol.hpp"
#include "auth/services.hpp"
#include "tray/tray.hpp"
#include "host/testing/fake_app.hpp"
#include "host/testing/fake_desktop.hpp"
#include "host/testing/fake_keychain.hpp"
#include "i18n/i18n.hpp"
#include "main/setup.hpp"
#include "packaged/build_settings.hpp"
#include "splash/splash.hpp"
#include "support/text.hpp"
#include "unit/boot/boot_support.hpp"
#include "unit/main/double_backends.hpp"

namespace {

namespace fs = std::filesystem;
using quibel::boot::BootOutcome;
using quibel::splash::WebviewSplash;

constexpr const char* kApi = "window splash eval window.__QUIBEL_SPLASH_API__?.";

TEST(ManifestUrl, TheVariableIsTakenAsSetUnlessItIsUnsetUnreadableOrBlank) {
  const std::string builtin(quibel::packaged::build::kBundleManifestUrl);
  // A development build asks the dev service on its loopback origin, a product build the bundle host.
  EXPECT_TRUE(builtin.starts_with(quibel::packaged::build::kDevBuild ? "http://127." : "https://")) << builtin;
  EXPECT_TRUE(builtin.ends_with("/user/stable/bundle.json")) << builtin;
  const struct {
    std::optional<std::string> value;
    std::string url;
  } cases[] = {
      {std::nullopt, builtin},
      {"", builtin},
      {"   ", builtin},
      {"\t\n \u3000", builtin},  // Unicode white space too
      {"http://127.0.0.1:9/b/bundle.json\xff", builtin},
      {"http://127.0.0.1:9/b/bundle.json", "http://127.0.0.1:9/b/bundle.json"},
      {" http://127.0.0.1:9/b/bundle.json", " http://127.0.0.1:9/b/bundle.json"},  // never trimmed
      {"http://127.0.0.1:9/b/bundle.json\n", "http://127.0.0.1:9/b/bundle.json\n"},
  };
  for (const auto& c : cases) {
    auto getenv = [&c](const char* name) {
      EXPECT_STREQ(name, "QUIBEL_BUNDLE_URL");
      return c.value;
    };
    EXPECT_EQ(quibel::boot::manifest_url(getenv), c.url) << (c.value ? "'" + *c.value + "'" : "unset");
  }
}

// The host double with a splash window; boot tasks run to their end on this thread, and what
// they hand to `on_success` is recorded.
class OverDouble : public ::testing::Test {
 protected:
  ~OverDouble() override { quibel::i18n::set_current("en-US"); }

  void open_splash() {
    host::WindowOptions o;
    o.label = "splash";
    app_.forget_window("splash");
    ASSERT_TRUE(app_.create_window(o));
    app_.clear_calls();
  }

  std::vector<std::string> run_boot(const quibel::bundle::BundleCache& cache, const std::string& url) {
    open_splash();
    quibel::boot::boot_task(app_, cache, url, std::make_shared<WebviewSplash>(app_),
                            [this](host::App&, const BootOutcome& outcome) { outcomes_.push_back(outcome); });
    return app_.calls();
  }

  bundle_test::TempDir tmp_;
  host::testing::FakeApp app_{host::AppPaths{tmp_.path() / "config", tmp_.path() / "data", tmp_.path() / "cache",
                                             tmp_.path() / "log", tmp_.path()}};
  std::vector<BootOutcome> outcomes_;
};

TEST_F(OverDouble, EachReportIsOneScriptInTheSplashWindowAndAnErrorIsAlsoAnnounced) {
  open_splash();
  WebviewSplash splash(app_);
  splash.set_status("Checking \"updates\"…");
  for (std::uint8_t p : {0, 7, 100}) splash.set_progress(p);
  splash.set_error("Couldn't start Quibel: http: boom\n");
  const std::vector<std::string> want = {
      std::string(kApi) + R"(setStatus("Checking \"updates\"…"))",
      std::string(kApi) + "setProgress(0)",
      std::string(kApi) + "setProgress(7)",
      std::string(kApi) + "setProgress(100)",
      std::string(kApi) + R"(setError("Couldn't start Quibel: http: boom\n"))",
      R"(emit splash:error "Couldn't start Quibel: http: boom\n")",
  };
  EXPECT_EQ(app_.calls(), want);
}

// A page that loads after the reports (or loads again) is given the latest of each once more, the
// error last; a later report is remembered in its place.
TEST_F(OverDouble, APageThatLoadsIsGivenTheLatestStatusProgressAndErrorAgain) {
  open_splash();
  WebviewSplash splash(app_);
  auto window = app_.fake_window("splash");
  window->finish_load("shell://localhost/splash.html");
  EXPECT_TRUE(app_.calls().empty()) << "nothing reported yet, nothing to show";

  splash.set_status("Checking for updates…");
  splash.set_progress(10);
  splash.set_status("Downloading update…");
  splash.set_progress(40);
  app_.run_pending();
  app_.clear_calls();
  window->finish_load("shell://localhost/splash.html");
  EXPECT_EQ(app_.calls(), (std::vector<std::string>{kApi + std::string(R"(setStatus("Downloading update…"))"),
                                                    kApi + std::string("setProgress(40)")}));

  splash.set_error("Couldn't start Quibel: boom");
  app_.clear_calls();
  window->finish_load("shell://localhost/splash.html");
  EXPECT_EQ(app_.calls(), (std::vector<std::string>{kApi + std::string(R"(setStatus("Downloading update…"))"),
                                                    kApi + std::string("setProgress(40)"),
                                                    kApi + std::string(R"(setError("Couldn't start Quibel: boom"))")}));
}

TEST_F(OverDouble, WithoutTheWindowNothingIsEvaluatedButTheErrorIsStillAnnounced) {
  WebviewSplash splash(app_);
  splash.set_status("Opening Quibel…");
  splash.set_progress(50);
  splash.set_error("a\xff");
  EXPECT_EQ(app_.calls(), std::vector<std::string>{"emit splash:error \"a\uFFFD\""});
}

// What the page shows of it: SplashPage.ABootShowsOnThePageWhatItDid.
TEST_F(OverDouble, AFirstStartWithoutNetworkLogsWhyAndAnnouncesTheStartFailure) {
  auto cache = quibel::bundle::BundleCache::open(tmp_.path() / "bundles");
  ASSERT_TRUE(cache);
  const std::string reason = "no cached bundle and remote is unreachable: no cached bundle and the manifest could not be fetched";
  testing::internal::CaptureStderr();
  const auto calls = run_boot(*cache, "not a url");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls.back(), "emit splash:error " + nlohmann::json("Couldn't start Quibel: " + reason).dump());
  EXPECT_TRUE(boot_test::logged(log, "quibel_desktop_lib::boot", "manifest fetch failed: http: ")) << log;
  EXPECT_TRUE(boot_test::logged(log, "quibel_desktop", "boot failed: " + reason)) << log;
  EXPECT_TRUE(outcomes_.empty());
}

TEST_F(OverDouble, WhileAnotherShellHoldsTheLockTheCurrentVersionOpensAsItIs) {
  auto cache = quibel::bundle::BundleCache::open(tmp_.path() / "bundles");
  ASSERT_TRUE(cache);
  boot_test::install_version(*cache, "1.0.0", {{"index.html", "<p>1</p>"}});
  ASSERT_TRUE(cache->set_current("1.0.0"));
  boot_test::HeldLock other(*cache);
  // An unusable URL: a fetch would end in the offline fallback, not in this outcome.
  (void)run_boot(*cache, "not a url");
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0].version, "1.0.0");
  EXPECT_FALSE(outcomes_[0].fresh);
  EXPECT_FALSE(outcomes_[0].sync_failed);
}

// The user reads why on the splash, as for the boot's failures; nothing else starts.
TEST_F(OverDouble, ACacheThatCannotBeOpenedIsAStartFailureOnTheSplashThatNamesTheFolder) {
  open_splash();
  bundle_test::spit(tmp_.path() / "data", "not a folder");
  testing::internal::CaptureStderr();
  auto set_up = quibel::shell::setup(app_, quibel::testing::double_backends());
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(set_up) << set_up.error();
  app_.run_pending();
  const std::string reason = "cache io: " + (tmp_.path() / "data/bundles").string() + ": Not a directory";
  const std::string error = "Couldn't start Quibel: " + reason;
  std::vector<std::string> calls;
  for (const auto& call : app_.calls()) {
    if (call.rfind(kApi, 0) == 0 || call.rfind("emit ", 0) == 0) calls.push_back(call);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{kApi + ("setError(" + quibel::support::js_string_literal(error) + ")"),
                                             "emit splash:error " + nlohmann::json(error).dump()}));
  EXPECT_TRUE(boot_test::logged(log, "quibel_desktop", "boot failed: " + reason)) << log;
  EXPECT_EQ(app_.state<quibel::bundle::ProtocolState>(), nullptr);
  EXPECT_EQ(app_.fake_trays().fake_tray(std::string(quibel::tray::TRAY_ID)), nullptr);
}

// The modules reach the keychain and the desktop that the assembly hands to setup, and no other.
TEST_F(OverDouble, SetupHandsTheGivenBackendsToTheModules) {
  open_splash();
  const std::string service(quibel::packaged::build::kKeychainService);
  auto keychain = std::make_shared<host::testing::FakeKeychain>();
  keychain->put(service, "workspace_slug", "acme");
  const auto backends = quibel::testing::double_backends(keychain);
  ::setenv("QUIBEL_BUNDLE_URL", "not a url", 1);
  auto set_up = quibel::shell::setup(app_, backends);
  ::unsetenv("QUIBEL_BUNDLE_URL");
  ASSERT_TRUE(set_up) << set_up.error();
  app_.run_pending();

  // The tray's workspace line shows the slug stored in that keychain.
  auto tray = app_.fake_trays().fake_tray(std::string(quibel::tray::TRAY_ID));
  ASSERT_NE(tray, nullptr);
  std::string workspace_line;
  for (const auto& entry : tray->menu()->entries()) {
    if (entry.id == "tray.workspace_label") workspace_line = entry.text;
  }
  EXPECT_NE(workspace_line.find("acme"), std::string::npos) << workspace_line;
  // The sign-in services write there, under this build's service.
  auto services = app_.state<quibel::auth::Services>();
  ASSERT_NE(services, nullptr);
  // On the blocking pool, where the shell's keychain calls run.
  app_.spawn_blocking([&] { ASSERT_TRUE(services->tokens.set_access_token("at")); });
  app_.run_pending();
  EXPECT_EQ(keychain->item(service, "access_token"), "at");
  // The commands find the file manager and the plain notifications they were given.
  EXPECT_EQ(app_.state<host::FileManager>(), backends.file_manager);
  auto plain = app_.state<host::Notifications>();
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->show("t", "b").error(), quibel::testing::kNoDesktop);
}

// The double's runtime without its loops: the background loops that the main window starts would
// run for ever on its clock, and are no part of these tests.
class WithoutLoops final : public host::Tasks {
 public:
  explicit WithoutLoops(host::Tasks& tasks) : tasks_(tasks) {}
  void spawn(std::function<void()> task) override { tasks_.spawn(std::move(task)); }
  void spawn_loop(std::function<void()>) override {}
  void spawn_blocking(std::function<void()> task) override { tasks_.spawn_blocking(std::move(task)); }
  host::Clock& clock() override { return tasks_.clock(); }
  std::stop_token stopping() const override { return tasks_.stopping(); }

 private:
  host::Tasks& tasks_;
};

// The tray and the boot's first page decide from one read of the three items, whichever of the read
// and the boot ends first; the read is the start's only: a write after it is seen by the next reader.
TEST_F(OverDouble, TheTrayAndTheFirstPageShareOneReadOfTheSessionThatLaterReadsDoNotKeep) {
  using Op = host::testing::FakeKeychain::Op;
  using Queue = host::testing::FakeApp::Queue;
  const std::string service(quibel::packaged::build::kKeychainService);
  for (const bool read_first : {true, false}) {
    SCOPED_TRACE(read_first ? "the read ends before the boot" : "the boot ends before the read");
    bundle_test::TempDir tmp;
    host::testing::FakeApp app{host::AppPaths{tmp.path() / "config", tmp.path() / "data", tmp.path() / "cache",
                                              tmp.path() / "log", tmp.path()}};
    WithoutLoops tasks(app.tasks());
    app.use_tasks(tasks);
    auto cache = quibel::bundle::BundleCache::open(tmp.path() / "data/bundles");
    ASSERT_TRUE(cache);
    boot_test::install_version(*cache, "1.0.0", {{"index.html", "<p>1</p>"}});
    ASSERT_TRUE(cache->set_current("1.0.0"));
    auto keychain = std::make_shared<host::testing::FakeKeychain>();
    keychain->put(service, "access_token", "at");
    keychain->put(service, "session_token", "rt");
    keychain->put(service, "workspace_slug", "acme");
    ::setenv("QUIBEL_BUNDLE_URL", "not a url", 1);  // offline: the cached version opens
    auto set_up = quibel::shell::setup(app, quibel::testing::double_backends(keychain));
    ::unsetenv("QUIBEL_BUNDLE_URL");
    ASSERT_TRUE(set_up) << set_up.error();
    app.run_queued(read_first ? Queue::Blocking : Queue::Spawned);
    app.run_pending();

    // The calls as "read access_token", "write workspace_slug": all of this build's service.
    auto calls = [&keychain, &service] {
      std::vector<std::string> out;
      for (const auto& c : keychain->calls()) {
        out.push_back((c.op == Op::Read ? "read " : c.op == Op::Write ? "write " : "remove ") + c.account +
                      (c.service == service ? "" : " of " + c.service));
      }
      return out;
    };
    EXPECT_EQ(calls(), (std::vector<std::string>{"read access_token", "read session_token", "read workspace_slug"}));
    auto main = app.fake_window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->options().url, "app://localhost/index.html");
    ASSERT_EQ(main->options().init_scripts.size(), 1u);
    EXPECT_NE(main->options().init_scripts[0].find("window.__QUIBEL_WORKSPACE_SLUG__ = \"acme\";"), std::string::npos);
    auto tray = app.fake_trays().fake_tray(std::string(quibel::tray::TRAY_ID));
    ASSERT_NE(tray, nullptr);
    auto line = [&tray] {
      for (const auto& entry : tray->menu()->entries()) {
        if (entry.id == "tray.workspace_label") return entry.text;
      }
      return std::string("(none)");
    };
    EXPECT_EQ(line(), "Workspace: acme");
    EXPECT_TRUE(tray->menu()->entries()[9].enabled);  // Sign out: signed in at start

    // A workspace switch after the start: the tray reads the slug again and shows the new one.
    auto services = app.state<quibel::auth::Services>();
    ASSERT_NE(services, nullptr);
    keychain->clear_calls();
    app.spawn_blocking([&] { ASSERT_TRUE(services->tokens.set_workspace_slug("beta")); });
    app.run_pending();
    quibel::tray::refresh_workspace_label(app);
    app.run_pending();
    EXPECT_EQ(line(), "Workspace: beta");
    EXPECT_EQ(calls(), (std::vector<std::string>{"write workspace_slug", "read workspace_slug"}));
  }
}

TEST_F(OverDouble, SetupSpawnsTheBootTaskOnTheRuntimeAndReturnsWithoutIt) {
  open_splash();
  ::setenv("QUIBEL_BUNDLE_URL", "not a url", 1);
  auto set_up = quibel::shell::setup(app_, quibel::testing::double_backends());
  ::unsetenv("QUIBEL_BUNDLE_URL");
  ASSERT_TRUE(set_up) << set_up.error();
  for (const auto& call : app_.calls()) EXPECT_EQ(call.find(" eval "), std::string::npos) << call;
  app_.run_pending();
  // Only the splash's own calls: the tray and the menu record theirs in between.
  std::vector<std::string> calls;
  for (const auto& call : app_.calls()) {
    if (call.rfind(kApi, 0) == 0 || call.rfind("emit ", 0) == 0) calls.push_back(call);
  }
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].rfind(std::string(kApi) + "setError(", 0), 0u) << calls[calls.size() - 2];
  EXPECT_EQ(calls.back().rfind("emit splash:error ", 0), 0u) << calls.back();
}

}  // namespace
