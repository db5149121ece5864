// Two shells of one user on one bundle cache (two login sessions): the second is a child process
// (cache_child.cpp) running the shell's own cache paths while this one runs others.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bundle/cache.hpp"
#include "bundle/download.hpp"
#include "deadline.hpp"
#include "integration/bundle/child_process.hpp"
#include "unit/bundle/loopback_host.hpp"
#include "unit/bundle/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace qb = quibel::bundle;
using bundle_test::spit;
using Clock = std::chrono::steady_clock;

// The other shell, with its standard output on a pipe and its standard error appended to `log`.
class OtherShell : public bundle_test::ChildProcess {
 public:
  OtherShell(std::vector<std::string> args, const fs::path& log) : ChildProcess(QUIBEL_CACHE_CHILD, std::move(args), 1, log) {}

  // Returns once the child's loop has started.
  void wait_ready() {
    char buf[16];
    if (!output_ready() || ::read(output(), buf, sizeof buf) <= 0) throw std::runtime_error("child not ready");
  }
};

class TwoShells : public ::testing::Test {
 protected:
  TwoShells() : cache_(*qb::BundleCache::open(root())) {
    for (int i = 0; i < 60; ++i) spit(src() / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i) + ".js"),
                                      std::string(2000, static_cast<char>('a' + i % 26)));
    host_.emplace(src(), "2");
  }
  fs::path src() const { return tmp_.path() / "src"; }
  fs::path root() const { return tmp_.path() / "cache"; }
  fs::path log() const { return tmp_.path() / "child.log"; }
  std::string child_log() const { return fs::exists(log()) ? bundle_test::slurp(log()) : std::string(); }

  void add_version(const std::string& v) {
    spit(cache_.version_dir(v) / "index.html", v);
    spit(cache_.version_dir(v) / ".manifest.json",
         R"({"version":")" + v + R"(","files":[{"path":"index.html","sha256":"00"}]})");
  }

  // Builds the host's version into its staging folder, as a boot does before it promotes.
  void build_staged() {
    auto client = qb::build_client();
    auto manifest = qb::fetch_manifest(*client, host_->manifest_url());
    ASSERT_TRUE(manifest);
    auto built = bundle_test::build_into(*client, *manifest, host_->manifest_url(), cache_.staging_for("2"), {});
    ASSERT_TRUE(built) << built.error().text();
  }

  bundle_test::TempDir tmp_;
  qb::BundleCache cache_;
  std::optional<bundle_test::LoopbackHost> host_;
};

// Opening the cache sweeps the temporary pointer files a crash left; a live writer's never fails.
TEST_F(TwoShells, OneShellOpeningTheCacheNeverFailsTheOthersSwitch) {
  add_version("a");
  add_version("b");
  OtherShell other({"switch", root().string(), "400", "a", "b"}, log());
  other.wait_ready();
  const auto deadline = Clock::now() + quibel::test::deadline();
  while (other.running() && Clock::now() < deadline) ASSERT_TRUE(qb::BundleCache::open(root()));
  EXPECT_EQ(other.wait(), 0) << child_log();
  for (const auto& e : fs::directory_iterator(root()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".current.json.tmp.")) << e.path();
}

// A refresh of the other shell never empties a staging folder this shell's build holds.
TEST_F(TwoShells, ARefreshLeavesAStagingFolderABuildHoldsAlone) {
  add_version("1");
  ASSERT_TRUE(cache_.set_current("1"));
  auto lease = qb::StagingLease::take(cache_.staging_for("2"));
  ASSERT_TRUE(lease) << lease.error().message;
  spit(cache_.staging_for("2") / "being-built.js", "x");
  OtherShell other({"stage", root().string(), host_->manifest_url()}, log());
  other.wait_ready();
  EXPECT_EQ(other.wait(), 1);
  EXPECT_NE(child_log().find("another build is filling " + cache_.staging_for("2").string()), std::string::npos)
      << child_log();
  EXPECT_TRUE(fs::exists(cache_.staging_for("2") / "being-built.js"));
  EXPECT_FALSE(fs::exists(cache_.version_dir("2")));
}

// A boot that built a version and is about to promote it, while the other shell's refresh builds
// the same version in the same folder: the half-built folder is never promoted nor made current.
TEST_F(TwoShells, AHalfBuiltStagingFolderIsNeverPromotedNorMadeCurrent) {
  add_version("1");
  ASSERT_TRUE(cache_.set_current("1"));
  build_staged();
  host_->host().set_fault("d3/f59.js", *quibel::devserver::parse_fault("stall"));
  OtherShell other({"stage", root().string(), host_->manifest_url()}, log());
  other.wait_ready();
  const fs::path manifest = cache_.staging_for("2") / ".manifest.json";
  quibel::test::eventually([&] { return !fs::exists(manifest) || !other.running(); }, quibel::test::deadline(),
                           std::chrono::milliseconds(1));
  ASSERT_FALSE(fs::exists(manifest)) << "the other shell's build never started: " << child_log();

  auto promoted = bundle_test::promote(cache_, "2");
  ASSERT_FALSE(promoted);
  EXPECT_EQ(promoted.error().message, "another build is filling " + cache_.staging_for("2").string());
  EXPECT_FALSE(fs::exists(cache_.version_dir("2")));
  EXPECT_FALSE(cache_.set_current("2"));
  EXPECT_EQ((*cache_.load_current())->version, "1");
}

// Only a complete version is promoted or made current: its manifest and every file it names.
TEST_F(TwoShells, PromotionAndSwitchTakeOnlyACompleteVersion) {
  build_staged();
  fs::remove(cache_.staging_for("2") / "d0" / "f0.js");
  auto promoted = bundle_test::promote(cache_, "2");
  ASSERT_FALSE(promoted);
  EXPECT_EQ(promoted.error().message, "staged dir is not a complete version: " + cache_.staging_for("2").string());
  fs::rename(cache_.staging_for("2"), cache_.version_dir("2"));
  auto set = cache_.set_current("2");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "version dir is not a complete version: " + cache_.version_dir("2").string());
  EXPECT_FALSE(fs::exists(root() / "current.json"));
}

// Two shells applying a staged version each at the same moment, many times over: whichever wins,
// the pointer names a complete version on disk, so an offline start finds one.
TEST_F(TwoShells, TwoAppliesAtOnceNeverLeaveThePointerOnADeletedVersion) {
  const fs::path data = tmp_.path() / "data";
  const fs::path go = tmp_.path() / "go";
  int lost = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(data);
    fs::remove(go);
    auto cache = qb::BundleCache::open(data / "bundles");
    ASSERT_TRUE(cache);
    for (const char* v : {"c", "x", "y"}) {
      spit(cache->version_dir(v) / "index.html", v);
      spit(cache->version_dir(v) / ".manifest.json",
           std::string(R"({"version":")") + v + R"(","files":[{"path":"index.html","sha256":"00"}]})");
    }
    ASSERT_TRUE(cache->set_current("c"));
    OtherShell x({"apply", data.string(), "x", go.string()}, log());
    OtherShell y({"apply", data.string(), "y", go.string()}, log());
    x.wait_ready();
    y.wait_ready();
    spit(go, "");
    ASSERT_EQ(x.wait(), 0) << child_log();
    ASSERT_EQ(y.wait(), 0) << child_log();

    auto pointer = cache->read_pointer();
    ASSERT_TRUE(pointer && *pointer);
    EXPECT_TRUE(**pointer == "x" || **pointer == "y") << **pointer;
    if (!cache->is_staged(**pointer)) ++lost;
    auto current = cache->load_current();  // what an offline start opens
    ASSERT_TRUE(current);
    EXPECT_TRUE(*current);
  }
  EXPECT_EQ(lost, 0) << "rounds of 60 whose pointer named a deleted version";
}

}  // namespace
