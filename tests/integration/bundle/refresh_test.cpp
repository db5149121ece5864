// The bundle refresh loop and the apply command over the host double, against the dev service's
// bundle host on a loopback port, on clocks that move only when the loop sleeps.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "bundle/protocol.hpp"
#include "bundle_host.hpp"
#include "deadline.hpp"
#include "host/testing/fake_app.hpp"
#include "host/thread_pool.hpp"
#include "main/bundle_update.hpp"
#include "main/commands.hpp"
#include "ipc/dispatcher.hpp"
#include "unit/boot/boot_support.hpp"
#include "unit/bundle/loopback_host.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boot_test::Files;
using host::testing::FakeApp;
using quibel::devserver::Fault;
using quibel::shell::cmd_apply_staged_bundle;
using quibel::shell::run_bundle_update_loop;
using Calls = std::vector<std::string>;

// Installed as "1.0.0". The served files below differ from these only in app.js and style.css;
// index.html has the same bytes, so a new version can take it over from the current one instead of
// downloading it.
const Files kCurrentFiles = {{"app.js", "one();"}, {"index.html", "<p>1.0.0</p>"}, {"style.css", "p{color:red}"}};
const Files kRemoteFiles = {{"app.js", "two();"}, {"index.html", "<p>1.0.0</p>"}, {"style.css", "p{color:blue}"}};
// Prefix of the call the double records when the loop emits the event; tests append the version as
// a quoted JSON string, e.g. `emit bundle:update-available "2.0.0"`.
const std::string kAnnounce = "emit bundle:update-available ";

// Moves only when the loop sleeps. Each sleep is recorded in the double's call list, between the
// events of the checks; the sleep after the last `allowed` one is refused, which ends the loop.
class StepClock final : public host::Clock {
 public:
  // `allowed` is the number of sleeps granted. With 1, the loop's first sleep (1800 s) passes, one
  // check runs, and the next sleep (3600 s) is refused. The double then holds "sleep 1800s", any
  // announcement, and "sleep 3600s".
  StepClock(FakeApp& app, int allowed) : app_(app), allowed_(allowed) {}
  // Time starts at the clock's epoch and advances only by granted sleeps, so after one granted
  // 1800 s sleep `now()` is epoch + 1800 s.
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::time_point(slept()); }
  std::chrono::system_clock::time_point wall_now() const override {
    // The wall clock carries the same offset from the system clock's epoch.
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(slept()));
  }
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) override {
    // Recorded before the refusal check, so a refused sleep is still listed; that is why every
    // expected call list ends with a sleep.
    app_.record("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s");
    std::lock_guard lock(mutex_);
    // Post-decrement: with `allowed_` at 1 the test sees 1, grants, and leaves 0; the next call
    // sees 0 and refuses. A requested stop refuses without touching `allowed_` or the time, and a
    // refused sleep ends the loop.
    if (stop.stop_requested() || allowed_-- <= 0) return false;
    slept_ += d;
    return true;
  }

 private:
  // The mutex pairs this read with `sleep_for`'s update, since the loop and the test may use the
  // clock from different threads.
  std::chrono::nanoseconds slept() const {
    std::lock_guard lock(mutex_);
    return slept_;
  }
  FakeApp& app_;
  // Mutable so the const `now()` and `wall_now()` can lock it.
  mutable std::mutex mutex_;
  int allowed_;
  std::chrono::nanoseconds slept_{0};
};

// Only the direct entries of `dir`, not recursive; `fs::directory_iterator` throws if `dir` does
// not exist, so callers name folders the cache keeps.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Search resumes one past each match, so overlapping matches count: "aa" in "aaa" gives 2.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A cache in the double's data folder with "0.9.0" and "1.0.0" (current unless asked otherwise),
// and the host, whose manifest URL the shell reads from QUIBEL_BUNDLE_URL at every check.
class BundleUpdate : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the host is already listening when its URL is set;
  // overwrite 1 replaces a value from an earlier test, and the destructor removes it so no later
  // test reaches a stopped host.
  BundleUpdate() { ::setenv("QUIBEL_BUNDLE_URL", server_.manifest_url().c_str(), 1); }
  ~BundleUpdate() override { ::unsetenv("QUIBEL_BUNDLE_URL"); }

  // Removes the whole cache folder so every row and test starts from the same two versions. 1.0.0
  // carries a 2025 release time, and the row serving 1.5.0 released in 2024 expects no
  // announcement.
  quibel::bundle::BundleCache reset_cache(bool with_current = true) {
    fs::remove_all(root_);
    auto cache = quibel::bundle::BundleCache::open(root_);
    if (!cache) throw std::runtime_error(cache.error().message);
    boot_test::install_version(*cache, "0.9.0", {{"index.html", "<p>0.9.0</p>"}});
    boot_test::install_version(*cache, "1.0.0", kCurrentFiles, "2025-06-01T12:00:00Z");
    // Without a current version no pointer is written, and `pointer()` then gives nullopt.
    if (with_current && !cache->set_current("1.0.0")) throw std::runtime_error("cannot make 1.0.0 current");
    return *cache;
  }

  // The host serves `files` as `version`, released at `released_at` when one is given.
  void serve(const std::string& version, const Files& files, const std::string& released_at = "") {
    // Clears the previous serve, so no file of an earlier row is still offered.
    fs::remove_all(served_);
    for (const auto& [path, bytes] : files) bundle_test::spit(served_ / path, bytes);
    // With a release time, the manifest generated from the served files is given that time and
    // written back as bundle.json among the served files.
    if (!released_at.empty()) {
      auto m = *quibel::bundle::Manifest::from_slice(*quibel::devserver::generate_manifest(served_, version));
      m.released_at = released_at;
      bundle_test::spit(served_ / "bundle.json", *m.to_json());
    }
    // Faults from a previous row are dropped here; callers set their own after `serve` returns.
    server_.host().clear_faults();
    if (auto r = server_.host().reload(version); !r) throw std::runtime_error(r.error());
  }

  // Runs the loop for `checks` checks; gives what the double recorded and what was logged.
  std::pair<Calls, std::string> run_checks(int checks) {
    // Cleared so the returned calls are only this run's.
    app_.clear_calls();
    // The loop runs on this thread and returns when the clock refuses the sleep after `checks`
    // granted ones, so everything it does has happened on return. The default stop token can never
    // be stopped.
    StepClock clock(app_, checks);
    testing::internal::CaptureStderr();
    run_bundle_update_loop(app_, clock, std::stop_token());
    std::string log = testing::internal::GetCapturedStderr();
    return {app_.calls(), std::move(log)};
  }

  // Reopens the cache each time so it reads the pointer as it is on disk; nullopt covers a cache
  // that cannot be opened, a pointer that cannot be read and no pointer at all.
  std::optional<std::string> pointer() const {
    auto cache = quibel::bundle::BundleCache::open(root_);
    if (!cache) return std::nullopt;
    auto version = cache->read_pointer();
    return version ? *version : std::nullopt;
  }

  bundle_test::TempDir tmp_;
  fs::path served_ = tmp_.path() / "served";
  fs::path root_ = tmp_.path() / "data" / "bundles";
  // Depends on declaration order: this runs after `served_` is set and before `server_` is built,
  // so the folder exists when the host starts.
  bool made_served_ = fs::create_directories(served_);  // the host reads its folder when it starts
  bundle_test::LoopbackHost server_{served_};
  // The double's data folder is the parent of `root_`, so the shell's cache is the one
  // `reset_cache` builds.
  FakeApp app_{host::AppPaths{tmp_.path() / "config", tmp_.path() / "data", tmp_.path() / "cache",
                              tmp_.path() / "log", tmp_.path()}};
};

TEST_F(BundleUpdate, EachCheckStagesWithoutSwitchingAndAnnouncesOnlyAVersionThatIsNotCurrent) {
  struct Row {
    const char* name;
    bool with_current;
    std::string version;
    Files files;
    std::string released_at;
    std::optional<std::string> fault_on;  // a file of the manifest, or "bundle.json"; "*" for every file
    int fault_status;                     // 0: altered bytes
    std::optional<std::string> announced;
    std::set<std::string> versions;
    std::string log;  // a record of the check, when it writes one
  };
  const std::set<std::string> before{"0.9.0", "1.0.0"}, staged{"0.9.0", "1.0.0", "2.0.0"};
  const fs::path staging = root_ / "staging" / "2.0.0";
  // A "*" fault makes every file fail, so a row using it passes only if the check downloads no
  // file: serving the current version gives nothing to do and no log, and serving a version
  // already under versions is announced as it stands.
  const std::vector<Row> rows = {
      {"a newer version", true, "2.0.0", kRemoteFiles, "", {}, 0, "2.0.0", staged, "staged web bundle 2.0.0"},
      {"the current version", true, "1.0.0", kCurrentFiles, "", "*", 404, {}, before, ""},
      {"an older release", true, "1.5.0", kRemoteFiles, "2024-01-01T00:00:00Z", {}, 0, {}, before, ""},
      // Files the host refuses: announced without any download.
      {"a version already in versions", true, "0.9.0", kRemoteFiles, "", "*", 404, "0.9.0", before,
       "staged web bundle 0.9.0"},
      {"no current version", false, "2.0.0", kRemoteFiles, "", {}, 0, "2.0.0", staged, "staged web bundle 2.0.0"},
      {"no current version, a version in versions", false, "1.0.0", kCurrentFiles, "", "*", 404, "1.0.0", before,
       "staged web bundle 1.0.0"},
      {"a file the host refuses", true, "2.0.0", kRemoteFiles, "", "app.js", 404, {}, before,
       "bundle update check failed: download failed: http: HTTP status 404 for url (http://127.0.0.1:"},
      {"a file that arrives altered", true, "2.0.0", kRemoteFiles, "", "style.css", 0, {}, before,
       "bundle update check failed: download failed: integrity mismatch for " + (staging / "style.css").string()},
      {"a manifest the host refuses", true, "2.0.0", kRemoteFiles, "", "bundle.json", 503, {}, before,
       "bundle update check failed: download failed: http: HTTP status 503 for url (" + server_.manifest_url() + ")"},
  };
  // Each row resets the cache and the host, so rows do not depend on each other's order.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto cache = reset_cache(row.with_current);
    serve(row.version, row.files, row.released_at);
    // Status 0 selects altered bytes; any other status makes the host answer with that HTTP code.
    const Fault fault = row.fault_status == 0 ? Fault{Fault::Kind::WrongBytes, 0, {}}
                                              : Fault{Fault::Kind::Status, row.fault_status, {}};
    // "*" faults only the bundle's files, not bundle.json, so the manifest still answers.
    if (row.fault_on == "*") {
      for (const auto& [path, bytes] : row.files) server_.host().set_fault(path, fault);
    } else if (row.fault_on) {
      server_.host().set_fault(*row.fault_on, fault);
    }

    // One check: a granted 1800 s sleep, the check, then the refused 3600 s sleep.
    const auto [calls, log] = run_checks(1);

    Calls want = {"sleep 1800s"};
    if (row.announced) want.push_back(kAnnounce + "\"" + *row.announced + "\"");
    want.push_back("sleep 3600s");
    EXPECT_EQ(calls, want);
    // A quiet check writes nothing mentioning "bundle" at all.
    if (row.log.empty()) {
      EXPECT_FALSE(boot_test::logged(log, "quibel_desktop", "bundle")) << log;
    } else {
      EXPECT_TRUE(boot_test::logged(log, "quibel_desktop", row.log)) << log;
    }
    EXPECT_EQ(names_in(root_ / "versions"), row.versions);
    // Staging is empty after every row, failed downloads and integrity mismatches included.
    EXPECT_TRUE(names_in(root_ / "staging").empty());
    // A check stages at most; the pointer is never moved by it.
    EXPECT_EQ(pointer(), row.with_current ? std::optional<std::string>("1.0.0") : std::nullopt);
  }
}

// index.html answers 404, so the check succeeds only if it reuses 1.0.0's index.html; equal inode
// numbers show the new folder holds a hard link to the same file rather than a copy.
TEST_F(BundleUpdate, ANewVersionTakesOverTheCurrentVersionsUnchangedFiles) {
  const auto cache = reset_cache();
  serve("2.0.0", kRemoteFiles);
  server_.host().set_fault("index.html", Fault{Fault::Kind::Status, 404, {}});
  // `first[1]` is the call after the first sleep, which must be the announcement.
  ASSERT_EQ(run_checks(1).first[1], kAnnounce + "\"2.0.0\"");
  struct stat linked {}, old {};
  ASSERT_EQ(::stat((cache.version_dir("2.0.0") / "index.html").c_str(), &linked), 0);
  ASSERT_EQ(::stat((cache.version_dir("1.0.0") / "index.html").c_str(), &old), 0);
  EXPECT_EQ(linked.st_ino, old.st_ino);
  EXPECT_EQ(bundle_test::slurp(cache.version_dir("2.0.0") / "app.js"), "two();");
}

TEST_F(BundleUpdate, AnUnappliedVersionIsAnnouncedAtEveryCheckAndAnAppliedOneNoMore) {
  reset_cache();
  serve("2.0.0", kRemoteFiles);
  const std::string announce = kAnnounce + "\"2.0.0\"";
  // 2.0.0 stays staged but not current, so each of the three checks announces it again.
  EXPECT_EQ(run_checks(3).first,
            (Calls{"sleep 1800s", announce, "sleep 3600s", announce, "sleep 3600s", announce, "sleep 3600s"}));
  ASSERT_TRUE(cmd_apply_staged_bundle(app_, "2.0.0"));
  // Once 2.0.0 is current no check announces; two granted sleeps plus the refused one give three.
  EXPECT_EQ(run_checks(2).first, (Calls{"sleep 1800s", "sleep 3600s", "sleep 3600s"}));
  EXPECT_EQ(pointer(), "2.0.0");
}

// A folder under the fetched version's name that is no complete version (a build or deletion cut
// short) is built anew, so the version announced is one the apply command takes.
TEST_F(BundleUpdate, AnIncompleteVersionFolderIsBuiltBeforeItIsAnnounced) {
  const auto cache = reset_cache();
  // A folder holding only index.html and no manifest: what an interrupted build or deletion
  // leaves.
  bundle_test::spit(cache.version_dir("2.0.0") / "index.html", "<p>half</p>");
  serve("2.0.0", kRemoteFiles);
  EXPECT_EQ(run_checks(1).first, (Calls{"sleep 1800s", kAnnounce + "\"2.0.0\"", "sleep 3600s"}));
  // The folder is now complete and has the served app.js, not the leftover contents.
  EXPECT_TRUE(cache.is_staged("2.0.0"));
  EXPECT_EQ(bundle_test::slurp(cache.version_dir("2.0.0") / "app.js"), "two();");
  ASSERT_TRUE(cmd_apply_staged_bundle(app_, "2.0.0"));
  EXPECT_EQ(pointer(), "2.0.0");
}

TEST_F(BundleUpdate, WhileTheCacheCannotBeOpenedEveryAttemptWarnsOnce) {
  // A plain file where the data folder belongs makes opening the cache fail with ENOTDIR.
  bundle_test::spit(tmp_.path() / "data", "a file where the data folder belongs");
  const auto [calls, log] = run_checks(2);
  EXPECT_EQ(calls, (Calls{"sleep 1800s", "sleep 3600s", "sleep 3600s"}));
  // Exactly two: one warning per check, not one per retry or per sleep.
  EXPECT_EQ(count(log, "bundle update check: cache unavailable: "), 2u) << log;
  EXPECT_TRUE(boot_test::logged(log, "quibel_desktop", "bundle update check: cache unavailable: Not a directory")) << log;
}

TEST_F(BundleUpdate, TheSpawnedLoopSleepsOnTheRuntimesClockAndEndsWhenTheApplicationExits) {
  reset_cache();
  serve("2.0.0", kRemoteFiles);
  // The loop is only queued on the double's runtime here; it starts when `run_pending` runs on the
  // other thread.
  quibel::shell::spawn_bundle_update_loop(app_);
  EXPECT_TRUE(app_.calls().empty());  // queued on the runtime, nothing done yet
  auto announcements = [this] {
    std::size_t n = 0;
    for (const auto& c : app_.calls()) n += c == kAnnounce + "\"2.0.0\"";
    return n;
  };
  // The double's clock never blocks: the loop checks as fast as the host answers, until the exit.
  std::thread runtime([this] { app_.run_pending(); });
  // Waits for two announcements, which shows the loop keeps going after a check; the manual clock
  // grants every sleep, so checks follow one another immediately.
  const bool announced_twice = quibel::test::eventually([&] { return announcements() >= 2; });
  app_.exit(0);
  runtime.join();
  // Asserted only after the join, so a failure never leaves the runtime thread running.
  ASSERT_TRUE(announced_twice);
  const auto checks = static_cast<long>(announcements());
  // A check in flight when the application exits is cut short by it, unannounced, after its sleep.
  const auto slept =
      std::chrono::duration_cast<std::chrono::seconds>(app_.manual_clock().now().time_since_epoch()).count();
  // With n announcements, time is 1800 + (n-1)*3600 if the exit cut the sleep after the last
  // announcement, or one 3600 more if that sleep passed and the following check was cut short; n =
  // 2 gives 5400 or 9000.
  EXPECT_TRUE(slept == 1800 + (checks - 1) * 3600 || slept == 1800 + checks * 3600) << slept << " s, " << checks;
}

TEST_F(BundleUpdate, AStopEndsTheLoopWhileItWaitsForItsFirstCheck) {
  // A real clock: without the stop the first wait would last 1800 s.
  host::SystemClock clock;
  std::stop_source stop;
  std::atomic<bool> ended{false};
  std::thread loop([&] {
    run_bundle_update_loop(app_, clock, stop.get_token());
    ended = true;
  });
  stop.request_stop();
  // Bounded wait, so a loop that ignores the stop fails the test instead of hanging it.
  EXPECT_TRUE(quibel::test::eventually([&] { return ended.load(); }));
  loop.join();
  // No check ran, so nothing was emitted.
  EXPECT_TRUE(app_.calls().empty());
}

// A stop while a check waits on the host (for the manifest, or for a file) ends the check at once:
// the direct call gives the stopped error, the loop ends without a failure logged, and nothing is
// left staged or half-built in staging.
TEST_F(BundleUpdate, AStopEndsACheckInFlightAndLeavesNothingStaged) {
  const std::set<std::string> before{"0.9.0", "1.0.0"};
  // Stalls on the manifest and on a file, each through a direct `stage_update` call and through
  // the loop.
  for (const char* stalled : {"bundle.json", "app.js"}) {
    SCOPED_TRACE(stalled);
    for (const bool through_loop : {false, true}) {
      SCOPED_TRACE(through_loop ? "the loop" : "stage_update");
      const auto cache = reset_cache();
      serve("2.0.0", kRemoteFiles);
      server_.host().set_fault(stalled, Fault{Fault::Kind::Stall, 0, {}});
      // Each row's stall stays held until the host stops.
      const std::size_t held_before = server_.host().stalled();
      std::stop_source stop;
      // Left empty unless the direct call ran, which tells "not run" apart from its result.
      std::optional<quibel::Result<std::optional<std::string>, quibel::boot::BootError>> staged;
      // One granted sleep lets the check start; after the stop the next sleep is refused, which
      // ends the loop.
      StepClock clock(app_, 1);
      app_.clear_calls();
      testing::internal::CaptureStderr();
      std::thread check([&] {
        if (through_loop) run_bundle_update_loop(app_, clock, stop.get_token());
        else staged.emplace(quibel::shell::stage_update(cache, server_.manifest_url(), stop.get_token()));
      });
      // Waits until the host holds this request, so the stop arrives while the check is waiting on
      // the host.
      const bool held = quibel::test::eventually([&] { return server_.host().stalled() == held_before + 1; });
      stop.request_stop();
      check.join();
      const std::string log = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(held);
      // Still held: the check ended on the stop, not on an answer or a time limit.
      EXPECT_EQ(server_.host().stalled(), held_before + 1);
      if (through_loop) {
        // No announcement: the stopped check is not treated as a staged version.
        EXPECT_EQ(app_.calls(), (Calls{"sleep 1800s", "sleep 3600s"}));
        EXPECT_FALSE(boot_test::logged(log, "quibel_desktop", "bundle update check failed")) << log;
      } else {
        // The call ran and returned an error, not a version or "nothing new".
        ASSERT_TRUE(staged && !*staged);
        EXPECT_EQ((*staged).error().text(), "download failed: stopped before it finished");
      }
      EXPECT_EQ(names_in(root_ / "versions"), before);
      EXPECT_TRUE(names_in(root_ / "staging").empty());
      EXPECT_EQ(pointer(), "1.0.0");
    }
  }
}

// The apply command as the page calls it, through the dispatcher, on a cache that also holds
// "1.2.0", a version folder without its manifest and "1.3.0" only in staging.
class ApplyCommand : public BundleUpdate {
 protected:
  // Registers the shell's commands, among them `cmd_apply_staged_bundle`, on this dispatcher.
  ApplyCommand() { quibel::shell::define_commands(dispatcher_); }

  quibel::bundle::BundleCache prepare(bool with_main = true) {
    auto cache = reset_cache();
    // A second complete version beside the current one, for apply to switch to.
    boot_test::install_version(cache, "1.2.0", {{"index.html", "<p>1.2.0</p>"}});
    // A version folder with files but no manifest, so it is not a complete version.
    bundle_test::spit(cache.version_dir("broken") / "index.html", "<p>no manifest</p>");
    boot_test::install_version(cache, "1.3.0", {{"index.html", "<p>1.3.0</p>"}});
    // 1.3.0 is complete but moved into staging, so it exists only there.
    fs::rename(cache.version_dir("1.3.0"), cache.staging_for("1.3.0"));
    // Drops a main window left by an earlier `prepare`, so `with_main` alone decides whether one
    // exists.
    app_.forget_window("main");
    if (with_main) {
      host::WindowOptions main;
      main.label = "main";
      if (!app_.create_window(main)) throw std::runtime_error("cannot open the main window");
    }
    // Cleared after the window is created, so tests see only calls made by the apply.
    app_.clear_calls();
    return cache;
  }

  // Collects every answer in order; tests expect exactly one.
  struct Answer : host::Responder {
    std::vector<std::pair<bool, host::Json>> got;
    void resolve(host::Json v) override { got.emplace_back(true, std::move(v)); }
    void reject(host::Json e) override { got.emplace_back(false, std::move(e)); }
  };

  // The answer of one call, true with its value or false with its error.
  std::pair<bool, host::Json> call_with(host::Json args) {
    host::Call call;
    call.command = "cmd_apply_staged_bundle";
    call.args = std::move(args);
    call.window_label = "main";
    call.url = "app://localhost/index.html";
    auto answer = std::make_shared<Answer>();
    call.responder = answer;
    // The dispatch only queues the handler; its answer arrives once `run_pending` runs it.
    EXPECT_TRUE(dispatcher_.dispatch(app_, call));
    app_.run_pending();
    EXPECT_EQ(answer->got.size(), 1u);
    // Without an answer this gives an empty pair, after the size check has already failed.
    return answer->got.empty() ? std::pair<bool, host::Json>{} : answer->got[0];
  }
  std::pair<bool, host::Json> apply(const std::string& version) { return call_with(host::Json{{"version", version}}); }

  // Whether the app handler answers "/" with the entry page of `version`, which it hands over open.
  static bool serves(quibel::bundle::ProtocolState& state, const quibel::bundle::BundleCache& cache,
                     const std::string& version) {
    host::SchemeRequest request;
    request.path = "/";
    const host::SchemeResponse r = quibel::bundle::serve(state, request);
    const auto* file = std::get_if<host::FileBody>(&r.body);
    struct stat served {}, entry {};
    return file != nullptr && ::fstat(file->fd(), &served) == 0 &&
           ::stat((cache.version_dir(version) / "index.html").c_str(), &entry) == 0 && served.st_ino == entry.st_ino;
  }

  quibel::ipc::Dispatcher dispatcher_;
};

TEST_F(ApplyCommand, APaddedVersionSwitchesPrunesAndReloadsTheMainWindowOntoIt) {
  const auto cache = prepare();
  quibel::bundle::ProtocolState served(cache);
  EXPECT_TRUE(serves(served, cache, "1.0.0"));

  // Surrounding ASCII whitespace and U+3000 are trimmed, so this applies "1.2.0".
  EXPECT_EQ(apply(" \t1.2.0\u3000\n"), (std::pair<bool, host::Json>{true, host::Json()}));
  EXPECT_EQ(bundle_test::slurp(root_ / "current.json"), R"({"version":"1.2.0"})");
  // The switch prunes everything but the new and the previous current version: 0.9.0 and "broken"
  // are removed, and the staged 1.3.0 with them.
  EXPECT_EQ(names_in(root_ / "versions"), (std::set<std::string>{"1.0.0", "1.2.0"}));
  EXPECT_TRUE(names_in(root_ / "staging").empty());
  EXPECT_EQ(app_.calls(), Calls{"window main reload"});
  // The same protocol state, built before the switch, now hands over 1.2.0's entry page.
  EXPECT_TRUE(serves(served, cache, "1.2.0"));
}

TEST_F(ApplyCommand, AVersionThatIsNotCompleteUnderVersionsIsRefusedAndChangesNothing) {
  const std::string not_staged = " is not staged";
  const struct {
    std::string version;
    std::string error;
  } cases[] = {
      {"", "no bundle version given"},
      {" \t\n\u00a0", "no bundle version given"},
      {"1.3.0", "bundle 1.3.0" + not_staged},  // only in staging
      {" .. ", "bundle .." + not_staged},
      {".", "bundle ." + not_staged},
      {"../versions/1.2.0", "bundle ../versions/1.2.0" + not_staged},
      {"..\\1.2.0", "bundle ..\\1.2.0" + not_staged},
      {"2.0.0", "bundle 2.0.0" + not_staged},
      {"broken", "bundle broken" + not_staged},  // its manifest is missing, so its files may be too
  };
  // Each case starts from a fresh `prepare`, and after each refusal the pointer, every version,
  // staging and the calls are exactly as prepared.
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.version + "'");
    prepare();
    EXPECT_EQ(apply(c.version), (std::pair<bool, host::Json>{false, host::Json(c.error)}));
    EXPECT_EQ(pointer(), "1.0.0");
    EXPECT_EQ(names_in(root_ / "versions"), (std::set<std::string>{"0.9.0", "1.0.0", "1.2.0", "broken"}));
    EXPECT_EQ(names_in(root_ / "staging"), std::set<std::string>{"1.3.0"});
    EXPECT_TRUE(app_.calls().empty());
  }
  prepare();
  // Arguments without `version` fail before any name check, with an error that names the field.
  auto missing = call_with(host::Json::object());
  EXPECT_FALSE(missing.first);
  EXPECT_NE(missing.second.get<std::string>().find("`version`"), std::string::npos) << missing.second;
}

// A link under "versions" is no staged version, wherever it leads.
TEST_F(ApplyCommand, ALinkUnderVersionsIsRefusedAndChangesNothing) {
  const auto cache = prepare();
  // One link points at a complete version in the cache, the other outside it; both are refused
  // alike.
  fs::create_directory_symlink(cache.version_dir("1.2.0"), cache.version_dir("linked"));
  fs::create_directory_symlink(tmp_.path() / "served", cache.version_dir("linked-out"));
  for (const char* v : {"linked", "linked-out"}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(apply(v), (std::pair<bool, host::Json>{false, host::Json(std::string("bundle ") + v + " is not staged")}));
    EXPECT_EQ(pointer(), "1.0.0");
    EXPECT_EQ(names_in(root_ / "versions"),
              (std::set<std::string>{"0.9.0", "1.0.0", "1.2.0", "broken", "linked", "linked-out"}));
    EXPECT_TRUE(app_.calls().empty());
  }
}

// Applying the version that is current keeps every version, the one to go back to included.
TEST_F(ApplyCommand, ApplyingTheCurrentVersionChangesNothingButTheReload) {
  // No switch means no prune, so 0.9.0, "broken" and the staged 1.3.0 all remain; the window is
  // still reloaded.
  prepare();
  EXPECT_EQ(apply("1.0.0"), (std::pair<bool, host::Json>{true, host::Json()}));
  EXPECT_EQ(pointer(), "1.0.0");
  EXPECT_EQ(names_in(root_ / "versions"), (std::set<std::string>{"0.9.0", "1.0.0", "1.2.0", "broken"}));
  EXPECT_EQ(names_in(root_ / "staging"), std::set<std::string>{"1.3.0"});
  EXPECT_EQ(app_.calls(), Calls{"window main reload"});
}

TEST_F(ApplyCommand, EveryFailureSaysWhereItStopped) {
  // Without a main window the switch succeeds with nothing to reload.
  prepare(false);
  EXPECT_EQ(apply("1.2.0"), (std::pair<bool, host::Json>{true, host::Json()}));  // no main window to reload
  EXPECT_EQ(pointer(), "1.2.0");

  prepare();
  // The reload fails after the switch, so the error reports the reload while the pointer already
  // names 1.2.0.
  app_.fake_window("main")->fail("reload");
  EXPECT_EQ(apply("1.2.0"), (std::pair<bool, host::Json>{false, host::Json("could not reload onto bundle 1.2.0: reload failed")}));
  EXPECT_EQ(pointer(), "1.2.0");  // already current

  prepare();
  fs::remove(root_ / "current.json");
  // A folder where current.json belongs makes the switch fail with EISDIR; nothing is pruned and
  // no reload is made.
  fs::create_directory(root_ / "current.json");
  EXPECT_EQ(apply("1.2.0"), (std::pair<bool, host::Json>{false, host::Json("could not activate bundle 1.2.0: Is a directory")}));
  EXPECT_EQ(names_in(root_ / "versions"), (std::set<std::string>{"0.9.0", "1.0.0", "1.2.0", "broken"}));
  EXPECT_TRUE(app_.calls().empty());

  // The whole data folder becomes a plain file, so the cache itself cannot be opened.
  fs::remove_all(tmp_.path() / "data");
  bundle_test::spit(tmp_.path() / "data", "a file where the data folder belongs");
  EXPECT_EQ(apply("1.2.0"), (std::pair<bool, host::Json>{false, host::Json("bundle cache unavailable: Not a directory")}));
}

TEST_F(ApplyCommand, TwoAppliesAtOnceMakeOneWholeSwitch) {
  // Repeated because the two calls interleave differently from run to run.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto cache = prepare();
    std::atomic<bool> go{false};
    // Both start as errors, so a thread that never assigns reads as a failure.
    quibel::Result<void, std::string> results[2] = {quibel::err(std::string("not run")), quibel::err(std::string("not run"))};
    const std::string versions[2] = {"0.9.0", "1.2.0"};
    std::thread a([&] {
      while (!go) std::this_thread::yield();
      results[0] = cmd_apply_staged_bundle(app_, versions[0]);
    });
    std::thread b([&] {
      while (!go) std::this_thread::yield();
      results[1] = cmd_apply_staged_bundle(app_, versions[1]);
    });
    go = true;
    a.join();
    b.join();
    // Exactly one must succeed: the winner's prune removes the other version, so the loser finds
    // it not staged.
    ASSERT_NE(bool(results[0]), bool(results[1])) << (results[0] ? "" : results[0].error()) << " / "
                                                  << (results[1] ? "" : results[1].error());
    const int won = results[0] ? 0 : 1;
    EXPECT_EQ(results[1 - won].error(), "bundle " + versions[1 - won] + " is not staged");
    auto current = cache.load_current();
    ASSERT_TRUE(current && *current);
    EXPECT_EQ((*current)->version, versions[won]);
    // Left are the previous current version 1.0.0 and the winner's.
    EXPECT_EQ(names_in(root_ / "versions"), (std::set<std::string>{"1.0.0", versions[won]}));
  }
}

TEST_F(ApplyCommand, AnApplyDuringABuildLeavesTheBuiltVersionWhole) {
  const auto cache = prepare();
  serve("2.0.0", kRemoteFiles);
  // Stalling style.css holds the build half-done in staging while the applies run.
  server_.host().set_fault("style.css", Fault{Fault::Kind::Stall, 0, {}});
  StepClock clock(app_, 1);
  struct Loop {
    bundle_test::LoopbackHost& server;
    std::thread thread;
    // Releasing the stall lets the loop's check finish and its refused sleep end the loop, so the
    // join returns even when an assertion ends the test early.
    ~Loop() {
      server.host().release_stalls();
      thread.join();
    }
  } loop{server_, std::thread([&] { run_bundle_update_loop(app_, clock, std::stop_token()); })};

  // The staging folder appearing shows the build has begun.
  ASSERT_TRUE(quibel::test::eventually([&] { return fs::exists(cache.staging_for("2.0.0")); }));
  // A version only in staging, even one being built, is not staged.
  EXPECT_EQ(apply("2.0.0"), (std::pair<bool, host::Json>{false, host::Json("bundle 2.0.0 is not staged")}));
  EXPECT_EQ(apply("1.2.0"), (std::pair<bool, host::Json>{true, host::Json()}));
  EXPECT_TRUE(fs::exists(cache.staging_for("2.0.0")));  // pruning passed over the build
  server_.host().release_stalls();
  // The refused 3600 s sleep is the loop's last call, so once it is recorded the loop has ended.
  ASSERT_TRUE(quibel::test::eventually([&] {
    const Calls calls = app_.calls();
    return std::find(calls.begin(), calls.end(), "sleep 3600s") != calls.end();
  }));

  // The reload from the apply comes before the announcement, since the build finished only after
  // the stall was released.
  EXPECT_EQ(app_.calls(), (Calls{"sleep 1800s", "window main reload", kAnnounce + "\"2.0.0\"", "sleep 3600s"}));
  EXPECT_EQ(pointer(), "1.2.0");
  // 0.9.0, "broken" and the staged 1.3.0 were pruned; 2.0.0 was built after the prune.
  EXPECT_EQ(names_in(root_ / "versions"), (std::set<std::string>{"1.0.0", "1.2.0", "2.0.0"}));
  EXPECT_TRUE(names_in(root_ / "staging").empty());
  auto built = quibel::bundle::read_cached(cache.version_dir("2.0.0"));
  ASSERT_TRUE(built && *built);
  // Every file matches its manifest hash, so the prune removed nothing from the build in progress.
  for (const auto& f : (*built)->files) {
    EXPECT_EQ(quibel::bundle::file_sha256(cache.version_dir("2.0.0") / f.path), f.sha256) << f.path;
  }
}

}  // namespace
