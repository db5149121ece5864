// Taking over the previous version's copies across processes: each sync is a new process
// (bundle_sync_child), and whatever the copy's stamp says, it is hashed before it is taken over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "bundle/cache.hpp"
#include "child_process.hpp"
#include "unit/bundle/loopback_host.hpp"
#include "unit/bundle/test_support.hpp"

namespace fs = std::filesystem;
using bundle_test::slurp;
using bundle_test::spit;

namespace {

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

class ReuseAcrossProcesses : public ::testing::Test {
 protected:
  ReuseAcrossProcesses() {
    spit(src() / "index.html", "<!doctype html>");
    spit(src() / "assets/app.js", std::string(4096, 'a'));
    host_.emplace(src());
  }
  fs::path src() const { return tmp_.path() / "src"; }
  fs::path root() const { return tmp_.path() / "cache"; }

  // One sync in a new process; gives what it logged.
  std::string sync() {
    const fs::path log = tmp_.path() / "child.log";
    fs::remove(log);
    bundle_test::ChildProcess child(QUIBEL_SYNC_CHILD, {root().string(), host_->manifest_url()}, 3, log);
    EXPECT_EQ(child.wait(), 0) << slurp(log);
    return fs::exists(log) ? slurp(log) : "";
  }

  // Rewrites a file in place with other bytes of the same size, and gives it back its time: by its
  // stamp, the same copy.
  static void alter_keeping_stamp(const fs::path& p) {
    const struct stat before = stat_of(p);
    std::string bytes = slurp(p);
    bytes[0] = bytes[0] == 'b' ? 'c' : 'b';
    {
      std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
      f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  bundle_test::TempDir tmp_;
  std::optional<bundle_test::LoopbackHost> host_;
};

}  // namespace

// Version 1 is built by one process, version 2 by the next, after one old copy was altered: the
// copy is hashed, found out and fetched again, whether its stamp was kept or not.
TEST_F(ReuseAcrossProcesses, ANewProcessHashesAnAlteredCopy) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& old_copy)> before_second_sync;
  };
  const Case cases[] = {
      {"copy's stamp kept", [](const fs::path& old) { alter_keeping_stamp(old); }},
      {"copy rewritten (its time moves)", [](const fs::path& old) { spit(old, std::string(4096, 'z')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    spit(src() / "index.html", "<!doctype html>");
    ASSERT_TRUE(host_->host().reload("1"));
    sync();
    const fs::path old = root() / "versions/1/assets/app.js";
    c.before_second_sync(old);
    const std::string altered = slurp(old);

    spit(src() / "index.html", "<!doctype html><p>2");
    ASSERT_TRUE(host_->host().reload("2"));
    const std::string log = sync();
    const fs::path taken = root() / "versions/2/assets/app.js";
    const bool failed_check = log.find("cached copy of " + old.string() + " failed integrity; re-downloading") != std::string::npos;
    EXPECT_NE(stat_of(taken).st_ino, stat_of(old).st_ino);
    EXPECT_EQ(slurp(taken), std::string(4096, 'a'));
    EXPECT_TRUE(failed_check) << log;
    EXPECT_EQ(slurp(old), altered);  // the previous version is never written
  }
}
