// Kills a cache sync (sync_child.cpp, against a loopback bundle host) at random moments of each of
// its steps and checks what every kill leaves: the pointer parses and names a complete version
// that matches its manifest, no other version changed, and the next sync succeeds. The versions
// served come round again, so a version deleted by a prune is built anew over what the prune left.
// QUIBEL_BUNDLE_KILLS sets the number of kills (default 40); the random seed is printed, and
// QUIBEL_BUNDLE_KILL_SEED sets it to replay a run.
#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "bundle/cache.hpp"
#include "bundle/download.hpp"
#include "bundle_host.hpp"
#include "integration/bundle/child_process.hpp"
#include "support/unique_fd.hpp"
#include "unit/bundle/loopback_host.hpp"
#include "unit/bundle/test_support.hpp"

namespace fs = std::filesystem;
namespace qb = quibel::bundle;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kSteps = "FBPCX";  // fetch, build, promote, make current, prune
constexpr int kVersions = 4;
constexpr int kFiles = 120;

// Version k's files: two in three are the same in every version (taken over by links), the others
// its own.
void write_version(const fs::path& src, int k) {
  fs::remove_all(src);
  for (int i = 0; i < kFiles; ++i) {
    std::string body = (i % 3 == 0 ? "v" + std::to_string(k) : std::string("shared")) + " file " + std::to_string(i);
    body.resize(4096, static_cast<char>('a' + i % 26));
    bundle_test::spit(src / ("d" + std::to_string(i % 6)) / ("f" + std::to_string(i) + ".js"), body);
  }
}

// The child with its steps on descriptor 3 and its standard error appended to `log`.
class Sync {
 public:
  Sync(const fs::path& root, const std::string& url, const fs::path& log)
      : child_(QUIBEL_SYNC_CHILD, {root.string(), url}, 3, log) {}

  // The next step the child starts and when it was seen; none once the child has ended.
  std::optional<std::pair<char, Clock::time_point>> next_step() {
    if (!child_.output_ready()) throw std::runtime_error("the sync hangs");
    char c = 0;
    if (::read(child_.output(), &c, 1) != 1) return std::nullopt;
    return std::pair(c, Clock::now());
  }
  void kill() { child_.kill(); }
  int wait() { return child_.wait(); }

 private:
  bundle_test::ChildProcess child_;
};

class KillTest : public ::testing::Test {
 protected:
  KillTest() {
    write_version(src(), 0);
    host_.emplace(src(), "v0");
    expected_["v0"] = host_manifest("v0");
  }
  fs::path src() const { return tmp_.path() / "src"; }
  fs::path root() const { return tmp_.path() / "cache"; }
  fs::path log() const { return tmp_.path() / "child.log"; }

  std::string host_manifest(const std::string& version) { return *quibel::devserver::generate_manifest(src(), version); }

  void serve(int k) {
    const std::string version = "v" + std::to_string(k);
    write_version(src(), k);
    ASSERT_TRUE(host_->host().reload(version));
    expected_[version] = host_manifest(version);
  }

  // A sync left alone; it must succeed. Notes how long each step took.
  void sync_whole() {
    Sync sync(root(), host_->manifest_url(), log());
    std::optional<std::pair<char, Clock::time_point>> last;
    while (auto step = sync.next_step()) {
      if (last) took_[last->first] = step->second - last->second;
      last = step;
    }
    ASSERT_EQ(sync.wait(), 0) << bundle_test::slurp(log());
  }

  // A sync killed after a random part of `step`.
  void sync_killed(char step, std::mt19937& rng) {
    Sync sync(root(), host_->manifest_url(), log());
    while (auto s = sync.next_step()) {
      if (s->first != step) continue;
      const auto span = std::chrono::duration_cast<std::chrono::microseconds>(took_[step]).count();
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long>(0, span)(rng)));
      break;
    }
    sync.kill();
    sync.wait();
  }

  // The pointer names a complete version, and every version folder is whole and as served.
  void expect_sound(const std::string& when) {
    auto cache = qb::BundleCache::open(root());
    ASSERT_TRUE(cache) << when;
    auto pointer = cache->read_pointer();
    ASSERT_TRUE(pointer && *pointer) << when << ": the pointer does not parse";
    auto current = cache->load_current();
    ASSERT_TRUE(current && *current) << when << ": the pointer names " << **pointer << ", which is incomplete";
    for (const auto& e : fs::directory_iterator(root() / "versions")) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("\\deleting-")) continue;  // what a cut-short prune leaves; the next one removes it
      ASSERT_TRUE(e.is_directory() && !e.is_symlink()) << when << ": " << name;
      auto manifest = qb::read_cached(e.path());
      ASSERT_TRUE(manifest && *manifest) << when << ": version " << name << " has no manifest";
      ASSERT_EQ(expected_.count(name), 1u) << when << ": " << name;
      EXPECT_EQ(*(*manifest)->to_json(), *qb::Manifest::from_slice(expected_[name])->to_json()) << when << ": " << name;
      for (const auto& f : (*manifest)->files)
        EXPECT_EQ(qb::file_sha256(e.path() / f.path).value_or("missing"), f.sha256) << when << ": " << name << "/" << f.path;
    }
  }

  bundle_test::TempDir tmp_;
  std::optional<bundle_test::LoopbackHost> host_;
  std::map<std::string, std::string> expected_;
  std::map<char, Clock::duration> took_;
};

}  // namespace

TEST_F(KillTest, EveryKillLeavesACacheTheNextSyncCompletes) {
  const char* asked = std::getenv("QUIBEL_BUNDLE_KILLS");
  const int kills = asked != nullptr ? std::atoi(asked) : 40;
  const char* replay = std::getenv("QUIBEL_BUNDLE_KILL_SEED");
  const unsigned seed = replay != nullptr ? static_cast<unsigned>(std::strtoul(replay, nullptr, 10)) : std::random_device{}();
  std::mt19937 rng(seed);
  std::printf("kill test seed %u (QUIBEL_BUNDLE_KILL_SEED=%u replays it)\n", seed, seed);
  std::fflush(stdout);
  SCOPED_TRACE("seed " + std::to_string(seed));

  sync_whole();
  expect_sound("first sync");
  for (int i = 1; i <= kills && !HasFatalFailure(); ++i) {
    const int k = i % kVersions;
    serve(k);
    const char step = kSteps[static_cast<std::size_t>(i) % kSteps.size()];
    sync_killed(step, rng);
    const std::string when = "kill " + std::to_string(i) + " in step " + step + " of v" + std::to_string(k);
    expect_sound(when);
    sync_whole();
    auto current = qb::BundleCache::open(root())->load_current();
    ASSERT_TRUE(current && *current) << when;
    EXPECT_EQ((*current)->version, "v" + std::to_string(k)) << when;
    expect_sound("sync after " + when);
  }
}
