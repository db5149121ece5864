/*
 * Tests the IPC dispatcher: how it matches command names, checks callers, reads arguments, picks
 * where a body runs and turns anything thrown into an error answer. A local `Recorder` stores
 * every answer, `call` builds a call from the main window's own page by default, and `answers`
 * reads that recorder back. Some tests add small hand-made commands with `Dispatcher::add` that
 * log to `ran`; others use the shell's full set from `define_commands`. Queued work is driven
 * through the fake app's `run_queued` and `run_pending`. `dispatch` returns whether the name was
 * handled for an accepted caller, and the answer reaches the responder either at once or after its
 * queue runs.
 */
#include "main/dispatcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "host/testing/fake_app.hpp"
#include "host/core/thread_check.hpp"
#include "coding_tools/commands.hpp"
#include "main/commands.hpp"
#include "saved_files/saved_files.hpp"
#include "host/file_manager.hpp"
#include "unit/main/double_backends.hpp"

namespace {

using json = host::Json;
using quibel::ipc::Request;
using quibel::ipc::Dispatcher;
using quibel::ipc::Kind;

// Stores each resolve as (true, value) and each reject as (false, error) in arrival order, so a
// test can check both how many answers came and what they were.
struct Recorder : host::Responder {
  std::vector<std::pair<bool, json>> answers;
  void resolve(json v) override { answers.emplace_back(true, std::move(v)); }
  void reject(json e) override { answers.emplace_back(false, std::move(e)); }
};

// The default label and URL describe the main window on the app's own page, which the caller check
// accepts; every call gets its own fresh Recorder.
host::Call call(std::string command, json args = json::object(), std::string label = "main",
                std::string url = "app://localhost/index.html") {
  host::Call c;
  c.command = std::move(command);
  c.args = std::move(args);
  c.window_label = std::move(label);
  c.url = std::move(url);
  c.responder = std::make_shared<Recorder>();
  return c;
}

// The `static_cast` holds only for calls built by `call` above, whose responder is always a
// Recorder.
Recorder& answers(const host::Call& c) { return static_cast<Recorder&>(*c.responder); }

// The shell's commands and their kinds, as the bridge documents them. "answers" is when the page may
// get its answer: sync before the dispatch returns, async later. A body that blocks (keychain,
// notification service, the disk, a program) runs on the blocking pool, whichever of the two it is.
TEST(CommandTable, TheShellDeclaresTheListedCommandsWithTheirKinds) {
  // Rows give the answer timing the page sees next to the Kind declared in the table; the test
  // below ties the two together.
  enum Answers { Sync, Async };
  struct Row {
    std::string_view name;
    Answers answers;
    Kind kind;
  };
  const std::vector<Row> listed = {
      {"cmd_reveal_saved_file", Async, Kind::Blocking},
      {"cmd_quit_app", Sync, Kind::Sync},
      {"cmd_retry_boot", Sync, Kind::Sync},
      {"cmd_install_shell_update", Async, Kind::Blocking},
      {"cmd_sign_in_with_browser", Async, Kind::Blocking},
      {"cmd_select_workspace", Async, Kind::Blocking},
      {"cmd_clear_session", Async, Kind::Blocking},
      {"cmd_current_session", Async, Kind::Blocking},
      {"cmd_set_access_token", Async, Kind::Blocking},
      {"cmd_set_session_token", Async, Kind::Blocking},
      {"cmd_refresh_access_token", Async, Kind::Blocking},
      {"cmd_set_workspace_slug", Async, Kind::Blocking},
      {"cmd_set_ui_locale", Async, Kind::Blocking},
      {"cmd_ui_text", Sync, Kind::Sync},
      {"cmd_focus_main_window", Async, Kind::Async},
      {"cmd_show_native_notification", Sync, Kind::Sync},
      {"cmd_take_pending_notification_click", Sync, Kind::Sync},
      {"cmd_request_notification_authorization", Sync, Kind::Sync},
      {"cmd_clear_native_notification", Sync, Kind::Sync},
      {"cmd_notification_authorization", Async, Kind::Blocking},
      {"cmd_open_notification_settings", Sync, Kind::Blocking},
      {"cmd_shell_version", Sync, Kind::Sync},
      {"cmd_open_workspace_picker", Async, Kind::Async},
      {"cmd_take_desktop_auth_handoff", Sync, Kind::Sync},
      {"cmd_take_pending_deep_link", Sync, Kind::Sync},
      {"cmd_take_desktop_auth_debug_events", Sync, Kind::Sync},
      {"cmd_record_desktop_auth_debug", Sync, Kind::Sync},
      {"cmd_desktop_bootstrap_globals", Sync, Kind::Blocking},
      {"cmd_set_unread_badge", Sync, Kind::Sync},
      {"cmd_launch_coding_tool", Async, Kind::Blocking},
      {"cmd_list_terminals", Async, Kind::Blocking},
      {"cmd_coding_tools_capabilities", Sync, Kind::Sync},
      {"cmd_read_coding_tools_config", Async, Kind::Blocking},
      {"cmd_open_coding_tools_config_folder", Async, Kind::Blocking},
      {"cmd_apply_staged_bundle", Async, Kind::Blocking},
  };
  // Pins the length of the list so that a row added without its declared command, or the reverse,
  // fails here.
  ASSERT_EQ(listed.size(), 35u);
  std::map<std::string_view, Kind> declared;
  for (const auto& c : quibel::shell::commands()) {
    // `emplace` reports false for a name already in the map, so a name declared twice is flagged.
    EXPECT_TRUE(declared.emplace(c.name, c.kind).second) << c.name << " declared twice";
  }
  EXPECT_EQ(declared.size(), listed.size());

  host::testing::FakeApp app{host::AppPaths{"/nonexistent/config", "/nonexistent/data", "/nonexistent/cache",
                                            "/nonexistent/log", "/nonexistent/home"}};
  Dispatcher d;
  quibel::shell::define_commands(d);
  for (const auto& row : listed) {
    SCOPED_TRACE(row.name);
    auto it = declared.find(row.name);
    ASSERT_NE(it, declared.end()) << "not declared";
    EXPECT_EQ(it->second, row.kind);
    // Only Blocking may differ from its answer timing: Sync kinds answer during dispatch, Async
    // kinds afterwards, e.g. `cmd_focus_main_window` is Async and answers late.
    EXPECT_TRUE(row.kind == Kind::Blocking || (row.kind == Kind::Sync) == (row.answers == Sync));
    // Dispatched to the shell's own body, not left to the bridge's unknown-command error; names
    // near it are not commands.
    const std::string name(row.name);
    auto k = call(name);
    // Handled even with no arguments: an argument error still counts as handling, as the argument
    // test below shows.
    EXPECT_TRUE(d.dispatch(app, k));
    // Near misses such as `cmd_retry_boo` or `xcmd_retry_boot` must return false, so lookup is by
    // the exact name only.
    for (const std::string& near : {name + "_", name.substr(0, name.size() - 1), "x" + name}) {
      auto n = call(near);
      EXPECT_FALSE(d.dispatch(app, n)) << near;
    }
  }
}

// Each kind runs its body where it says: sync at once, async on the workers, blocking on the
// blocking pool; a call whose work names a kind runs there.
TEST(Dispatcher, EachKindRunsWhereItSays) {
  // One prepare step shared by all four commands, whose body answers "ran", so only the kind
  // decides where the body runs.
  auto ran = [](const Request&) -> quibel::ipc::Prepared {
    return quibel::ipc::answer_with([]() -> quibel::ipc::Answer { return json("ran"); });
  };
  host::testing::FakeApp app;
  Dispatcher d;
  d.add({{"cmd_sync", Kind::Sync, ran},
         {"cmd_async", Kind::Async, ran},
         {"cmd_blocking", Kind::Blocking, ran},
         {"cmd_sync_but_blocking_here", Kind::Sync, [&](const Request& q) -> quibel::ipc::Prepared {
            // Declared Sync, yet the prepared Work is tagged Blocking, so the body goes to the
            // blocking pool: the work's own kind overrides the declared one.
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
    // Runs every queue except the expected one; for `cmd_sync` the optional is empty and matches
    // no queue, so all three run and the answer is already present from dispatch.
    for (Queue other : {Queue::Main, Queue::Spawned, Queue::Blocking}) {
      if (other != c.queue) app.run_queued(other);
    }
    // A queued body must still be unanswered after the other queues ran, which shows it sits on
    // exactly its expected queue.
    EXPECT_EQ(answers(k).answers.size(), c.queue ? 0u : 1u);
    // Draining everything must then yield exactly one "ran" answer, with no second answer from any
    // queue.
    app.run_pending();
    EXPECT_EQ(answers(k).answers, (std::vector<std::pair<bool, json>>{{true, json("ran")}}));
  }
}

// Adding a second command under a name already added throws `logic_error`, even when the kind
// differs.
TEST(Dispatcher, ANameDeclaredTwiceIsRefused) {
  Dispatcher d;
  auto none = [](const Request&) -> quibel::ipc::Prepared { return quibel::err(std::string("unused")); };
  d.add({"cmd_ui_text", Kind::Sync, none});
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

// Three hand-made commands read their arguments in the prepare step and log to `ran` only when the
// body runs, so an empty `ran` proves that no body ran.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    d.add({"cmd_ui_text", Kind::Sync, [this](const Request& q) -> quibel::Result<quibel::ipc::Work, std::string> {
      auto scope = q.args.get<std::string>("scope");
      // A missing or null `scope` fails here; the text the page receives names the key and the
      // command, as the argument-error cases spell out.
      if (!scope) return quibel::err(scope.error());
      // The scope is captured by value, so the body uses only its own copy and not the request.
      return quibel::ipc::answer_with([this, s = *scope]() -> quibel::ipc::Answer {
        ran.push_back("ui_text " + s);
        return json{{"scope", s}};
      });
    }});
    d.add({"cmd_set_unread_badge", Kind::Sync, [this](const Request& q) -> quibel::Result<quibel::ipc::Work, std::string> {
      // Must be a signed 64-bit integer: the cases below refuse a string, a fraction and
      // 9223372036854775808.
      auto count = q.args.get<std::int64_t>("count");
      if (!count) return quibel::err(count.error());
      return quibel::ipc::answer_with([this, n = *count]() -> quibel::ipc::Answer {
        ran.push_back("badge " + std::to_string(n));
        return json();
      });
    }});
    d.add({"cmd_refresh_access_token", Kind::Async, [this](const Request& q) -> quibel::Result<quibel::ipc::Work, std::string> {
      // `optional` gives an empty value both for an absent key and for null, which the body logs
      // as "<absent>"; a value of another type still fails.
      auto slug = q.args.optional<std::string>("workspaceSlug");
      if (!slug) return quibel::err(slug.error());
      return quibel::ipc::answer_with([this, s = *slug]() -> quibel::ipc::Answer {
        ran.push_back("refresh " + s.value_or("<absent>"));
        // The body ends in `err(json)`, so the call is rejected with that JSON value even though
        // the arguments were fine.
        return quibel::err(json("no session"));
      });
    }});
  }
  host::testing::FakeApp app;
  Dispatcher d;
  std::vector<std::string> ran;
};

TEST_F(DispatcherTest, MatchesNamesExactly) {
  // Prefix, suffix, other case, a trailing space, the empty name and the name without `cmd_` all
  // come back unhandled.
  for (const char* name : {"cmd_ui_tex", "cmd_ui_textx", "CMD_UI_TEXT", "cmd_Ui_text", "cmd_ui_text ", "", "ui_text"}) {
    auto c = call(name, {{"scope", "splash"}});
    EXPECT_FALSE(d.dispatch(app, c)) << name;
  }
  auto c = call("cmd_ui_text", {{"scope", "splash"}});
  EXPECT_TRUE(d.dispatch(app, c));
  EXPECT_EQ(answers(c).answers, (std::vector<std::pair<bool, json>>{{true, json{{"scope", "splash"}}}}));
}

TEST_F(DispatcherTest, ANameNoModuleDeclaredIsNotHandled) {
  // The shell declares this name, but this dispatcher does not, so it is unhandled and gets no
  // answer, leaving the call to the bridge's own unknown-command error.
  auto c = call("cmd_shell_version");
  EXPECT_FALSE(d.dispatch(app, c));
  EXPECT_TRUE(answers(c).answers.empty());
}

TEST_F(DispatcherTest, RefusedCallersAreNotHandledEvenForValidNames) {
  // A known name from a page outside the shell is refused in the same way as an unknown name:
  // false, and its body never runs.
  auto c = call("cmd_ui_text", {{"scope", "splash"}}, "main", "https://evil.example/");
  EXPECT_FALSE(d.dispatch(app, c));
  EXPECT_TRUE(ran.empty());
}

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
    // Argument errors still count as handled: dispatch returns true and the rejection arrives, for
    // the Async command only after `run_pending`.
    ASSERT_TRUE(d.dispatch(app, k)) << c.command;
    app.run_pending();
    EXPECT_EQ(answers(k).answers, (std::vector<std::pair<bool, json>>{{false, json(c.text)}}));
  }
  // No case reached its body, so a bad argument stops the command before any of its work.
  EXPECT_TRUE(ran.empty());
}

TEST_F(DispatcherTest, SyncCommandsAnswerAtOnceAndAsyncOnesOnTheRuntime) {
  // -9223372036854775807 is within range, so the Sync command answers during dispatch and logs
  // that exact number.
  auto sync = call("cmd_set_unread_badge", {{"count", -9223372036854775807ll}});
  ASSERT_TRUE(d.dispatch(app, sync));
  EXPECT_EQ(answers(sync).answers.size(), 1u);

  // Absent, null and "acme": the first two both log "<absent>", and every one is answered only
  // after the task runs.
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

// What was thrown decides the text: for a `std::exception` it is `what()`, wherever it was thrown;
// for anything else it is "command cmd_x failed" when the body threw and "arguments of cmd_x
// failed" when the prepare step threw.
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
  // Each case gets a fresh app and dispatcher, because `cmd_x` can be added only once per
  // dispatcher.
  for (const auto& c : cases) {
    host::testing::FakeApp app;
    Dispatcher d;
    d.add({"cmd_x", c.kind, [&c](const Request&) -> quibel::ipc::Prepared {
             // When `while_preparing` is set, the throw happens before any Work exists; otherwise
             // it happens in the body on that kind's queue.
             if (c.while_preparing) c.thrower();
             return quibel::ipc::Work([&c](host::Responder&) { c.thrower(); });
           }});
    auto k = call("cmd_x");
    ASSERT_TRUE(d.dispatch(app, k));
    // Draining the queues lets the Async and Blocking failures arrive as well, so every case
    // expects exactly one rejection.
    app.run_pending();
    EXPECT_EQ(answers(k).answers, (std::vector<std::pair<bool, json>>{{false, json(c.text)}})) << c.text;
  }
}

TEST(Dispatcher, CallsArriveOnTheMainThreadOnly) {
  // Skipped where thread checks are compiled out, since then nothing dies.
  if (!host::thread_checks()) GTEST_SKIP() << "release builds check no thread rules";
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(
      {
        host::testing::FakeApp app;
        Dispatcher d;
        quibel::shell::define_commands(d);
        app.tasks().spawn([&] {
          auto c = call("cmd_ui_text", {{"scope", "splash"}});
          d.dispatch(app, c);
        });
        app.run_pending();
      },
      "dispatch runs on the main thread only");
}

TEST(CoreCommands, QuitExitsWithZeroAndRetryRestartsWithoutAnswering) {
  host::testing::FakeApp app;
  Dispatcher d;
  quibel::shell::define_commands(d);

  // The splash label on the embedded splash page is accepted; quit sets exit code 0 and still
  // resolves with null.
  auto quit = call("cmd_quit_app", json::object(), "splash", "shell://localhost/splash.html");
  ASSERT_TRUE(d.dispatch(app, quit));
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_EQ(answers(quit).answers, (std::vector<std::pair<bool, json>>{{true, json()}}));

  auto retry = call("cmd_retry_boot", json::object(), "splash", "shell://localhost/splash.html");
  // Observes the responder without owning it, so the final check shows whether some other holder
  // keeps it alive.
  std::weak_ptr<host::Responder> reply = retry.responder;
  ASSERT_TRUE(d.dispatch(app, retry));
  app.run_pending();
  EXPECT_TRUE(app.restarted());
  // Retry restarts the app once the queues run and gives the page no answer.
  EXPECT_TRUE(answers(retry).answers.empty());
  // Released, a reply settles the page's promise: it is kept until the process is gone.
  retry.responder.reset();
  EXPECT_FALSE(reply.expired());
}

}  // namespace

namespace {

// The full shell command set on an app with `/nonexistent` paths; `run` drains every queue and
// expects exactly one answer.
struct WiredCommands : ::testing::Test {
  WiredCommands() { quibel::shell::define_commands(d); }
  std::pair<bool, json> run(const std::string& command, json args) {
    auto c = call(command, std::move(args));
    EXPECT_TRUE(d.dispatch(app, c)) << command;
    app.run_pending();
    EXPECT_EQ(answers(c).answers.size(), 1u) << command;
    // An empty recorder yields a default (false, null) pair instead of an out-of-range read.
    return answers(c).answers.empty() ? std::pair<bool, json>{} : answers(c).answers[0];
  }
  host::testing::FakeApp app{host::AppPaths{"/nonexistent/config", "/nonexistent/data", "/nonexistent/cache",
                                            "/nonexistent/log", "/nonexistent/home"}};
  Dispatcher d;
};

TEST_F(WiredCommands, CodingToolCommandsGetTheirArgumentsStateAndRecords) {
  auto caps = run("cmd_coding_tools_capabilities", json::object());
  EXPECT_TRUE(caps.first);
  // Compared as dumped text, so key order and layout are part of what is checked.
  EXPECT_EQ(caps.second.dump(), R"({"protocolVersion":1,"os":"linux","features":["launch","list-terminals","custom-script"]})");

  // Without `toolId` the request cannot be read, and the error names `req`.
  auto unreadable = run("cmd_launch_coding_tool", {{"req", {{"program", "claude"}, {"cwd", "/tmp"}}}});
  EXPECT_FALSE(unreadable.first);
  EXPECT_THAT(unreadable.second.get<std::string>(), ::testing::HasSubstr("`req`"));

  // This `req` is readable, but no `CodingToolsState` has been managed, so the error names
  // `state`.
  auto no_state = run("cmd_launch_coding_tool",
                      {{"req", {{"toolId", "claude"}, {"program", "claude"}, {"cwd", "/tmp"}}}});
  EXPECT_FALSE(no_state.first);
  EXPECT_THAT(no_state.second.get<std::string>(), ::testing::HasSubstr("`state`"));

  app.manage(std::make_shared<quibel::coding_tools::CodingToolsState>());
  // Once state exists, the relative `cwd` is refused by the launcher, which answers with an object
  // carrying `code`.
  auto refused = run("cmd_launch_coding_tool",
                     {{"req", {{"toolId", "claude"}, {"program", "claude"}, {"cwd", "relative/folder"}}}});
  EXPECT_FALSE(refused.first);
  ASSERT_TRUE(refused.second.is_object());  // the launcher's error record, not a text
  EXPECT_TRUE(refused.second.contains("code"));
}

TEST_F(WiredCommands, UiTextNeedsItsScope) {
  auto missing = run("cmd_ui_text", json::object());
  EXPECT_FALSE(missing.first);
  EXPECT_THAT(missing.second.get<std::string>(), ::testing::HasSubstr("`scope`"));
  auto words = run("cmd_ui_text", {{"scope", "splash"}});
  EXPECT_TRUE(words.first);
  // The `text` map for the splash scope includes the `splash.retry.button` entry.
  EXPECT_TRUE(words.second["text"].contains("splash.retry.button"));
}

TEST_F(WiredCommands, RevealSavedFileNeedsItsPathAndRevealsNothingOutsideTheScope) {
  app.manage(std::static_pointer_cast<host::FileManager>(std::make_shared<quibel::testing::RefusingDesktop>()));
  auto missing = run("cmd_reveal_saved_file", json::object());
  EXPECT_FALSE(missing.first);
  EXPECT_THAT(missing.second.get<std::string>(), ::testing::HasSubstr("`path`"));
  // No scope has been registered, so even an existing file is outside it.
  for (const char* path : {"relative.txt", "/etc/hostname"}) {
    // Relative or absolute, each path gets the same `kOutsideScope` rejection.
    EXPECT_EQ(run("cmd_reveal_saved_file", {{"path", path}}),
              (std::pair<bool, json>{false, json(quibel::saved_files::kOutsideScope)}))
        << path;
  }
}

}  // namespace
