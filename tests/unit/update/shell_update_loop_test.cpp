// The update loop, the staged release and the install command, over the host double and an updater
// double; the loop sleeps on the double's clock, so four-hour waits take no time.
#include "update/shell_update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <sstream>

#include "host/log.hpp"
#include "host/testing/fake_app.hpp"
#include "main/commands.hpp"
#include "main/setup.hpp"
#include "unit/main/double_backends.hpp"
#include "unit/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using host::update::Release;
using quibel::err;
using quibel::Result;
using quibel::update::StagedUpdateState;
using ::testing::HasSubstr;
using ::testing::Not;

// Whether `log` has a record of `level` with the target quibel_desktop ending in `message`.
bool logged(const std::string& log, const std::string& level, const std::string& message) {
  // Scans line by line. A record matches when the level, spelled as the caller passes it (for
  // example "info " with its trailing space), sits just before the target and the line ends with
  // the message. A longer message with the same ending also matches.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" " + level + " quibel_desktop ") != std::string::npos && line.ends_with(" " + message)) return true;
  }
  return false;
}

// Every release built here pairs the given version with 0.0.21, which the expected logs and events
// name as the current version. The other fields are not asserted on in this file.
Release release(const std::string& version) { return Release{"0.0.21", version, "https://x/" + version, 8, "sig"}; }

// Answers checks from a script (the last answer repeats) and records what the shell asked of it.
class ScriptedUpdater : public host::update::Updater {
 public:
  // Each check returns the front answer and drops it only while another remains. So {A, B} answers
  // A first, then B on every later check. The default answers that nothing newer exists.
  std::deque<Result<std::optional<Release>, std::string>> offers{std::optional<Release>()};
  Result<std::string, std::string> download_answer = std::string();  // empty: "bytes-of-<version>"
  std::deque<Result<void, std::string>> installs{Result<void, std::string>()};
  // Runs inside each check before the answer is taken, so a test can read the clock at that
  // moment, stop the app or change the script.
  std::function<void()> on_check;
  // Runs before the install is recorded, which lets a test start a check while an install is under
  // way.
  std::function<void()> during_install;
  // Every call in order, for example "check", "download 0.0.22", "install 0.0.22 bytes-of-0.0.22".
  std::vector<std::string> calls;

  Result<std::optional<Release>, std::string> check() override {
    calls.push_back("check");
    if (on_check) on_check();
    auto answer = offers.front();
    if (offers.size() > 1) offers.pop_front();
    return answer;
  }
  Result<std::string, std::string> download(const Release& r) override {
    calls.push_back("download " + r.version);
    // An empty successful answer stands for bytes derived from the version. For example,
    // "bytes-of-0.0.22" is 15 bytes, which the "downloaded" log line reports. An error or a
    // non-empty text is returned as set.
    if (download_answer && download_answer->empty()) return "bytes-of-" + r.version;
    return download_answer;
  }
  Result<void, std::string> install(const Release& r, std::string_view bytes) override {
    if (during_install) during_install();
    calls.push_back("install " + r.version + " " + std::string(bytes));
    auto answer = installs.front();
    if (installs.size() > 1) installs.pop_front();
    // The error text "throw" makes the call raise instead of return, so the tests can exercise how
    // the command handles an exception from the install task.
    if (!answer && answer.error() == "throw") throw std::runtime_error("boom");
    return answer;
  }
};

struct ShellUpdate : ::testing::Test {
  // Registers the shared staged state and the scripted updater on the app. Checks and the install
  // command then reach the same objects the test inspects.
  ShellUpdate() {
    app.manage(state);
    app.set_updater(updater);
  }
  // Restores the info filter that tests raise to debug, so a later test does not inherit debug
  // logging.
  ~ShellUpdate() override { host::log::set_filter("info"); }

  // Runs one check and gives what it logged.
  std::string check_logging() {
    // Debug is needed for records such as "no shell update available" and "already staged" to
    // reach the captured stderr.
    host::log::set_filter("debug");
    ::testing::internal::CaptureStderr();
    quibel::update::check_for_shell_update(app);
    return ::testing::internal::GetCapturedStderr();
  }
  std::vector<std::string> emits() const {
    std::vector<std::string> out;
    // Only the app's recorded calls starting with "emit " count as events sent to the page.
    for (const auto& c : app.calls()) {
      if (c.starts_with("emit ")) out.push_back(c);
    }
    return out;
  }
  std::string staged_version() const {
    auto s = state->staged();
    return s ? s->version : "<none>";
  }

  host::testing::FakeApp app;
  std::shared_ptr<StagedUpdateState> state = std::make_shared<StagedUpdateState>();
  std::shared_ptr<ScriptedUpdater> updater = std::make_shared<ScriptedUpdater>();
};

TEST_F(ShellUpdate, LoopChecksFiveSecondsAfterItStartsThenFourHoursAfterEachCheck) {
  std::vector<std::chrono::seconds> at;
  // Times are offsets from the manual clock's start. The expected 14405s is 5 + 14400, and 28805s
  // is 14405 + 14400, which shows the four-hour wait is measured from each check rather than from
  // the start.
  const auto start = app.manual_clock().now();
  updater->on_check = [&] {
    at.push_back(std::chrono::duration_cast<std::chrono::seconds>(app.manual_clock().now() - start));
    if (at.size() == 3) app.exit(0);  // the loop stops with the application
  };
  quibel::update::spawn_shell_updater_loop(app);
  EXPECT_TRUE(at.empty());  // it returned at once; the loop runs as a task
  // Runs the loop task. Each wait advances the manual clock instead of sleeping, and the exit on
  // the third check ends the loop.
  app.run_pending();
  EXPECT_EQ(at, (std::vector<std::chrono::seconds>{5s, 14405s, 28805s}));
}

TEST_F(ShellUpdate, EachOutcomeOfOneCheckLogsItsLineAndOnlyADownloadEmits) {
  struct Case {
    const char* name;
    bool available;
    Result<std::optional<Release>, std::string> offer;
    Result<std::string, std::string> download;
    std::vector<std::pair<std::string, std::string>> records;  // level, message
    const char* staged;
  } cases[] = {
      {"unavailable", false, std::optional<Release>(), std::string(),
       {{"warning", "updater unavailable: no updater is configured"}}, "<none>"},
      {"check fails", true, err(std::string("feed answered HTTP 500")), std::string(),
       {{"warning", "shell update check failed: feed answered HTTP 500"}}, "<none>"},
      {"nothing newer", true, std::optional<Release>(), std::string(), {{"debug", "no shell update available"}},
       "<none>"},
      {"download fails", true, std::optional<Release>(release("0.0.22")), err(std::string("HTTP 404")),
       {{"info ", "shell update available: 0.0.21 \u2192 0.0.22, downloading"},
        {"warning", "shell update 0.0.22 download failed: HTTP 404"}},
       "<none>"},
      {"downloaded", true, std::optional<Release>(release("0.0.22")), std::string(),
       {{"info ", "shell update available: 0.0.21 \u2192 0.0.22, downloading"},
        {"info ", "shell update 0.0.22 downloaded (15 bytes), waiting for restart"}},
       "0.0.22"},
  };
  // Each case gets a fresh app and state, so emits and staged releases from one case cannot leak
  // into the next. The scripted updater is shared but rescripted per case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::testing::FakeApp fresh;
    auto s = std::make_shared<StagedUpdateState>();
    fresh.manage(s);
    updater->offers = {c.offer};
    updater->download_answer = c.download;
    // Leaving the updater unset is what produces the unavailable case.
    if (c.available) fresh.set_updater(updater);
    host::log::set_filter("debug");
    ::testing::internal::CaptureStderr();
    quibel::update::check_for_shell_update(fresh);
    const std::string log = ::testing::internal::GetCapturedStderr();
    for (const auto& [level, message] : c.records) EXPECT_TRUE(logged(log, level, message)) << message << "\n" << log;
    EXPECT_EQ(s->staged() ? s->staged()->version : "<none>", c.staged);
    std::vector<std::string> emitted;
    for (const auto& call : fresh.calls()) {
      if (call.starts_with("emit ")) emitted.push_back(call);
    }
    // Only the case that stages a release may emit, and it emits exactly one event naming both
    // versions.
    if (std::string(c.staged) == "<none>") {
      EXPECT_TRUE(emitted.empty());
    } else {
      EXPECT_EQ(emitted, (std::vector<std::string>{R"(emit shell:update-available {"current":"0.0.21","next":"0.0.22"})"}));
    }
  }
}

TEST_F(ShellUpdate, TheSameVersionIsDownloadedOnceAndAnnouncedOnce) {
  updater->offers = {std::optional<Release>(release("0.0.22"))};
  // The first check downloads. The second finds 0.0.22 already staged and skips both the download
  // and the event. The third repeats the second, as the single download in the call list shows.
  check_logging();
  const std::string later = check_logging();
  check_logging();
  EXPECT_TRUE(logged(later, "debug", "shell update 0.0.22 already staged")) << later;
  EXPECT_THAT(later, Not(HasSubstr("downloading")));
  EXPECT_EQ(updater->calls, (std::vector<std::string>{"check", "download 0.0.22", "check", "check"}));
  EXPECT_EQ(emits().size(), 1u);
  EXPECT_EQ(state->staged()->bytes, "bytes-of-0.0.22");
}

TEST_F(ShellUpdate, ANewerOfferReplacesTheStagedReleaseAndIsAnnouncedAgain) {
  // The first check stages 0.0.22. The second check, and any later one, offers 0.0.23.
  updater->offers = {std::optional<Release>(release("0.0.22")), std::optional<Release>(release("0.0.23"))};
  check_logging();
  check_logging();
  EXPECT_EQ(staged_version(), "0.0.23");
  EXPECT_EQ(state->staged()->bytes, "bytes-of-0.0.23");
  EXPECT_EQ(emits(), (std::vector<std::string>{R"(emit shell:update-available {"current":"0.0.21","next":"0.0.22"})",
                                               R"(emit shell:update-available {"current":"0.0.21","next":"0.0.23"})"}));
  // A failed download of a later offer keeps what was staged.
  updater->offers = {std::optional<Release>(release("0.0.24"))};
  // With a failing download, the newer offer is logged but never replaces the staged release.
  updater->download_answer = err(std::string("timeout"));
  check_logging();
  EXPECT_EQ(staged_version(), "0.0.23");
}

// The install command as the page calls it: through the dispatcher, answered from the blocking pool.
struct InstallCommand : ShellUpdate {
  // Registers the shell's commands so the dispatcher can route cmd_install_shell_update.
  InstallCommand() { quibel::shell::define_commands(dispatcher); }

  // Records how the command answered: a resolve is only counted, and a reject's JSON is read as a
  // string.
  struct Answers : host::Responder {
    std::vector<std::string> rejected;
    int resolved = 0;
    void resolve(host::Json) override { ++resolved; }
    void reject(host::Json e) override { rejected.push_back(e.get<std::string>()); }
  };
  std::shared_ptr<Answers> dispatch() {
    host::Call c;
    c.command = "cmd_install_shell_update";
    c.window_label = "main";
    c.url = "app://localhost/index.html";
    auto answers = std::make_shared<Answers>();
    c.responder = answers;
    // The dispatch must be accepted. The tests read the answers only after run_pending has run the
    // queued work.
    EXPECT_TRUE(dispatcher.dispatch(app, c));
    return answers;
  }
  void stage(const std::string& version) {
    updater->offers = {std::optional<Release>(release(version))};
    // A real check with a single scripted offer stages that version. The assert stops the test if
    // staging failed.
    quibel::update::check_for_shell_update(app);
    ASSERT_EQ(staged_version(), version);
  }

  quibel::ipc::Dispatcher dispatcher;
};

TEST_F(InstallCommand, WithNothingStagedItAnswersThatAndRestartsNothing) {
  auto a = dispatch();
  app.run_pending();
  EXPECT_EQ(a->rejected, (std::vector<std::string>{"no shell update is staged"}));
  EXPECT_FALSE(app.restarted());
}

TEST_F(InstallCommand, AFailedInstallKeepsTheReleaseStagedAndCanBeRetried) {
  stage("0.0.22");
  // The first install fails and the second succeeds, so the retry below is expected to relaunch.
  updater->installs = {err(std::string("disk full")), Result<void, std::string>()};
  auto first = dispatch();
  app.run_pending();
  EXPECT_EQ(first->rejected, (std::vector<std::string>{"install failed: disk full"}));
  EXPECT_FALSE(app.restarted());
  EXPECT_EQ(staged_version(), "0.0.22");

  // Capture starts only here, so the checked log holds the second attempt alone.
  host::log::set_filter("info");
  ::testing::internal::CaptureStderr();
  auto second = dispatch();
  app.run_pending();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(logged(log, "info ", "shell update 0.0.22 installed; relaunching")) << log;
  EXPECT_TRUE(second->rejected.empty());
  EXPECT_EQ(second->resolved, 0);  // never answered: the application restarts
  EXPECT_TRUE(app.restarted());
  // The retry installs the same staged bytes that the failed attempt used.
  EXPECT_EQ(updater->calls.back(), "install 0.0.22 bytes-of-0.0.22");
}

TEST_F(InstallCommand, ASecondInstallWhileOneRunsIsRefused) {
  stage("0.0.22");
  updater->installs = {err(std::string("disk full")), Result<void, std::string>()};
  auto first = dispatch();
  auto second = dispatch();
  app.run_pending();  // both commands run before the first installation does
  // The second dispatch is refused while the first is still in progress. The first then fails with
  // the scripted disk-full error.
  EXPECT_EQ(second->rejected, (std::vector<std::string>{"a shell update is already being installed"}));
  EXPECT_EQ(first->rejected, (std::vector<std::string>{"install failed: disk full"}));
  // Once the first one has ended, installing is possible again.
  auto third = dispatch();
  app.run_pending();
  EXPECT_TRUE(third->rejected.empty());
  EXPECT_TRUE(app.restarted());
}

TEST_F(InstallCommand, AnInstallTaskThatThrowsIsReportedAndCanBeRetried) {
  stage("0.0.22");
  // The "throw" answer makes install raise a runtime error with "boom", which the command reports
  // under its own prefix.
  updater->installs = {err(std::string("throw")), Result<void, std::string>()};
  auto first = dispatch();
  app.run_pending();
  EXPECT_EQ(first->rejected, (std::vector<std::string>{"install task failed: boom"}));
  dispatch();
  app.run_pending();
  EXPECT_TRUE(app.restarted());
}

TEST_F(InstallCommand, ACheckStagingANewerReleaseDuringAnInstallLeavesItsBytesAlone) {
  stage("0.0.22");
  // The check runs from inside install, staging 0.0.23 while 0.0.22 is being installed.
  updater->during_install = [this] {
    updater->offers = {std::optional<Release>(release("0.0.23"))};
    quibel::update::check_for_shell_update(app);
  };
  dispatch();
  app.run_pending();
  // The newer release stays staged, yet the running install still received the 0.0.22 bytes.
  EXPECT_EQ(staged_version(), "0.0.23");
  EXPECT_EQ(updater->calls.back(), "install 0.0.22 bytes-of-0.0.22");
}

TEST(SetupState, SetupRegistersAnEmptyStagedUpdateState) {
  quibel::testing::TempDir dir;
  const auto& p = dir.path();
  // Setup runs against real directories under a temporary folder, with the double backends.
  host::testing::FakeApp app(host::AppPaths{p / "config", p / "data", p / "cache", p / "log", p / "home"});
  ASSERT_TRUE(quibel::shell::setup(app, quibel::testing::double_backends()));
  auto state = app.state<StagedUpdateState>();
  ASSERT_NE(state, nullptr);
  // Setup registers the state but stages nothing, so staged() starts out null.
  EXPECT_EQ(state->staged(), nullptr);
}

}  // namespace
