#include "main/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "host/testing/fake_app.hpp"
#include "host/core/thread_check.hpp"
#include "coding_tools/commands.hpp"
#include "ipc/dispatcher.hpp"
#include "saved_files/saved_files.hpp"
#include "host/file_manager.hpp"
#include "unit/ipc/calls.hpp"
#include "unit/main/double_backends.hpp"

namespace {

using json = host::Json;
using quibel::ipc::Dispatcher;
using quibel::ipc::Kind;
using quibel::ipc::testing::answers;
using quibel::ipc::testing::call;

// The shell's commands and their kinds, as the bridge documents them. "answers" is when the page may
// get its answer: sync before the dispatch returns, async later. A body that blocks (keychain,
// notification service, the disk, a program) runs on the blocking pool, whichever of the two it is.
TEST(CommandTable, TheShellDeclaresTheListedCommandsWithTheirKinds) {
  // Each row pairs the answer timing the page sees with the Kind the table declares, so the two
  // can be checked against each other below.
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
  // The count pins the list itself: a row added or dropped without changing this number fails here
  // first.
  ASSERT_EQ(listed.size(), 35u);
  // `declared` maps each declared name to its kind; `emplace` returns false for a name already
  // present, which is how a second declaration of the same name is caught.
  std::map<std::string_view, Kind> declared;
  for (const auto& c : quibel::shell::commands()) {
    EXPECT_TRUE(declared.emplace(c.name, c.kind).second) << c.name << " declared twice";
  }
  // With no duplicates, equal sizes and every listed name found in the loop below, the declared
  // set and the list are the same set of names.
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
    // A Sync kind must answer before dispatch returns and an Async kind later; a Blocking kind may
    // do either, e.g. `cmd_desktop_bootstrap_globals` is Blocking yet Sync, `cmd_clear_session`
    // Blocking and Async.
    EXPECT_TRUE(row.kind == Kind::Blocking || (row.kind == Kind::Sync) == (row.answers == Sync));
    // Dispatched to the shell's own body, not left to the bridge's unknown-command error; names
    // near it are not commands.
    const std::string name(row.name);
    auto k = call(name);
    // The call carries no arguments, so many commands reject it, but `dispatch` still returns true
    // because the name was handled.
    EXPECT_TRUE(d.dispatch(app, k));
    // Three near misses per name: a trailing underscore, the last letter dropped (e.g.
    // `cmd_quit_ap`) and a leading `x`; each must come back unhandled.
    for (const std::string& near : {name + "_", name.substr(0, name.size() - 1), "x" + name}) {
      auto n = call(near);
      EXPECT_FALSE(d.dispatch(app, n)) << near;
    }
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

  // The splash label with the embedded splash page is an accepted caller, so quit is handled and
  // sets exit code 0 while still resolving with null.
  auto quit = call("cmd_quit_app", json::object(), "splash", "shell://localhost/splash.html");
  ASSERT_TRUE(d.dispatch(app, quit));
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_EQ(answers(quit).answers, (std::vector<std::pair<bool, json>>{{true, json()}}));

  auto retry = call("cmd_retry_boot", json::object(), "splash", "shell://localhost/splash.html");
  // A weak pointer observes the responder without owning it, so the check after the reset shows
  // whether anything else still holds it.
  std::weak_ptr<host::Responder> reply = retry.responder;
  ASSERT_TRUE(d.dispatch(app, retry));
  app.run_pending();
  EXPECT_TRUE(app.restarted());
  // Retry restarts the app after the queues run and resolves nothing, leaving the page's promise
  // open.
  EXPECT_TRUE(answers(retry).answers.empty());
  // Released, a reply settles the page's promise: it is kept until the process is gone.
  retry.responder.reset();
  EXPECT_FALSE(reply.expired());
}

}  // namespace

namespace {

// Full shell command set on an app whose paths all lie under `/nonexistent`; `run` dispatches,
// drains every queue and expects exactly one answer.
struct WiredCommands : ::testing::Test {
  WiredCommands() { quibel::shell::define_commands(d); }
  std::pair<bool, json> run(const std::string& command, json args) {
    auto c = call(command, std::move(args));
    EXPECT_TRUE(d.dispatch(app, c)) << command;
    app.run_pending();
    EXPECT_EQ(answers(c).answers.size(), 1u) << command;
    // When no answer arrived, a default pair (false, null) is returned so the caller never reads
    // past the end.
    return answers(c).answers.empty() ? std::pair<bool, json>{} : answers(c).answers[0];
  }
  host::testing::FakeApp app{host::AppPaths{"/nonexistent/config", "/nonexistent/data", "/nonexistent/cache",
                                            "/nonexistent/log", "/nonexistent/home"}};
  Dispatcher d;
};

TEST_F(WiredCommands, CodingToolCommandsGetTheirArgumentsStateAndRecords) {
  auto caps = run("cmd_coding_tools_capabilities", json::object());
  EXPECT_TRUE(caps.first);
  // Compared as dumped text, so the key order and the exact spacing of the capabilities object are
  // part of the check.
  EXPECT_EQ(caps.second.dump(), R"({"protocolVersion":1,"os":"linux","features":["launch","list-terminals","custom-script"]})");

  // This `req` lacks `toolId`, so it fails to parse and the error names the `req` key.
  auto unreadable = run("cmd_launch_coding_tool", {{"req", {{"program", "claude"}, {"cwd", "/tmp"}}}});
  EXPECT_FALSE(unreadable.first);
  EXPECT_THAT(unreadable.second.get<std::string>(), ::testing::HasSubstr("`req`"));

  // The request parses but no `CodingToolsState` is managed yet, so the error names `state`.
  auto no_state = run("cmd_launch_coding_tool",
                      {{"req", {{"toolId", "claude"}, {"program", "claude"}, {"cwd", "/tmp"}}}});
  EXPECT_FALSE(no_state.first);
  EXPECT_THAT(no_state.second.get<std::string>(), ::testing::HasSubstr("`state`"));

  app.manage(std::make_shared<quibel::coding_tools::CodingToolsState>());
  // With state present, a relative `cwd` reaches the launcher and is refused with its own error
  // object holding a `code`.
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
  // The splash scope's text table includes the `splash.retry.button` entry.
  EXPECT_TRUE(words.second["text"].contains("splash.retry.button"));
}

TEST_F(WiredCommands, RevealSavedFileNeedsItsPathAndRevealsNothingOutsideTheScope) {
  app.manage(std::static_pointer_cast<host::FileManager>(std::make_shared<quibel::testing::RefusingDesktop>()));
  auto missing = run("cmd_reveal_saved_file", json::object());
  EXPECT_FALSE(missing.first);
  EXPECT_THAT(missing.second.get<std::string>(), ::testing::HasSubstr("`path`"));
  // No scope has been registered, so even an existing file is outside it.
  for (const char* path : {"relative.txt", "/etc/hostname"}) {
    // Both a relative path and an absolute one answer the same `kOutsideScope` rejection.
    EXPECT_EQ(run("cmd_reveal_saved_file", {{"path", path}}),
              (std::pair<bool, json>{false, json(quibel::saved_files::kOutsideScope)}))
        << path;
  }
}

}  // namespace
