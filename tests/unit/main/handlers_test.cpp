/*
 * Unit tests for the shell's event handlers, run over the host doubles. They check which arguments
 * of a second launch count as deep links and how a second launch or a reopen brings the main
 * window forward. They also check how links are passed on once setup has registered the auth
 * state, the not-ready answer of the app scheme, and the plugin list the platform reads. Each test
 * builds its own fake app and checks recorded calls or returned values, so the tests share no
 * state.
 */
#include "main/handlers.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "auth/deep_link.hpp"
#include "host/testing/fake_app.hpp"
#include "main/assembly.hpp"
#include "unit/auth/auth_env.hpp"

namespace {

using quibel::shell::deep_link_args;

// Builds window options with only a label and a URL set. The tests tell windows apart by label, as
// the recorded calls such as "window main show" show.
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
  // The failed show is still recorded, and unminimize and focus are expected to follow it, so one
  // failing step does not stop the rest.
  app.fake_window("main")->fail("show");
  app.clear_calls();
  quibel::shell::on_second_instance(app, {"quibel-desktop", "quibel://x"});
  EXPECT_EQ(app.calls(), (std::vector<std::string>{"window main show", "window main unminimize", "window main focus"}));
}

TEST(SecondInstance, HandsEachLinkDownAsReceivedOnceSetupRegisteredTheState) {
  auth_test::AuthEnv e;
  const std::vector<std::string> args{"quibel-desktop", "quibel://open/a?id=1#f", "--flag", "quibel://open/b"};
  // Nothing is managed on the app yet, so the handler finds no auth state and emits nothing.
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
  // Neither a launch without links nor a reopen touches the splash; only a window labelled main is
  // brought forward.
  quibel::shell::on_second_instance(app, {"quibel-desktop"});
  quibel::shell::on_run_event(app, host::RunEvent::Reopen);
  EXPECT_TRUE(app.calls().empty());

  ASSERT_TRUE(app.create_window(at("main", "app://localhost/index.html")));
  app.clear_calls();
  quibel::shell::on_run_event(app, host::RunEvent::Ready);
  // Ready and Exit are expected to record no call even when a main window exists; only Reopen
  // shows it.
  quibel::shell::on_run_event(app, host::RunEvent::Exit);
  EXPECT_TRUE(app.calls().empty());
  quibel::shell::on_run_event(app, host::RunEvent::Reopen);
  EXPECT_EQ(app.calls(), (std::vector<std::string>{"window main show", "window main unminimize", "window main focus"}));
}

TEST(AppScheme, AnswersBundleNotReadyWithNoHeadersBeforeItsState) {
  // The answer is a 503 with empty headers and content type, and a plain string body.
  auto r = quibel::shell::bundle_not_ready();
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_TRUE(r.content_type.empty());
  EXPECT_EQ(std::get<std::string>(r.body), "bundle not ready");
}

// What the platform reads of the plugin list: the single-instance guard comes first, ahead of any
// service a second launch would start; the deep-link service offers the shell's own scheme; window
// state keeps every flag but decorations; the file-system scope and the updater are there to be found.
TEST(Plugins, GiveThePlatformWhatItReads) {
  const auto plugins = quibel::shell::plugins();
  ASSERT_FALSE(plugins.empty());
  EXPECT_EQ(plugins.front().name, "single-instance");
  auto find = [&plugins](const std::string& name) -> const host::Plugin* {
    for (const auto& p : plugins) {
      if (p.name == name) return &p;
    }
    return nullptr;
  };
  for (const char* name : {"deep-link", "window-state", "fs", "updater"}) ASSERT_TRUE(find(name)) << name;
  EXPECT_EQ(find("deep-link")->settings, (host::Json{{"desktop", {{"schemes", {"quibel"}}}}}));
  // value() with a default gives an empty list if "flags" is missing, which fails the comparison
  // instead of throwing. Sorting makes the check independent of the order in which the flags are
  // listed.
  std::vector<std::string> flags = find("window-state")->settings.value("flags", std::vector<std::string>());
  std::sort(flags.begin(), flags.end());
  EXPECT_EQ(flags, (std::vector<std::string>{"fullscreen", "maximized", "position", "size", "visible"}));
  EXPECT_TRUE(find("updater")->settings.contains("endpoints"));
}

}  // namespace
