// The boot sequence against the dev service's bundle host on a loopback port: statuses, progress,
// outcome and the cache on disk for every combination of lock, cached version, manifest answer and
// download, and the cases around them.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>

#include "boot/boot.hpp"
#include "bundle_host.hpp"
#include "deadline.hpp"
#include "i18n/i18n.hpp"
#include "server_thread.hpp"
#include "unit/boot/boot_support.hpp"

namespace {

namespace fs = std::filesystem;
using boot_test::Files;
using quibel::boot::BootOutcome;
using quibel::devserver::Fault;

// The two sets share index.html byte for byte and differ in app.js and style.css, so a download of
// the remote set carries changed files next to an unchanged one.
const Files kCurrentFiles = {{"app.js", "one();"}, {"index.html", "<p>same</p>"}, {"style.css", "p{color:red}"}};
const Files kRemoteFiles = {{"app.js", "two();"}, {"index.html", "<p>same</p>"}, {"style.css", "p{color:blue}"}};

// The statuses and progress a boot shows, in order.
class RecordingSplash final : public quibel::boot::SplashController {
 public:
  // Every accessor takes mutex_, so calls made from any thread while a boot runs leave both lists
  // whole and in call order.
  void set_status(std::string_view text) override {
    std::lock_guard lock(mutex_);
    statuses_.emplace_back(text);
  }
  void set_progress(std::uint8_t percent) override {
    std::lock_guard lock(mutex_);
    progress_.push_back(percent);
  }
  // Errors go into the same list as statuses, with a prefix, so a row's expected status list also
  // fixes where an error fell among the statuses.
  void set_error(std::string_view text) override {
    std::lock_guard lock(mutex_);
    statuses_.push_back("error: " + std::string(text));
  }
  std::vector<std::string> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  // Widens each value to int so gtest prints numbers rather than characters, and so course_of can
  // take the list.
  std::vector<int> progress() const {
    std::lock_guard lock(mutex_);
    return {progress_.begin(), progress_.end()};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> statuses_;
  std::vector<std::uint8_t> progress_;
};

// The bundle host's routes on a loopback server of this test, which counts the requests it gets.
class CountingHost {
 public:
  // The pre-routing handler counts every request and returns Unhandled so the installed routes
  // still answer it. serving_ is emplaced last, so the server only starts once the routes and the
  // counter are in place.
  CountingHost(const fs::path& dir, const std::string& version) : host_(dir, "/b/", version) {
    host_.install(server_);
    server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    serving_.emplace(server_);
  }
  // Stalls are released before the serving thread is reset, so a handler held by a Stall fault
  // returns instead of keeping the server from stopping.
  ~CountingHost() {
    host_.release_stalls();
    serving_.reset();
  }
  CountingHost(const CountingHost&) = delete;
  CountingHost& operator=(const CountingHost&) = delete;

  // Needs the running server's port, which exists from the end of the constructor until the
  // destructor resets serving_.
  std::string manifest_url() const { return host_.manifest_url(serving_->port()); }
  quibel::devserver::BundleHost& host() { return host_; }
  int requests() const { return requests_; }

 private:
  quibel::devserver::BundleHost host_;
  httplib::Server server_;
  std::atomic<int> requests_{0};
  // Held in an optional so the thread can be started in the constructor body after the routes are
  // installed, and stopped explicitly in the destructor.
  std::optional<quibel::devserver::ServerThread> serving_;
};

// Short enough that a stalled manifest costs little, long enough for a loaded machine.
const quibel::boot::Limits kLimits{
    {quibel::test::deadline(std::chrono::seconds(2)), quibel::test::deadline(std::chrono::seconds(2))},
    quibel::bundle::kFileClientLimits};

// The course of the bar: none, rising to full, or rising and stopped short. Bytes move it between
// the files, so the steps in between depend on how the transfers interleave.
std::string course_of(const std::vector<int>& progress) {
  // Empty gives "none"; any step not strictly above the one before gives "not rising"; a first
  // value of 0 gives "starts at 0". Otherwise the last value decides: {12, 57, 100} is "full",
  // {12, 57} is "short", {0, 50, 100} is "starts at 0".
  if (progress.empty()) return "none";
  for (std::size_t i = 1; i < progress.size(); ++i)
    if (progress[i] <= progress[i - 1]) return "not rising";
  if (progress.front() <= 0) return "starts at 0";
  return progress.back() == 100 ? "full" : "short";
}

// Lists only direct entries. directory_iterator throws on a missing directory, so a versions or
// staging directory that is gone fails the test instead of reading as empty.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// One boot: a cache under `tmp_` ("1.0.0" current beside an older "0.9.0" when asked), and the
// host serving `kRemoteFiles` as version "2.0.0" from `served_`.
class BootSequence : public ::testing::Test {
 protected:
  // bundle.json is not written here; tests that need a particular manifest or the 1.0.0 files
  // write them over these.
  BootSequence() {
    for (const auto& [path, bytes] : kRemoteFiles) bundle_test::spit(served_ / path, bytes);
  }

  // Throws on setup failure so it surfaces as a test error. With with_current, 0.9.0 is installed
  // before 1.0.0 and the pointer is set to 1.0.0, giving a current version and an older one beside
  // it.
  quibel::bundle::BundleCache open_cache(bool with_current) {
    auto cache = quibel::bundle::BundleCache::open(tmp_.path() / "bundles");
    if (!cache) throw std::runtime_error(cache.error().message);
    if (with_current) {
      boot_test::install_version(*cache, "0.9.0", {{"index.html", "<p>old</p>"}});
      boot_test::install_version(*cache, "1.0.0", kCurrentFiles);
      if (!cache->set_current("1.0.0")) throw std::runtime_error("cannot make 1.0.0 current");
    }
    return *cache;
  }

  // What one run returned, together with what its splash and stderr recorded during that run only.
  struct Boot {
    quibel::Result<BootOutcome, quibel::boot::BootError> result;
    std::vector<std::string> statuses;
    std::vector<int> progress;
    std::string log;
  };
  // A fresh splash per call keeps statuses from carrying over between boots. Stderr is captured
  // around run alone, so log holds only this boot's messages.
  Boot boot(const quibel::bundle::BundleCache& cache, const std::string& url) {
    RecordingSplash splash;
    testing::internal::CaptureStderr();
    auto result = quibel::boot::run(cache, url, splash, kLimits);
    return {std::move(result), splash.statuses(), splash.progress(), testing::internal::GetCapturedStderr()};
  }

  // Looks the text up through i18n so expectations follow the translations instead of fixed
  // strings.
  static std::string status(const char* key) { return quibel::i18n::text(key); }

  bundle_test::TempDir tmp_;
  // Initialised from tmp_, which works because tmp_ is declared first and so is constructed first.
  fs::path served_ = tmp_.path() / "served";
};

// ASSERT_TRUE returns from this helper only: on a failed result the field checks, which would
// dereference it, are skipped, but the calling test goes on.
void expect_outcome(const quibel::Result<BootOutcome, quibel::boot::BootError>& r, const BootOutcome& want) {
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->version, want.version);
  EXPECT_EQ(r->fresh, want.fresh);
  EXPECT_EQ(r->sync_failed, want.sync_failed);
}

TEST_F(BootSequence, EveryLockCacheManifestAndDownloadCombination) {
  // The order must match answer_names, which is indexed by the enum's integer value.
  enum class Answer { Ok, NotFound, Stall, BadJson };
  const char* answer_names[] = {"ok", "404", "stall", "bad json"};
  const std::string checking = status("splash.status.checking"), downloading = status("splash.status.downloading"),
                    offline = status("splash.status.offline");
  // The common start of the error text when there is nothing to fall back to; rows append the
  // reason.
  const std::string unreachable = "no cached bundle and remote is unreachable: ";
  struct Row {
    bool lock_held;
    bool with_current;
    Answer answer;
    bool wrong_digest;  // the last file of the manifest arrives altered
    std::vector<std::string> statuses;
    std::string progress;  // course_of
    std::optional<BootOutcome> outcome;
    std::string error_prefix;  // when the boot fails
    std::set<std::string> versions;
    std::optional<std::string> current;
  };
  // The three outcomes the rows expect: the downloaded 2.0.0, the cached 1.0.0 after a failed
  // sync, and the cached 1.0.0 served without a sync.
  const BootOutcome fresh{"2.0.0", true, false}, fallback{"1.0.0", false, true}, as_is{"1.0.0", false, false};
  // after has 2.0.0 added and 0.9.0 gone, leaving only the new current version and the one it
  // replaced.
  const std::set<std::string> before{"0.9.0", "1.0.0"}, after{"1.0.0", "2.0.0"};
  // With a good manifest and a wrong digest, a cached boot falls back to 1.0.0 with the offline
  // status and versions unchanged. An empty cache fails, and the error names the staged style.css.
  std::vector<Row> rows = {
      {false, true, Answer::Ok, false, {checking, downloading}, "full", fresh, "", after, "2.0.0"},
      {false, true, Answer::Ok, true, {checking, downloading, offline}, "short", fallback, "", before, "1.0.0"},
      {false, false, Answer::Ok, false, {checking, downloading}, "full", fresh, "", {"2.0.0"}, "2.0.0"},
      {false, false, Answer::Ok, true, {checking, downloading}, "short", std::nullopt,
       "download failed: integrity mismatch for " + (tmp_.path() / "bundles/staging/2.0.0/style.css").string() +
           ": expected ",
       {}, std::nullopt},
  };
  // Each failing manifest answer adds two rows. Cached, it falls back with the offline status;
  // empty, it fails without ever showing the downloading status.
  for (Answer a : {Answer::NotFound, Answer::Stall, Answer::BadJson}) {
    rows.push_back({false, true, a, false, {checking, offline}, "none", fallback, "", before, "1.0.0"});
    rows.push_back({false, false, a, false, {checking}, "none", std::nullopt,
                    unreachable + "no cached bundle and the manifest could not be fetched", {}, std::nullopt});
  }
  // Another shell holds the lock: whatever the host would answer, nothing is fetched.
  for (Answer a : {Answer::Ok, Answer::NotFound, Answer::Stall, Answer::BadJson}) {
    // A wrong digest is paired only with Ok, so the lock-held loop adds five pairs, ten rows.
    for (bool wrong : {false, true}) {
      // Under the other answers no file is fetched, so a digest fault would change nothing.
      if (wrong && a != Answer::Ok) continue;
      rows.push_back({true, true, a, wrong, {checking}, "none", as_is, "", before, "1.0.0"});
      rows.push_back({true, false, a, wrong, {checking}, "none", std::nullopt,
                      unreachable + "another instance is updating the cache and we have no fallback", {}, std::nullopt});
    }
  }

  // The name is built from the row's fields so a failure under SCOPED_TRACE points at its row.
  for (const Row& row : rows) {
    const std::string name = std::string(row.lock_held ? "lock held" : "lock free") +
                             (row.with_current ? ", cached" : ", empty") + ", manifest " +
                             answer_names[static_cast<int>(row.answer)] + (row.wrong_digest ? ", wrong digest" : "");
    SCOPED_TRACE(name);
    // Each row starts from no cache and no bundle.json, so nothing from the row before leaks in.
    // Only BadJson writes bundle.json, and it writes a truncated array.
    fs::remove_all(tmp_.path() / "bundles");
    fs::remove(served_ / "bundle.json");
    if (row.answer == Answer::BadJson) bundle_test::spit(served_ / "bundle.json", "{\"version\": \"2.0.0\", \"files\": [");
    // Built after bundle.json is settled and destroyed at the end of the iteration, which also
    // releases a Stall left on bundle.json.
    CountingHost server(served_, "2.0.0");
    if (row.answer == Answer::NotFound) server.host().set_fault("bundle.json", Fault{Fault::Kind::Status, 404, {}});
    if (row.answer == Answer::Stall) server.host().set_fault("bundle.json", Fault{Fault::Kind::Stall, 0, {}});
    if (row.wrong_digest) server.host().set_fault("style.css", Fault{Fault::Kind::WrongBytes, 0, {}});

    const auto cache = open_cache(row.with_current);
    // The optional keeps the other holder's lock for the whole boot and drops it at the end of the
    // iteration.
    std::optional<boot_test::HeldLock> other;
    if (row.lock_held) other.emplace(cache);
    const Boot got = boot(cache, server.manifest_url());

    EXPECT_EQ(got.statuses, row.statuses);
    // Only the shape is compared, because the steps in between depend on how the transfers
    // interleave.
    EXPECT_EQ(course_of(got.progress), row.progress) << ::testing::PrintToString(got.progress);
    if (row.outcome) {
      expect_outcome(got.result, *row.outcome);
    } else {
      ASSERT_FALSE(got.result);
      // rfind at position 0 is a starts-with test; the text goes on past "expected " with the
      // digests.
      EXPECT_EQ(got.result.error().text().rfind(row.error_prefix, 0), 0u) << got.result.error().text();
    }
    // With the lock taken, zero requests shows nothing was fetched at all. The logged reason is
    // the system text for EAGAIN.
    if (row.lock_held) {
      EXPECT_EQ(server.requests(), 0);
      EXPECT_TRUE(boot_test::logged(got.log, "quibel_desktop_lib::boot",
                         "another instance is updating the cache, serving as-is: Resource temporarily unavailable"))
          << got.log;
    } else {
      EXPECT_GT(server.requests(), 0);
    }
    if (row.answer != Answer::Ok && !row.lock_held) {
      EXPECT_TRUE(boot_test::logged(got.log, "quibel_desktop_lib::boot", "manifest fetch failed: ")) << got.log;
    }
    if (row.wrong_digest && !row.lock_held && row.with_current) {
      EXPECT_TRUE(boot_test::logged(got.log, "quibel_desktop_lib::boot", "download failed, serving cached bundle: integrity mismatch"))
          << got.log;
    }
    // Every row, failures included, must leave staging empty and the pointer readable; an empty
    // cache that failed reads as no current version.
    EXPECT_EQ(names_in(cache.root() / "versions"), row.versions);
    EXPECT_TRUE(names_in(cache.root() / "staging").empty());
    auto pointer = cache.read_pointer();
    ASSERT_TRUE(pointer);
    EXPECT_EQ(*pointer, row.current);
  }
}

// The host serves the cached current version, so the single request is the manifest alone: no
// download, and no status past checking.
TEST_F(BootSequence, ARemoteManifestOfTheCachedVersionOpensItWithoutDownloadOrStatus) {
  for (const auto& [path, bytes] : kCurrentFiles) bundle_test::spit(served_ / path, bytes);
  CountingHost server(served_, "1.0.0");
  const auto cache = open_cache(true);
  const Boot got = boot(cache, server.manifest_url());
  expect_outcome(got.result, {"1.0.0", false, false});
  EXPECT_EQ(got.statuses, std::vector<std::string>{status("splash.status.checking")});
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(names_in(cache.root() / "versions"), (std::set<std::string>{"0.9.0", "1.0.0"}));
}

TEST_F(BootSequence, AnOlderReleaseIsIgnoredAndTheCachedVersionOpens) {
  // The manifest for 2.0.0 is regenerated with a release time earlier than the one given to the
  // cached 1.0.0, so the remote version is older despite its higher number.
  quibel::bundle::Manifest older = *quibel::bundle::Manifest::from_slice(*quibel::devserver::generate_manifest(served_, "2.0.0"));
  older.released_at = "2024-01-01T00:00:00Z";
  bundle_test::spit(served_ / "bundle.json", *older.to_json());
  CountingHost server(served_, "2.0.0");
  // Opened empty so 1.0.0 can be installed with its own release time; it is the only version
  // present.
  auto cache = open_cache(false);
  boot_test::install_version(cache, "1.0.0", kCurrentFiles, "2025-06-01T12:00:00+02:00");
  ASSERT_TRUE(cache.set_current("1.0.0"));
  const Boot got = boot(cache, server.manifest_url());
  expect_outcome(got.result, {"1.0.0", false, false});
  EXPECT_EQ(got.statuses, (std::vector<std::string>{status("splash.status.checking"), status("splash.status.opening")}));
  EXPECT_TRUE(boot_test::logged(got.log, "quibel_desktop_lib::boot",
                     "ignoring stale bundle manifest version=2.0.0 released_at=2024-01-01T00:00:00Z; cached "
                     "version=1.0.0 released_at=2025-06-01T12:00:00+02:00"))
      << got.log;
  EXPECT_EQ(names_in(cache.root() / "versions"), std::set<std::string>{"1.0.0"});
}

// A manifest with no files reports no progress at all, yet its version is still installed, made
// current and counted as fresh. 0.9.0 is pruned, as with a normal download.
TEST_F(BootSequence, AVersionWithoutFilesShowsNoProgressAndBecomesCurrent) {
  bundle_test::spit(served_ / "bundle.json", R"({"version": "3.0.0", "files": []})");
  CountingHost server(served_, "3.0.0");
  const auto cache = open_cache(true);
  const Boot got = boot(cache, server.manifest_url());
  expect_outcome(got.result, {"3.0.0", true, false});
  EXPECT_TRUE(got.progress.empty());
  EXPECT_EQ(names_in(cache.root() / "versions"), (std::set<std::string>{"1.0.0", "3.0.0"}));
}

// Without the lock file the boot logs ENOENT, goes on without a lock and still downloads 2.0.0. It
// does not create the file again.
TEST_F(BootSequence, WithoutALockFileTheBootGoesOnUnlocked) {
  CountingHost server(served_, "2.0.0");
  const auto cache = open_cache(false);
  fs::remove(cache.lock_path());
  const Boot got = boot(cache, server.manifest_url());
  expect_outcome(got.result, {"2.0.0", true, false});
  EXPECT_TRUE(boot_test::logged(got.log, "quibel_desktop_lib::boot", "could not open cache lock: No such file or directory")) << got.log;
  EXPECT_FALSE(fs::exists(cache.lock_path()));
}

TEST_F(BootSequence, ALockHeldByAnotherProcessIsNeverWaitedFor) {
  CountingHost server(served_, "2.0.0");
  const auto cache = open_cache(true);
  // ready carries the child's report on whether it took the lock; release keeps the child, and so
  // the lock, alive until the boot has returned. Had the boot waited for the lock, the test would
  // hang.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only calls that are safe after fork in a threaded process.
    const int fd = ::open(cache.lock_path().c_str(), O_RDWR);
    // 'y' only when both open and flock succeed. The lock belongs to the child's own open file, so
    // the parent's boot sees it as held by someone else.
    const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char ok = 0;
  // The boot starts only after the child has confirmed it holds the lock.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  const Boot got = boot(cache, server.manifest_url());
  (void)!::write(release[1], "x", 1);
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  expect_outcome(got.result, {"1.0.0", false, false});
  EXPECT_EQ(server.requests(), 0);
}

// "versions" on another file system than "staging": the finished version cannot be moved into place.
TEST_F(BootSequence, AVersionThatCannotBePromotedLeavesThePreviousOneServed) {
  // Makes a temporary directory under /dev/shm; the path stays empty if mkdtemp fails, and the
  // destructor removes the directory.
  struct ShmDir {
    fs::path path;
    ShmDir() {
      char t[] = "/dev/shm/quibel-boot-XXXXXX";
      if (::mkdtemp(t) != nullptr) path = t;
    }
    ~ShmDir() {
      std::error_code ignored;
      if (!path.empty()) fs::remove_all(path, ignored);
    }
  } shm_dir;
  struct stat shm {}, here {};
  // Equal st_dev means the same file system, where the move would succeed, so the test is skipped
  // instead.
  if (shm_dir.path.empty() || ::stat(shm_dir.path.c_str(), &shm) != 0 || ::stat(tmp_.path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  const fs::path versions = shm_dir.path / "versions";
  CountingHost server(served_, "2.0.0");
  for (bool with_current : {true, false}) {
    SCOPED_TRACE(with_current ? "cached" : "empty");
    fs::remove_all(tmp_.path() / "bundles");
    fs::remove_all(versions);
    fs::create_directories(versions);
    fs::create_directories(tmp_.path() / "bundles");
    // versions becomes a symlink onto the other file system, so moving a finished build there from
    // staging fails with EXDEV.
    fs::create_directory_symlink(versions, tmp_.path() / "bundles/versions");
    const auto cache = open_cache(with_current);
    const Boot got = boot(cache, server.manifest_url());
    EXPECT_TRUE(names_in(cache.root() / "staging").empty());
    // With a cached version the boot falls back to it and leaves the pointer alone; with none it
    // fails with the cache error.
    if (with_current) {
      expect_outcome(got.result, {"1.0.0", false, true});
      EXPECT_EQ(got.statuses.back(), status("splash.status.offline"));
      EXPECT_TRUE(boot_test::logged(got.log, "quibel_desktop_lib::boot",
                         "could not activate the downloaded bundle, serving cached bundle: Invalid cross-device link"))
          << got.log;
      EXPECT_EQ(**cache.read_pointer(), "1.0.0");
    } else {
      ASSERT_FALSE(got.result);
      EXPECT_EQ(got.result.error().text(), "cache io: Invalid cross-device link");
    }
  }
}

}  // namespace

// A start that changes no version clears what cut-short prunes and builds left; complete versions
// (the one to go back to among them) stay.
TEST_F(BootSequence, AStartThatSwitchesNothingClearsWhatCutShortWorkLeft) {
  // The host serves the current 1.0.0, so no version switches. Three leftovers are planted: an
  // entry in versions whose name is no version, a 0.8.0 directory with only index.html, and a
  // staging build for 1.5.0. After the boot, versions must again hold only 0.9.0 and 1.0.0.
  for (const auto& [path, bytes] : kCurrentFiles) bundle_test::spit(served_ / path, bytes);
  CountingHost server(served_, "1.0.0");
  const auto cache = open_cache(true);
  bundle_test::spit(cache.root() / "versions" / "\\deleting-Ab12Cd" / "index.html", "x");
  bundle_test::spit(cache.version_dir("0.8.0") / "index.html", "no manifest");
  bundle_test::spit(cache.staging_for("1.5.0") / "index.html", "x");
  expect_outcome(boot(cache, server.manifest_url()).result, {"1.0.0", false, false});
  EXPECT_EQ(names_in(cache.root() / "versions"), (std::set<std::string>{"0.9.0", "1.0.0"}));
  EXPECT_TRUE(names_in(cache.root() / "staging").empty());

  // Offline too.
  bundle_test::spit(cache.root() / "versions" / "\\deleting-Ef56Gh" / "index.html", "x");
  server.host().set_fault("bundle.json", Fault{Fault::Kind::Status, 404, {}});
  expect_outcome(boot(cache, server.manifest_url()).result, {"1.0.0", false, true});
  EXPECT_EQ(names_in(cache.root() / "versions"), (std::set<std::string>{"0.9.0", "1.0.0"}));
}

// A torn pointer leaves the complete versions usable: offline the newest opens, online the host's
// version is recognised as cached.
TEST_F(BootSequence, ATornPointerOpensTheNewestCompleteVersion) {
  // The host serves the cached 1.0.0, so no download happens in either boot.
  for (const auto& [path, bytes] : kCurrentFiles) bundle_test::spit(served_ / path, bytes);
  CountingHost server(served_, "1.0.0");
  const auto cache = open_cache(true);
  // A truncated current.json stands for a pointer cut off mid-write.
  bundle_test::spit(cache.root() / "current.json", R"({"versi)");
  server.host().set_fault("bundle.json", Fault{Fault::Kind::Status, 404, {}});
  // Offline, 1.0.0 opens as the newer of the two complete versions, and the cache module logs the
  // unreadable pointer.
  const Boot offline = boot(cache, server.manifest_url());
  expect_outcome(offline.result, {"1.0.0", false, true});
  EXPECT_TRUE(boot_test::logged(offline.log, "quibel_desktop_lib::bundle::cache", "current.json under")) << offline.log;

  server.host().clear_faults();
  expect_outcome(boot(cache, server.manifest_url()).result, {"1.0.0", false, false});
  // One request for each boot: the online boot fetched only the manifest and recognised 1.0.0 as
  // cached.
  EXPECT_EQ(server.requests(), 2);
  EXPECT_EQ(names_in(cache.root() / "versions"), (std::set<std::string>{"0.9.0", "1.0.0"}));
}
