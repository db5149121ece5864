#include "main/handlers.hpp"

#include <gtest/gtest.h>

#include "auth/deep_link.hpp"
#include "host/testing/fake_app.hpp"
#include "main/assembly.hpp"
#include "unit/auth/auth_env.hpp"

namespace {

using quibel::shell::deep_link_args;

host::WindowOptions at(const char* label, const char* url) {
  host::WindowOptions o;
  o.label = label;
  o.url = url;
  return o;
}

TEST(SecondInstance, SelectsLinksOfOurSchemeAfterTheProgramPathInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> links;
  } cases[] = {
      {{"/usr/bin/quibel-desktop", "quibel://auth/callback?code=c&state=s"}, {"quibel://auth/callback?code=c&state=s"}},
      {{"quibel-desktop", "quibel://a", "--flag", "quibel://b"}, {"quibel://a", "quibel://b"}},
      {{"quibel-desktop", "quibel://"}, {"quibel://"}},  // 9 bytes: long enough
      {{"quibel-desktop", "quibel:/x/y", "QUIBEL://x", "Quibel://x", "https://x", "quibel:x"}, {}},
      {{"quibel://program-path"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(deep_link_args(c.args), c.links);
}

TEST(SecondInstance, BringsMainToTheFrontIgnoringFailures) {
  host::testing::FakeApp app;
  ASSERT_TRUE(app.create_window(at("main", "app://localhost/index.html")));
  app.fake_window("main")->fail("show");
  app.clear_calls();
  quibel::shell::on_second_instance(app, {"quibel-desktop", "quibel://x"});
  EXPECT_EQ(app.calls(), (std::vector<std::string>{"window main show", "window main unminimize", "window main focus"}));
}

TEST(SecondInstance, HandsEachLinkDownAsReceivedOnceSetupRegisteredTheState) {
  auth_test::AuthEnv e;
  const std::vector<std::string> args{"quibel-desktop", "quibel://open/a?id=1#f", "--flag", "quibel://open/b"};
  quibel::shell::on_second_instance(e.app, args);
  EXPECT_TRUE(e.emitted("deep-link").empty());

  e.app.manage(e.state);
  e.app.manage(std::const_pointer_cast<quibel::auth::Services>(e.services));
  auto parked = std::make_shared<quibel::auth::DeepLinkNavState>();
  e.app.manage(parked);
  quibel::shell::on_second_instance(e.app, args);
  EXPECT_EQ(e.emitted("deep-link"), (std::vector<std::string>{"\"quibel://open/a?id=1#f\"", "\"quibel://open/b\""}));
  EXPECT_EQ(parked->take(), "quibel://open/b");
}

TEST(RunEvents, ReopenWithoutAMainWindowChangesNothing) {
  host::testing::FakeApp app;
  ASSERT_TRUE(app.create_window(at("splash", "shell://localhost/splash.html")));
  app.clear_calls();
  quibel::shell::on_second_instance(app, {"quibel-desktop"});
  quibel::shell::on_run_event(app, host::RunEvent::Reopen);
  EXPECT_TRUE(app.calls().empty());

  ASSERT_TRUE(app.create_window(at("main", "app://localhost/index.html")));
  app.clear_calls();
  quibel::shell::on_run_event(app, host::RunEvent::Ready);
  quibel::shell::on_run_event(app, host::RunEvent::Exit);
  EXPECT_TRUE(app.calls().empty());
  quibel::shell::on_run_event(app, host::RunEvent::Reopen);
  EXPECT_EQ(app.calls(), (std::vector<std::string>{"window main show", "window main unminimize", "window main focus"}));
}

TEST(AppScheme, AnswersBundleNotReadyWithNoHeadersBeforeItsState) {
  auto r = quibel::shell::bundle_not_ready();
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_TRUE(r.content_type.empty());
  EXPECT_EQ(std::get<std::string>(r.body), "bundle not ready");
}

TEST(Plugins, AreRegisteredInTheirFixedOrder) {
  std::vector<std::string> names;
  for (const auto& p : quibel::shell::plugins()) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"single-instance", "webview-policy", "opener", "deep-link", "dialog", "fs",
                                             "notification", "os", "process", "window-state", "global-shortcut",
                                             "updater"}));
}

}  // namespace
