/*
 * Tests the IPC dispatcher against a fake app. A command is added with a name, a kind and a
 * preparer that reads the request and returns either an error text or work. dispatch reports
 * whether the call was handled. Calls from pages outside the shell, or with unknown names, are not
 * handled and get no answer. Handled calls are answered through the call's Recorder, either before
 * dispatch returns or once the fake app runs the queue their kind selects. Argument errors and
 * anything thrown become rejections carrying a text.
 */
#include "ipc/dispatcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "host/testing/fake_app.hpp"
#include "unit/ipc/calls.hpp"

namespace {

using json = host::Json;
using quibel::ipc::Request;
using quibel::ipc::Dispatcher;
using quibel::ipc::Kind;
using quibel::ipc::testing::answers;
using quibel::ipc::testing::call;
using quibel::ipc::testing::Recorder;

// Each kind runs its body where it says: sync at once, async on the workers, blocking on the
// blocking pool; a call whose work names a kind runs there.
TEST(Dispatcher, EachKindRunsWhereItSays) {
  // One body shared by all four commands, so only the queue each runs on differs.
  auto ran = [](const Request&) -> quibel::ipc::Prepared {
    return quibel::ipc::answer_with([]() -> quibel::ipc::Answer { return json("ran"); });
  };
  host::testing::FakeApp app;
  Dispatcher d;
  d.add({{"cmd_sync", Kind::Sync, ran},
         {"cmd_async", Kind::Async, ran},
         {"cmd_blocking", Kind::Blocking, ran},
         {"cmd_sync_but_blocking_here", Kind::Sync, [&](const Request& q) -> quibel::ipc::Prepared {
            // The kind carried by the returned Work overrides the Sync kind the command was
            // declared with.
            return quibel::ipc::Work(Kind::Blocking, ran(q)->body);
          }}});
  using Queue = host::testing::FakeApp::Queue;
  struct Case {
    const char* command;
    std::optional<Queue> queue;  // none: answered before the dispatch returns
  } cases[] = {
      {"cmd_sync", std::nullopt},
      {"cmd_async", Queue::Spawned},
      {"cmd_blocking", Queue::Blocking},
      {"cmd_sync_but_blocking_here", Queue::Blocking},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto k = call(c.command);
    ASSERT_TRUE(d.dispatch(app, k));
    // Drains every other queue first and then checks nothing was answered, proving the body waits
    // on its own queue. For a sync command every queue is drained and its single answer is already
    // there.
    for (Queue other : {Queue::Main, Queue::Spawned, Queue::Blocking}) {
      if (other != c.queue) app.run_queued(other);
    }
    EXPECT_EQ(answers(k).answers.size(), c.queue ? 0u : 1u);
    // Runs what is left; exactly one resolved answer must result.
    app.run_pending();
    EXPECT_EQ(answers(k).answers, (std::vector<std::pair<bool, json>>{{true, json("ran")}}));
  }
}

TEST(Dispatcher, ANameDeclaredTwiceIsRefused) {
  Dispatcher d;
  auto none = [](const Request&) -> quibel::ipc::Prepared { return quibel::err(std::string("unused")); };
  d.add({"cmd_ui_text", Kind::Sync, none});
  // A name is refused a second time with std::logic_error even under a different kind.
  EXPECT_THROW(d.add({"cmd_ui_text", Kind::Async, none}), std::logic_error);
}

TEST(CallerCheck, AcceptsOnlyTheShellsOwnPages) {
  struct Case {
    const char* label;
    const char* url;
    bool own;
  } cases[] = {
      {"main", "app://localhost/index.html", true},
      {"quibel-editor-1", "app://localhost/x/y?z#w", true},
      {"splash", "shell://localhost/splash.html", true},
      {"splash", "shell://localhost/splash.html?x=1", true},
      {"main", "shell://localhost/splash.html", false},   // the embedded page elsewhere
      {"splash", "shell://localhost/index.html", false},  // another embedded page
      {"main", "app://localhost.evil.example/index.html", false},
      {"main", "app://evil.example/?localhost", false},
      {"main", "app://user@localhost/index.html", false},
      {"main", "app://localhost:8080/index.html", false},
      {"main", "app://LOCALHOST.evil/", false},
      {"main", "app:localhost/index.html", false},
      {"main", "https://localhost/index.html", false},
      {"main", "http://app.localhost/", false},
      {"main", "file:///index.html", false},
      {"main", "", false},
      {"main", "about:blank", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quibel::ipc::is_shell_caller(c.label, c.url), c.own) << c.label << " " << c.url;
  }
}

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    // Preparers read their arguments up front. Bodies capture the values by copy and log into ran,
    // so tests can see whether a body ran.
    d.add({"cmd_ui_text", Kind::Sync, [this](const Request& q) -> quibel::Result<quibel::ipc::Work, std::string> {
      auto scope = q.args.get<std::string>("scope");
      if (!scope) return quibel::err(scope.error());
      return quibel::ipc::answer_with([this, s = *scope]() -> quibel::ipc::Answer {
        ran.push_back("ui_text " + s);
        return json{{"scope", s}};
      });
    }});
    d.add({"cmd_set_unread_badge", Kind::Sync, [this](const Request& q) -> quibel::Result<quibel::ipc::Work, std::string> {
      auto count = q.args.get<std::int64_t>("count");
      if (!count) return quibel::err(count.error());
      return quibel::ipc::answer_with([this, n = *count]() -> quibel::ipc::Answer {
        ran.push_back("badge " + std::to_string(n));
        return json();
      });
    }});
    d.add({"cmd_refresh_access_token", Kind::Async, [this](const Request& q) -> quibel::Result<quibel::ipc::Work, std::string> {
      // optional<> treats a missing key and a null alike as absent (both log "<absent>") but still
      // rejects a wrong type.
      auto slug = q.args.optional<std::string>("workspaceSlug");
      if (!slug) return quibel::err(slug.error());
      return quibel::ipc::answer_with([this, s = *slug]() -> quibel::ipc::Answer {
        ran.push_back("refresh " + s.value_or("<absent>"));
        // An error value returned from the body becomes a rejection.
        return quibel::err(json("no session"));
      });
    }});
  }
  host::testing::FakeApp app;
  Dispatcher d;
  std::vector<std::string> ran;
};

TEST_F(DispatcherTest, MatchesNamesExactly) {
  // One character off, a case change, a trailing blank, a missing prefix and the empty name all go
  // unhandled.
  for (const char* name : {"cmd_ui_tex", "cmd_ui_textx", "CMD_UI_TEXT", "cmd_Ui_text", "cmd_ui_text ", "", "ui_text"}) {
    auto c = call(name, {{"scope", "splash"}});
    EXPECT_FALSE(d.dispatch(app, c)) << name;
  }
  auto c = call("cmd_ui_text", {{"scope", "splash"}});
  EXPECT_TRUE(d.dispatch(app, c));
  EXPECT_EQ(answers(c).answers, (std::vector<std::pair<bool, json>>{{true, json{{"scope", "splash"}}}}));
}

TEST_F(DispatcherTest, ANameNoModuleDeclaredIsNotHandled) {
  auto c = call("cmd_shell_version");
  EXPECT_FALSE(d.dispatch(app, c));
  // Unhandled means dispatch returns false and the responder gets nothing.
  EXPECT_TRUE(answers(c).answers.empty());
}

TEST_F(DispatcherTest, RefusedCallersAreNotHandledEvenForValidNames) {
  auto c = call("cmd_ui_text", {{"scope", "splash"}}, "main", "https://evil.example/");
  EXPECT_FALSE(d.dispatch(app, c));
  // The caller check comes before any command work, so no body runs.
  EXPECT_TRUE(ran.empty());
}

// A failed argument read is still a handled call: it is rejected with a text naming the key and
// command, and no body runs. Null counts as missing. 9223372036854775808 is one past the largest
// signed 64-bit value.
TEST_F(DispatcherTest, ArgumentErrorsNameTheCommandAndTheKeyAndStopTheCommand) {
  struct Case {
    const char* command;
    json args;
    const char* text;
  } cases[] = {
      {"cmd_ui_text", json::object(), "invalid args `scope` for command `cmd_ui_text`: missing required key scope"},
      {"cmd_ui_text", {{"scope", nullptr}}, "invalid args `scope` for command `cmd_ui_text`: missing required key scope"},
      {"cmd_ui_text", {{"scope", 3}}, "invalid args `scope` for command `cmd_ui_text`: expected a string, got a number"},
      {"cmd_set_unread_badge", {{"count", "3"}},
       "invalid args `count` for command `cmd_set_unread_badge`: expected a signed 64-bit integer, got a string"},
      {"cmd_set_unread_badge", {{"count", 1.5}},
       "invalid args `count` for command `cmd_set_unread_badge`: expected a signed 64-bit integer, got a number"},
      {"cmd_set_unread_badge", {{"count", 9223372036854775808ull}},
       "invalid args `count` for command `cmd_set_unread_badge`: integer out of range for a signed 64-bit integer"},
      {"cmd_refresh_access_token", {{"workspaceSlug", 7}},
       "invalid args `workspaceSlug` for command `cmd_refresh_access_token`: expected a string, got a number"},
  };
  for (const auto& c : cases) {
    auto k = call(c.command, c.args);
    ASSERT_TRUE(d.dispatch(app, k)) << c.command;
    app.run_pending();
    EXPECT_EQ(answers(k).answers, (std::vector<std::pair<bool, json>>{{false, json(c.text)}}));
  }
  EXPECT_TRUE(ran.empty());
}

TEST_F(DispatcherTest, SyncCommandsAnswerAtOnceAndAsyncOnesOnTheRuntime) {
  // The smallest signed 64-bit value plus one, still in range, answered synchronously.
  auto sync = call("cmd_set_unread_badge", {{"count", -9223372036854775807ll}});
  ASSERT_TRUE(d.dispatch(app, sync));
  EXPECT_EQ(answers(sync).answers.size(), 1u);

  // An absent key, an explicit null and a string; the first two both reach the body as absent.
  for (json args : {json::object(), json{{"workspaceSlug", nullptr}}, json{{"workspaceSlug", "acme"}}}) {
    auto async = call("cmd_refresh_access_token", args);
    ASSERT_TRUE(d.dispatch(app, async));
    EXPECT_TRUE(answers(async).answers.empty());  // not yet: it runs as a task
    app.run_pending();
    EXPECT_EQ(answers(async).answers, (std::vector<std::pair<bool, json>>{{false, json("no session")}}));
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"badge -9223372036854775807", "refresh <absent>", "refresh <absent>",
                                           "refresh acme"}));
}

// Whatever is thrown, in the preparer or the body, becomes one rejection: a std::exception gives
// its what() text. Anything else gives "command cmd_x failed" from the body, or "arguments of
// cmd_x failed" from the preparer.
TEST(Dispatcher, ACommandThatThrowsAnswersWithAnErrorTextWhateverItThrows) {
  // Commands of every kind whose bodies throw, while reading arguments or running.
  struct Case {
    Kind kind;
    bool while_preparing;
    std::function<void()> thrower;
    const char* text;
  } cases[] = {
      {Kind::Sync, false, [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {Kind::Sync, false, [] { throw 42; }, "command cmd_x failed"},
      {Kind::Sync, true, [] { throw std::string("text"); }, "arguments of cmd_x failed"},
      {Kind::Async, false, [] { throw std::out_of_range("no such key"); }, "no such key"},
      {Kind::Async, false, [] { throw 42; }, "command cmd_x failed"},
      {Kind::Async, true, [] { throw std::logic_error("bad"); }, "bad"},
      {Kind::Blocking, false, [] { throw std::runtime_error("keyring gone"); }, "keyring gone"},
      {Kind::Blocking, false, [] { throw 42; }, "command cmd_x failed"},
  };
  for (const auto& c : cases) {
    // Each case builds its own app and dispatcher because cmd_x can be added only once.
    host::testing::FakeApp app;
    Dispatcher d;
    d.add({"cmd_x", c.kind, [&c](const Request&) -> quibel::ipc::Prepared {
             if (c.while_preparing) c.thrower();
             return quibel::ipc::Work([&c](host::Responder&) { c.thrower(); });
           }});
    auto k = call("cmd_x");
    ASSERT_TRUE(d.dispatch(app, k));
    app.run_pending();
    EXPECT_EQ(answers(k).answers, (std::vector<std::pair<bool, json>>{{false, json(c.text)}})) << c.text;
  }
}

}  // namespace
