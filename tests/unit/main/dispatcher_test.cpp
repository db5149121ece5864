#include "main/dispatcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "host/testing/fake_app.hpp"
#include "host/thread_check.hpp"
#include "coding_tools/commands.hpp"
#include "main/commands.hpp"
#include "desktop/saved_files.hpp"
#include "unit/main/double_backends.hpp"

namespace {

using json = host::Json;
using quibel::ipc::Request;
using quibel::ipc::Dispatcher;
using quibel::ipc::kCommandTable;
using quibel::ipc::Kind;

struct Recorder : host::Responder {
  std::vector<std::pair<bool, json>> answers;
  void resolve(json v) override { answers.emplace_back(true, std::move(v)); }
  void reject(json e) override { answers.emplace_back(false, std::move(e)); }
};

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

Recorder& answers(const host::Call& c) { return static_cast<Recorder&>(*c.responder); }

// The names are the bridge's: unique, `cmd_` and snake case, each found by itself alone.
TEST(CommandTable, NamesAreUniqueSnakeCaseAndFoundExactly) {
  std::set<std::string_view> names;
  for (const auto& c : kCommandTable) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(names.insert(c.name).second) << "twice in the table";
    EXPECT_TRUE(c.name.starts_with("cmd_"));
    EXPECT_EQ(c.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos);
    EXPECT_FALSE(c.name.ends_with("_"));
    EXPECT_EQ(c.name.find("__"), std::string_view::npos);
    EXPECT_EQ(quibel::ipc::find_command(c.name), &c);
    const std::string name(c.name);
    for (const std::string& near : {name + "_", name.substr(0, name.size() - 1), "x" + name}) {
      EXPECT_EQ(quibel::ipc::find_command(near), nullptr) << near;
    }
  }
}

// Every name of the table reaches a body of the shell's own: none is left to the bridge's
// unknown-command error.
TEST(CommandTable, EveryNameIsDispatchedToTheShellsOwnBody) {
  host::testing::FakeApp app{host::AppPaths{"/nonexistent/config", "/nonexistent/data", "/nonexistent/cache",
                                            "/nonexistent/log", "/nonexistent/home"}};
  Dispatcher d;
  quibel::shell::define_commands(d);
  for (const auto& c : kCommandTable) {
    auto k = call(std::string(c.name));
    EXPECT_TRUE(d.dispatch(app, k)) << c.name;
  }
}

// Whatever a command's kind in the table, the dispatcher runs it so: a sync one answers before the
// dispatch returns, an async one only once the runtime has run it.
TEST(CommandTable, EachCommandRunsAsItsKindSays) {
  host::testing::FakeApp app;
  Dispatcher d;
  for (const auto& c : kCommandTable) {
    d.define(c.name, [](const Request&) -> quibel::Result<quibel::ipc::Work, std::string> {
      return quibel::ipc::answer_with([]() -> quibel::ipc::Answer { return json("ran"); });
    });
  }
  for (const auto& c : kCommandTable) {
    SCOPED_TRACE(c.name);
    auto k = call(std::string(c.name));
    ASSERT_TRUE(d.dispatch(app, k));
    EXPECT_EQ(answers(k).answers.size(), c.kind == Kind::Sync ? 1u : 0u);
    app.run_pending();
    EXPECT_EQ(answers(k).answers, (std::vector<std::pair<bool, json>>{{true, json("ran")}}));
  }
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
    d.define("cmd_ui_text", [this](const Request& q) -> quibel::Result<quibel::ipc::Work, std::string> {
      auto scope = q.args.get<std::string>("scope");
      if (!scope) return quibel::err(scope.error());
      return quibel::ipc::answer_with([this, s = *scope]() -> quibel::ipc::Answer {
        ran.push_back("ui_text " + s);
        return json{{"scope", s}};
      });
    });
    d.define("cmd_set_unread_badge", [this](const Request& q) -> quibel::Result<quibel::ipc::Work, std::string> {
      auto count = q.args.get<std::int64_t>("count");
      if (!count) return quibel::err(count.error());
      return quibel::ipc::answer_with([this, n = *count]() -> quibel::ipc::Answer {
        ran.push_back("badge " + std::to_string(n));
        return json();
      });
    });
    d.define("cmd_refresh_access_token", [this](const Request& q) -> quibel::Result<quibel::ipc::Work, std::string> {
      auto slug = q.args.optional<std::string>("workspaceSlug");
      if (!slug) return quibel::err(slug.error());
      return quibel::ipc::answer_with([this, s = *slug]() -> quibel::ipc::Answer {
        ran.push_back("refresh " + s.value_or("<absent>"));
        return quibel::err(json("no session"));
      });
    });
  }
  host::testing::FakeApp app;
  Dispatcher d;
  std::vector<std::string> ran;
};

TEST_F(DispatcherTest, MatchesNamesExactly) {
  for (const char* name : {"cmd_ui_tex", "cmd_ui_textx", "CMD_UI_TEXT", "cmd_Ui_text", "cmd_ui_text ", "", "ui_text"}) {
    auto c = call(name, {{"scope", "splash"}});
    EXPECT_FALSE(d.dispatch(app, c)) << name;
  }
  auto c = call("cmd_ui_text", {{"scope", "splash"}});
  EXPECT_TRUE(d.dispatch(app, c));
  EXPECT_EQ(answers(c).answers, (std::vector<std::pair<bool, json>>{{true, json{{"scope", "splash"}}}}));
}

TEST_F(DispatcherTest, ATableNameWithoutABodyIsNotHandled) {
  auto c = call("cmd_shell_version");
  EXPECT_FALSE(d.dispatch(app, c));
  EXPECT_TRUE(answers(c).answers.empty());
}

TEST_F(DispatcherTest, RefusedCallersAreNotHandledEvenForValidNames) {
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
    ASSERT_TRUE(d.dispatch(app, k)) << c.command;
    app.run_pending();
    EXPECT_EQ(answers(k).answers, (std::vector<std::pair<bool, json>>{{false, json(c.text)}}));
  }
  EXPECT_TRUE(ran.empty());
}

TEST_F(DispatcherTest, SyncCommandsAnswerAtOnceAndAsyncOnesOnTheRuntime) {
  auto sync = call("cmd_set_unread_badge", {{"count", -9223372036854775807ll}});
  ASSERT_TRUE(d.dispatch(app, sync));
  EXPECT_EQ(answers(sync).answers.size(), 1u);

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

TEST(Dispatcher, ACommandThatThrowsAnswersWithAnErrorTextWhateverItThrows) {
  // Sync and async commands of the table whose bodies throw, while reading arguments or running.
  struct Case {
    const char* command;  // cmd_shell_version is sync, cmd_current_session async
    bool while_preparing;
    std::function<void()> thrower;
    const char* text;
  } cases[] = {
      {"cmd_shell_version", false, [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {"cmd_shell_version", false, [] { throw 42; }, "command cmd_shell_version failed"},
      {"cmd_shell_version", true, [] { throw std::string("text"); }, "arguments of cmd_shell_version failed"},
      {"cmd_current_session", false, [] { throw std::out_of_range("no such key"); }, "no such key"},
      {"cmd_current_session", false, [] { throw 42; }, "command cmd_current_session failed"},
      {"cmd_current_session", true, [] { throw std::logic_error("bad"); }, "bad"},
  };
  for (const auto& c : cases) {
    host::testing::FakeApp app;
    Dispatcher d;
    d.define(c.command, [&c](const Request&) -> quibel::Result<quibel::ipc::Work, std::string> {
      if (c.while_preparing) c.thrower();
      return quibel::ipc::Work([&c](host::Responder&) { c.thrower(); });
    });
    auto k = call(c.command);
    ASSERT_TRUE(d.dispatch(app, k)) << c.command;
    app.run_pending();
    EXPECT_EQ(answers(k).answers, (std::vector<std::pair<bool, json>>{{false, json(c.text)}})) << c.text;
  }
}

TEST(Dispatcher, CallsArriveOnTheMainThreadOnly) {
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

  auto quit = call("cmd_quit_app", json::object(), "splash", "shell://localhost/splash.html");
  ASSERT_TRUE(d.dispatch(app, quit));
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_EQ(answers(quit).answers, (std::vector<std::pair<bool, json>>{{true, json()}}));

  auto retry = call("cmd_retry_boot", json::object(), "splash", "shell://localhost/splash.html");
  std::weak_ptr<host::Responder> reply = retry.responder;
  ASSERT_TRUE(d.dispatch(app, retry));
  app.run_pending();
  EXPECT_TRUE(app.restarted());
  EXPECT_TRUE(answers(retry).answers.empty());
  // Released, a reply settles the page's promise: it is kept until the process is gone.
  retry.responder.reset();
  EXPECT_FALSE(reply.expired());
}

}  // namespace

namespace {

struct WiredCommands : ::testing::Test {
  WiredCommands() { quibel::shell::define_commands(d); }
  std::pair<bool, json> run(const std::string& command, json args) {
    auto c = call(command, std::move(args));
    EXPECT_TRUE(d.dispatch(app, c)) << command;
    app.run_pending();
    EXPECT_EQ(answers(c).answers.size(), 1u) << command;
    return answers(c).answers.empty() ? std::pair<bool, json>{} : answers(c).answers[0];
  }
  host::testing::FakeApp app{host::AppPaths{"/nonexistent/config", "/nonexistent/data", "/nonexistent/cache",
                                            "/nonexistent/log", "/nonexistent/home"}};
  Dispatcher d;
};

TEST_F(WiredCommands, CodingToolCommandsGetTheirArgumentsStateAndRecords) {
  auto caps = run("cmd_coding_tools_capabilities", json::object());
  EXPECT_TRUE(caps.first);
  EXPECT_EQ(caps.second.dump(), R"({"protocolVersion":1,"os":"linux","features":["launch","list-terminals","custom-script"]})");

  auto unreadable = run("cmd_launch_coding_tool", {{"req", {{"program", "claude"}, {"cwd", "/tmp"}}}});
  EXPECT_FALSE(unreadable.first);
  EXPECT_THAT(unreadable.second.get<std::string>(), ::testing::HasSubstr("`req`"));

  auto no_state = run("cmd_launch_coding_tool",
                      {{"req", {{"toolId", "claude"}, {"program", "claude"}, {"cwd", "/tmp"}}}});
  EXPECT_FALSE(no_state.first);
  EXPECT_THAT(no_state.second.get<std::string>(), ::testing::HasSubstr("`state`"));

  app.manage(std::make_shared<quibel::coding_tools::CodingToolsState>());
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
  EXPECT_TRUE(words.second["text"].contains("splash.retry.button"));
}

TEST_F(WiredCommands, RevealSavedFileNeedsItsPathAndRevealsNothingOutsideTheScope) {
  app.manage(std::static_pointer_cast<host::FileManager>(std::make_shared<quibel::testing::RefusingDesktop>()));
  auto missing = run("cmd_reveal_saved_file", json::object());
  EXPECT_FALSE(missing.first);
  EXPECT_THAT(missing.second.get<std::string>(), ::testing::HasSubstr("`path`"));
  // No scope has been registered, so even an existing file is outside it.
  for (const char* path : {"relative.txt", "/etc/hostname"}) {
    EXPECT_EQ(run("cmd_reveal_saved_file", {{"path", path}}),
              (std::pair<bool, json>{false, json(quibel::saved_files::kOutsideScope)}))
        << path;
  }
}

}  // namespace
