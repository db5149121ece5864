// The sign-in, session and notification commands as the dispatcher offers them.
#include "main/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/deep_link.hpp"
#include "host/notifications.hpp"
#include "main/handlers.hpp"
#include "notifications/click.hpp"
#include "unit/auth/auth_env.hpp"
#include "unit/main/double_backends.hpp"

namespace {

using json = host::Json;

// Collects each answer as a (resolved, value) pair in arrival order; the mutex guards the vector
// because answers can come from work queued to pools other than the main queue.
struct Recorder : host::Responder {
  std::mutex mutex;
  std::vector<std::pair<bool, json>> answers;
  void resolve(json v) override {
    std::lock_guard lock(mutex);
    answers.emplace_back(true, std::move(v));
  }
  void reject(json e) override {
    std::lock_guard lock(mutex);
    answers.emplace_back(false, std::move(e));
  }
};

// The constructor fills a fresh dispatcher with the shell's commands. The auth environment,
// deep-link state and pending-click slot exist from the start, but commands can see them only
// after `manage_all`, so a test that skips it finds every command without its state.
class Wired : public ::testing::Test {
 protected:
  Wired() { quibel::shell::define_commands(d); }

  void manage_all() {
    e.app.manage(e.state);
    // The services are held through a pointer to const and are managed under the non-const
    // `Services` type.
    e.app.manage(std::const_pointer_cast<quibel::auth::Services>(e.services));
    e.app.manage(nav);
    e.app.manage(pending);
  }
  // Marks the call as coming from the main window's own page, so it passes the caller check.
  // Nothing queued has run when this returns, so a deferred command has no answer yet; the
  // `EXPECT_TRUE` flags a name the dispatcher does not handle.
  std::shared_ptr<Recorder> dispatch(const std::string& command, json args) {
    host::Call c;
    c.command = command;
    c.args = std::move(args);
    c.window_label = "main";
    c.url = "app://localhost/index.html";
    auto recorder = std::make_shared<Recorder>();
    c.responder = recorder;
    EXPECT_TRUE(d.dispatch(e.app, c)) << command;
    return recorder;
  }
  // Dispatches one call; `answered_at_once` tells whether the answer came before any queued work ran.
  std::pair<bool, json> run(const std::string& command, json args = json::object(), bool* answered_at_once = nullptr) {
    auto recorder = dispatch(command, std::move(args));
    // Read before any queue runs, so it is true only for a command that answered inside dispatch
    // itself.
    if (answered_at_once != nullptr) *answered_at_once = !recorder->answers.empty();
    // Draining every queue lets deferred work answer; an empty recorder then returns a default
    // (false, null) pair instead of reading past the end.
    e.app.run_pending();
    EXPECT_EQ(recorder->answers.size(), 1u) << command;
    return recorder->answers.empty() ? std::pair<bool, json>{} : recorder->answers[0];
  }

  auth_test::AuthEnv e{"http://127.0.0.1:9", "https://web.example"};
  std::shared_ptr<quibel::auth::DeepLinkNavState> nav = std::make_shared<quibel::auth::DeepLinkNavState>();
  std::shared_ptr<quibel::notifications::PendingNotificationClick> pending =
      std::make_shared<quibel::notifications::PendingNotificationClick>();
  // Filled by the constructor, so each test starts with the full command set.
  quibel::ipc::Dispatcher d;
};

TEST_F(Wired, WithoutTheirStateTheCommandsSayWhichIsMissing) {
  for (const char* command : {"cmd_sign_in_with_browser", "cmd_current_session", "cmd_take_desktop_auth_handoff",
                              "cmd_take_pending_deep_link", "cmd_take_pending_notification_click"}) {
    // `run` expects exactly one answer even on failure, so a command that neither resolves nor
    // rejects fails here too.
    auto [ok, answer] = run(command);
    EXPECT_FALSE(ok) << command;
    // With no state managed, each command rejects with a text containing its own name, e.g.
    // "cmd_current_session".
    EXPECT_THAT(answer.get<std::string>(), ::testing::HasSubstr(command));
  }
}

TEST_F(Wired, KeychainCommandsAnswerOffTheMainThreadWithTheSameAnswer) {
  manage_all();
  // The stored access token "a" is what the bootstrap globals then report as `accessToken`.
  e.keychain.put("access_token", "a");
  // Starts true, so the check below shows that `run` actually recorded a late answer.
  bool at_once = true;
  auto [ok, globals] = run("cmd_desktop_bootstrap_globals", json::object(), &at_once);
  EXPECT_FALSE(at_once);  // sync in the table, yet answered from the blocking pool
  EXPECT_TRUE(ok);
  EXPECT_EQ(globals["accessToken"], "a");
  // With only the access token stored, `has_session` is true and `workspace_slug` is null.
  EXPECT_EQ(run("cmd_current_session"), (std::pair<bool, json>{true, json::parse(R"({"has_session":true,"workspace_slug":null})")}));
  // The token " r " is stored trimmed, as "r", as the next check confirms.
  EXPECT_EQ(run("cmd_set_session_token", {{"token", " r "}}), (std::pair<bool, json>{true, json()}));
  EXPECT_EQ(e.keychain.items().at("session_token"), "r");
  // After `fail("*")`, both the slug write and the refresh reject with the keyring's error text
  // after the prefix "token store: keyring: ".
  e.keychain.fail("*");
  EXPECT_EQ(run("cmd_set_workspace_slug", {{"slug", "x"}}),
            (std::pair<bool, json>{false, json("token store: keyring: " + auth_test::kKeyringDown)}));
  EXPECT_EQ(run("cmd_refresh_access_token"), (std::pair<bool, json>{false, json("token store: keyring: " + auth_test::kKeyringDown)}));
}

// Every command that reaches the keychain runs on the blocking pool: neither on the main thread nor
// on a worker of the runtime.
TEST_F(Wired, KeychainCommandsRunOnTheBlockingPool) {
  // Managed state lets each command get as far as the keychain instead of failing on missing
  // state.
  manage_all();
  using Queue = host::testing::FakeApp::Queue;
  const std::vector<std::pair<std::string, json>> calls = {
      {"cmd_current_session", json::object()},
      {"cmd_set_access_token", {{"token", "a"}}},
      {"cmd_set_session_token", {{"token", "r"}}},
      {"cmd_set_workspace_slug", {{"slug", "acme"}}},
      {"cmd_select_workspace", {{"slug", "acme"}}},
      {"cmd_refresh_access_token", json::object()},
      {"cmd_clear_session", json::object()},
      {"cmd_desktop_bootstrap_globals", json::object()},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    auto recorder = dispatch(command, args);
    // Running the main and spawned queues first must leave the call unanswered; a body on either
    // queue would already have answered.
    e.app.run_queued(Queue::Main);
    e.app.run_queued(Queue::Spawned);
    EXPECT_TRUE(recorder->answers.empty());
    e.app.run_queued(Queue::Blocking);
    EXPECT_EQ(recorder->answers.size(), 1u);
    // Drains whatever the answer left queued, so the next command starts with empty queues.
    e.app.run_pending();
  }
}

TEST_F(Wired, SmallCommandsAnswerTheirValues) {
  manage_all();
  EXPECT_EQ(run("cmd_shell_version"), (std::pair<bool, json>{true, json("0.0.21")}));
  // A slug of a single space is refused as empty, so the slug is trimmed before this check.
  EXPECT_EQ(run("cmd_select_workspace", {{"slug", " "}}), (std::pair<bool, json>{false, json("backend: workspace slug is empty")}));
  // The environment's app offers no main window, so the picker fails while focusing still resolves
  // with null.
  EXPECT_EQ(run("cmd_open_workspace_picker"), (std::pair<bool, json>{false, json("backend: main window is unavailable")}));
  EXPECT_EQ(run("cmd_focus_main_window"), (std::pair<bool, json>{true, json()}));
  // With nothing pending, each take command resolves with null.
  EXPECT_EQ(run("cmd_take_desktop_auth_handoff"), (std::pair<bool, json>{true, json()}));
  EXPECT_EQ(run("cmd_take_pending_deep_link"), (std::pair<bool, json>{true, json()}));
  EXPECT_EQ(run("cmd_take_pending_notification_click"), (std::pair<bool, json>{true, json()}));
  EXPECT_EQ(run("cmd_request_notification_authorization"), (std::pair<bool, json>{true, json()}));
  EXPECT_EQ(run("cmd_clear_native_notification", {{"tag", "t"}}), (std::pair<bool, json>{true, json()}));
  // With no notification service managed in this fixture, the authorization state reads "unknown".
  EXPECT_EQ(run("cmd_notification_authorization"), (std::pair<bool, json>{true, json("unknown")}));

  // `data` must be present; leaving it out is rejected, with the key name in backticks.
  auto missing = run("cmd_record_desktop_auth_debug", {{"event", "x"}});
  EXPECT_FALSE(missing.first);
  EXPECT_THAT(missing.second.get<std::string>(), ::testing::HasSubstr("`data`"));
  // `data` given as null is accepted, and the event " page " is stored trimmed.
  EXPECT_EQ(run("cmd_record_desktop_auth_debug", {{"event", " page "}, {"data", nullptr}}), (std::pair<bool, json>{true, json()}));
  auto events = run("cmd_take_desktop_auth_debug_events");
  ASSERT_TRUE(events.first);
  // Only the accepted record was stored; the rejected one left nothing behind.
  ASSERT_EQ(events.second.size(), 1u);
  EXPECT_EQ(events.second[0]["event"], "page");
  EXPECT_TRUE(events.second[0]["data"].is_null());
}

TEST_F(Wired, ShowingANotificationNeedsThePluginAndCarriesItsFailure) {
  manage_all();
  // No notification service is managed yet, so showing fails.
  auto no_plugin = run("cmd_show_native_notification", {{"id", "1"}, {"title", "t"}, {"body", "b"}});
  EXPECT_FALSE(no_plugin.first);
  // A numeric `tag` is refused with the key named even though no service exists, so arguments are
  // read before the service is needed.
  EXPECT_THAT(run("cmd_show_native_notification", {{"id", "1"}, {"title", "t"}, {"body", "b"}, {"tag", 3}}).second.get<std::string>(),
              ::testing::HasSubstr("`tag`"));
  // A notification service that refuses to show anything.
  e.app.manage(std::static_pointer_cast<host::Notifications>(std::make_shared<quibel::testing::RefusingDesktop>()));
  // With valid arguments and a null `url`, the failure comes from the service, and its text
  // follows the prefix "notification plugin: ".
  auto shown = run("cmd_show_native_notification", {{"id", "1"}, {"title", "t"}, {"body", "b"}, {"url", nullptr}});
  EXPECT_FALSE(shown.first);
  EXPECT_EQ(shown.second.get<std::string>(), std::string("notification plugin: ") + quibel::testing::kNoDesktop);
}

TEST_F(Wired, LaterLaunchesHandTheirLinksToTheDispatchInOrder) {
  manage_all();
  // The program name and "--x" are passed over; both links are emitted in order as JSON strings.
  quibel::shell::on_second_instance(e.app, {"quibel-desktop", "quibel://open/a", "--x", "quibel://open/b"});
  EXPECT_EQ(e.emitted("deep-link"), (std::vector<std::string>{"\"quibel://open/a\"", "\"quibel://open/b\""}));
  // The nav state keeps only the last link, and `take` hands it out.
  EXPECT_EQ(nav->take(), "quibel://open/b");
}

}  // namespace
