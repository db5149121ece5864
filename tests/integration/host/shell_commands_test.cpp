// The shell's dispatcher answering a real page through the real bridge.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "auth/session.hpp"
#include "gtk_harness.hpp"
#include "host/testing/fake_app.hpp"
#include "host/thread_pool.hpp"
#include "main/background_loops.hpp"
#include "main/commands.hpp"
#include "ipc/dispatcher.hpp"
#include "unit/auth/session_keychain.hpp"

namespace {

using json = host::Json;

// Wraps a script in a minimal page and defines report, which forwards a named value to the host's
// "report" command so the test can wait for it by that name.
std::string page(const std::string& body_script) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>"
         "function report(name, value) { return window.__QUIBEL_IPC__.invoke('report', { name: name, value: value }); }" +
         body_script + "</script></body></html>";
}

// A failed creation becomes an exception, so a test stops at once instead of going on without a
// window.
std::shared_ptr<host::Window> open(const std::string& label, const std::string& url) {
  host::WindowOptions o;
  o.label = label;
  o.url = url;
  auto w = harness::app().create_window(o);
  if (!w) throw std::runtime_error(w.error());
  return std::move(*w);
}

TEST(ShellCommands, ACommandOfEitherKindThatThrowsAnswersThePageWithAnErrorText) {
  quibel::ipc::Dispatcher d;
  // The Sync command's work throws a plain int, which carries no message, so the page gets the
  // generic "command ... failed" text.
  d.add({"cmd_shell_version", quibel::ipc::Kind::Sync, [](const quibel::ipc::Request&) -> quibel::ipc::Prepared {
            return quibel::ipc::Work([](host::Responder&) { throw 42; });
          }});
  // The Blocking command throws a std::runtime_error, and its what() text reaches the page
  // unchanged as the rejection.
  d.add({"cmd_current_session", quibel::ipc::Kind::Blocking, [](const quibel::ipc::Request&) -> quibel::ipc::Prepared {
            return quibel::ipc::Work([](host::Responder&) { throw std::runtime_error("keyring gone"); });
          }});
  // Every page call is routed through d; the hook captures d by reference, so it is cleared at the
  // end, before d goes out of scope.
  harness::set_commands([&d](host::App& app, host::Call& call) { return d.dispatch(app, call); });
  harness::set_page("app", "/throws.html", page(R"JS(
    (async function () {
      var out = {};
      for (const name of ["cmd_shell_version", "cmd_current_session"]) {
        try { out[name] = { resolved: await window.__QUIBEL_IPC__.invoke(name) }; } catch (e) { out[name] = { rejected: e }; }
      }
      report("thrown", out);
    })();
  )JS"));
  auto w = open("throws", "app://localhost/throws.html");
  // Both commands reject and neither resolves, whichever kind ran the work.
  EXPECT_EQ(harness::wait_report("thrown"),
            (json{{"cmd_shell_version", {{"rejected", "command cmd_shell_version failed"}}},
                  {"cmd_current_session", {{"rejected", "keyring gone"}}}}));
  (void)w->close();
  harness::set_commands({});
}

TEST(ShellCommands, RetryBootNeverSettlesThePagesPromise) {
  quibel::ipc::Dispatcher d;
  quibel::shell::define_commands(d);
  // Stands in for the application the command restarts, so that this process goes on; made on the
  // main thread, where page calls arrive.
  std::unique_ptr<host::testing::FakeApp> restarted;
  harness::set_commands([&](host::App&, host::Call& call) {
    // Every call after the first reuses the same FakeApp, so restarted() below sees the restart
    // that cmd_retry_boot asked for.
    if (!restarted) restarted = std::make_unique<host::testing::FakeApp>();
    return d.dispatch(*restarted, call);
  });
  // Answers to later calls come back after anything the first call's reply would have settled.
  harness::set_page("app", "/retry.html", page(R"JS(
    (async function () {
      var ipc = window.__QUIBEL_IPC__, settled = "pending";
      ipc.invoke("cmd_retry_boot").then(function (v) { settled = "resolved: " + JSON.stringify(v); },
                                        function (e) { settled = "rejected: " + e; });
      for (var i = 0; i < 3; i++) await ipc.invoke("cmd_coding_tools_capabilities");
      report("settled", settled);
    })();
  )JS"));
  auto w = open("retry", "app://localhost/retry.html");
  // The page reports only after three later calls have completed; "pending" shows that
  // cmd_retry_boot's promise neither resolved nor rejected in that time.
  EXPECT_EQ(harness::wait_report("settled"), "pending");
  // restarted is read on the main thread, the same thread the command hook wrote it on.
  harness::run_on_main([&] { EXPECT_TRUE(restarted && restarted->restarted()); });
  (void)w->close();
  harness::set_commands({});
}

TEST(ShellCommands, ClearSessionClosesEveryWindowButTheMainAndTheSplashWindow) {
  quibel::testing::SessionKeychain keychain;
  // The keychain holds one token before the clear; finding it empty afterwards shows that
  // cmd_clear_session removed it.
  keychain.put("access_token", "a");
  harness::set_page("app", "/plain.html", page(""));
  std::vector<std::shared_ptr<host::Window>> windows;
  // Four windows are opened, and only main and splash are expected to survive.
  for (const char* label : {"main", "splash", "editor-1", "editor-2"}) windows.push_back(open(label, "app://localhost/plain.html"));
  // Services and Env are built by hand around the test keychain's store, so the clear acts on that
  // keychain.
  auto services = std::make_shared<quibel::auth::Services>(quibel::auth::Services{{}, keychain.store(), true, {}, {}});
  quibel::auth::Env env{&harness::app(), std::make_shared<quibel::auth::AuthState>(harness::app().tasks().clock()), services};

  // cmd_clear_session is called directly, not through a page, and must report success.
  ASSERT_TRUE(quibel::auth::cmd_clear_session(env));
  EXPECT_TRUE(keychain.items().empty());
  // Closing is handed to the main thread; once that has run, the windows are gone.
  harness::run_on_main([] {});
  auto labels = harness::app().window_labels();
  // Sorted so that the comparison does not depend on the order the labels come back in.
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"main", "splash"}));
  // Looking up a closed label gives null, not a stale window.
  EXPECT_EQ(harness::app().window("editor-1"), nullptr);
  EXPECT_EQ(harness::app().window("editor-2"), nullptr);
  // Every window opened here is closed; results are ignored because the editor windows are already
  // gone.
  for (auto& w : windows) (void)w->close();
}

TEST(ShellCommands, AnAsyncCommandAnswersWhileBothUpdateLoopsWaitOnARuntimeOfTwoWorkers) {
  quibel::ipc::Dispatcher d;
  quibel::shell::define_commands(d);
  // A two-processor machine's runtime: its clock waits for real, for hours, in both loops.
  std::unique_ptr<host::testing::FakeApp> app;
  host::Runtime runtime(2);  // goes first: its loops end and are joined before the double goes
  // The FakeApp is pointed at the two-worker runtime before its loops start, so both loops occupy
  // those workers while the command runs.
  harness::run_on_main([&] {
    app = std::make_unique<host::testing::FakeApp>();
    app->use_tasks(runtime);
    quibel::shell::start_background_loops(*app);
  });
  // Commands run against the FakeApp, not the harness app, so they share the runtime that the
  // loops keep busy.
  harness::set_commands([&](host::App&, host::Call& call) { return d.dispatch(*app, call); });
  harness::set_page("app", "/loops.html", page(R"JS(
    window.__QUIBEL_IPC__.invoke("cmd_focus_main_window").then(function (v) { report("focused", v); },
                                                                function (e) { report("focused", "failed: " + e); });
  )JS"));
  auto w = open("loops", "app://localhost/loops.html");
  // A null value means cmd_focus_main_window resolved; a "failed: ..." text or no report at all
  // would mean it was stuck behind the loops.
  EXPECT_EQ(harness::wait_report("focused"), nullptr);
  (void)w->close();
  harness::set_commands({});
}

}  // namespace

// The identifier carries the process id, so two runs at once get different identifiers.
int main(int argc, char** argv) {
  host::AppDefinition definition;
  definition.identifier = "ai.quibel.desktop.commandstest" + std::to_string(::getpid());
  return harness::run(argc, argv, std::move(definition));
}
