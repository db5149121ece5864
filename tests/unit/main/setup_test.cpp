// Setup over the host double: what it hands to the modules, the one read of the session at start,
// and the boot task it spawns, seen on the splash.
#include "main/setup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "auth/services.hpp"
#include "bundle/protocol.hpp"
#include "host/testing/fake_desktop.hpp"
#include "host/testing/fake_keychain.hpp"
#include "packaged/build_settings.hpp"
#include "support/text.hpp"
#include "tray/tray.hpp"
#include "unit/boot/boot_support.hpp"
#include "unit/boot/over_double.hpp"
#include "unit/main/double_backends.hpp"

namespace {

using boot_test::kApi;
using boot_test::OverDouble;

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
