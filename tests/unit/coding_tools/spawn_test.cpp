// Launcher files on disk and process control.
#include "coding_tools/spawn.hpp"
#include "deadline.hpp"
#include "unit/support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace quibel::coding_tools;
using namespace std::chrono_literals;
using Code = CodingToolErrorCode;
namespace fs = std::filesystem;

namespace {

// Fixture whose tests each get a fresh temporary folder, with helpers to read a path's permission
// bits and to backdate its timestamps.
class SpawnDir : public ::testing::Test {
 protected:
  // lstat reports a symlink's own mode, not its target's. Masking with 07777 drops the file-type
  // bits, so the result compares directly with values such as 0700. The lstat result is not
  // checked; on failure st stays zeroed and the mode reads as 0.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  // Sets both the access and modification times to `by` seconds before now, and a negative `by`
  // puts them in the future. AT_SYMLINK_NOFOLLOW changes a link's own times, which the sweep test
  // needs for launch-link.
  static void age(const fs::path& p, std::chrono::seconds by) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const timespec t[2] = {{now.tv_sec - by.count(), now.tv_nsec}, {now.tv_sec - by.count(), now.tv_nsec}};
    // An ASSERT inside a void helper returns only from the helper. The failure is recorded, but
    // the calling test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
  }
  quibel::testing::TempDir tmp_;
  // Members are initialised in declaration order, so tmp_ must stay above dir_, or dir_ would read
  // the path of an unconstructed TempDir.
  const fs::path dir_ = tmp_.path();
};

TEST_F(SpawnDir, LauncherFolderIsPrivateAndRealFolder) {
  const auto made = launcher_dir(dir_.string());
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(*made, (dir_ / "coding-tools").string());
  EXPECT_EQ(mode_of(*made), 0700u);
  ::chmod(made->c_str(), 0755);
  ASSERT_TRUE(launcher_dir(dir_.string()).ok());
  EXPECT_EQ(mode_of(*made), 0700u);  // tightened

  const fs::path other = dir_ / "other";
  fs::create_directories(other / "real");
  // A symlink named coding-tools that points at a real directory must be refused, not followed.
  fs::create_symlink(other / "real", other / "coding-tools");
  const auto link = launcher_dir(other.string());
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().code, Code::io);
  EXPECT_TRUE(link.error().message.starts_with("create the launcher directory: "));
  EXPECT_EQ(launcher_dir(std::nullopt).error().message, "unknown path");

  // The shared helper leaves an existing folder's mode alone and makes missing parents 0700.
  fs::create_directories(dir_ / "open");
  ::chmod((dir_ / "open").c_str(), 0755);
  // Unlike launcher_dir, create_private_dir leaves this existing 0755 folder as it is.
  ASSERT_TRUE(create_private_dir((dir_ / "open").string()).ok());
  EXPECT_EQ(mode_of(dir_ / "open"), 0755u);
  ASSERT_TRUE(create_private_dir((dir_ / "a/b").string()).ok());
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  std::ofstream(dir_ / "file") << "x";
  // The path runs through a regular file, so creation fails and the error's detail JSON names the
  // kind.
  EXPECT_EQ(create_private_dir((dir_ / "file/sub").string()).error().detail->dump(), R"({"kind":"NotADirectory"})");
}

// Ages against the 3600s limit: launch-old at 3601s goes and launch-new at 3599s stays. "launcher"
// and "launch" stay at 7200s, so only names that begin with "launch-" are removed. The
// future-dated file and the old directory also stay.
TEST_F(SpawnDir, SweepRemovesOnlyOldLauncherFiles) {
  const std::vector<std::pair<std::string, std::chrono::seconds>> files = {
      {"launch-old", 3601s}, {"launch-new", 3599s}, {"launcher", 7200s}, {"launch", 7200s}, {"launch-future", -60s}};
  for (const auto& [name, by] : files) {
    std::ofstream(dir_ / name) << "x";
    age(dir_ / name, by);
  }
  fs::create_directory(dir_ / "launch-dir");
  age(dir_ / "launch-dir", 7200s);
  // The link dangles, so its own presence can only be checked with is_symlink, not exists.
  fs::create_symlink("/nonexistent", dir_ / "launch-link");
  age(dir_ / "launch-link", 7200s);
  sweep_stale(dir_.string(), 3600s);
  EXPECT_FALSE(fs::exists(dir_ / "launch-old"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "launch-link"));  // the link itself goes, its target is not looked at
  for (const char* kept : {"launch-new", "launcher", "launch", "launch-future", "launch-dir"})
    EXPECT_TRUE(fs::exists(dir_ / kept)) << kept;
  sweep_stale((dir_ / "missing").string(), 3600s);  // never fails
}

TEST_F(SpawnDir, WritesNewFilesWithExactModes) {
  ::umask(0077 | 0100);  // an odd mask must not change the modes
  const std::vector<PlannedFile> files = {{(dir_ / "sub/launch-a.sh").string(), "#!/bin/sh\n", true, false},
                                          {(dir_ / "sub/launch-a.ps1").string(), "x", false, true}};
  ASSERT_TRUE(write_planned_files(files).ok());
  ::umask(022);
  EXPECT_EQ(mode_of(dir_ / "sub"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "sub/launch-a.sh"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "sub/launch-a.ps1"), 0600u);
  // The content "x" is one byte, yet the file holds four, so that planned file gets three bytes
  // beyond what was given.
  EXPECT_EQ(fs::file_size(dir_ / "sub/launch-a.ps1"), 4u);

  // launch-a.sh already exists, so this batch fails with EEXIST (errno 17). The later launch-b.sh
  // is not written, and launch-a.sh keeps its 10 bytes from "#!/bin/sh\n".
  const std::vector<PlannedFile> again = {{(dir_ / "sub/launch-a.sh").string(), "new", true, false},
                                          {(dir_ / "sub/launch-b.sh").string(), "b", true, false}};
  const auto clash = write_planned_files(again);
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().code, Code::io);
  EXPECT_EQ(clash.error().message, "write a launcher file: File exists (os error 17)");
  EXPECT_FALSE(fs::exists(dir_ / "sub/launch-b.sh"));
  EXPECT_EQ(fs::file_size(dir_ / "sub/launch-a.sh"), 10u);  // untouched

  // A dangling symlink at the planned path must make the write fail, without creating the link's
  // target through it.
  fs::create_symlink(dir_ / "target", dir_ / "sub/launch-c.sh");
  EXPECT_FALSE(write_planned_files({{(dir_ / "sub/launch-c.sh").string(), "c", true, false}}).ok());
  EXPECT_FALSE(fs::exists(dir_ / "target"));
}

// Runs `script` through /bin/sh -c with no extra environment. `wait` chooses between waiting for
// the outcome and releasing the child.
PlannedCommand sh(std::string script, bool wait) {
  return PlannedCommand{"/bin/sh", {"-c", std::move(script)}, {}, std::nullopt, wait, 2};
}

// A waited command that succeeds gives nullopt, and a released one gives its pid. The limit
// defaults to the test deadline.
quibel::Result<std::optional<pid_t>, CodingToolError> run(const PlannedCommand& c, std::chrono::milliseconds limit = quibel::test::deadline(10s)) {
  return run_planned_command(to_std_command(c), c, limit);
}

TEST(Process, WaitedOpenerOutcomes) {
  // A nonzero exit takes its message from stderr with the spaces around it trimmed. Output on
  // stdout alone gives the bare message.
  EXPECT_EQ(*run(sh("exit 0", true)), std::nullopt);
  EXPECT_EQ(run(sh("echo '  no such app  ' >&2; exit 1", true)).error().message,
            "the terminal could not be opened: no such app");
  EXPECT_EQ(run(sh("echo out; exit 3", true)).error().message, "the terminal could not be opened");

  // A grandchild that keeps the pipe open does not hold the answer for its lifetime.
  const auto t0 = std::chrono::steady_clock::now();
  // The backgrounded sleep inherits the pipes, yet the answer comes once sh itself exits, well
  // within 5s rather than after 30s.
  EXPECT_EQ(*run(sh("sleep 30 & exit 0", true)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // Much output on both pipes does not dead-lock the wait.
  EXPECT_EQ(*run(sh("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2", true)), std::nullopt);
}

// The first line a child writes to `file`, waited for generously; empty when it never comes.
std::string await_line(const fs::path& file) {
  // Each try reopens the file, so a file not yet created or still empty is simply read again on
  // the next try.
  std::string line;
  const bool came = quibel::test::eventually([&] {
    std::ifstream in(file);
    return std::getline(in, line) && !line.empty();
  });
  return came ? line : std::string();
}

TEST(Process, OpenerPastItsLimitIsReleasedNotKilled) {
  quibel::testing::TempDir tmp;
  const fs::path opener = tmp.path() / "opener", window = tmp.path() / "window", late = tmp.path() / "late";
  // Like an opener that shows a file manager and stays in the foreground with it: the window
  // shares the opener's group, and the opener still writes to its pipes after the limit.
  const std::string script = "echo $$ > '" + opener.string() + "'; sleep 60 & echo $! > '" + window.string() +
                             "'; sleep 1; echo late >&2; echo done > '" + late.string() + "'";
  const auto start = std::chrono::steady_clock::now();
  // The 300ms limit is given directly; the script sleeps a full second before its late writes, so
  // the limit always passes first.
  const auto slow = run(sh(script, true), 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().code, Code::terminal_launch_failed);
  // The 300ms limit is written in seconds as 0.3.
  EXPECT_EQ(slow.error().message, "the terminal did not start within 0.3 seconds");

  // "done" is written only after the limit has passed and after a write to stderr, so it shows the
  // opener was neither killed nor stopped by SIGPIPE.
  EXPECT_EQ(await_line(late), "done");
  const std::string window_pid = await_line(window);
  ASSERT_FALSE(window_pid.empty());
  // Signal 0 sends nothing and only checks that the process still exists.
  EXPECT_EQ(::kill(std::stoi(window_pid), 0), 0) << "the window the opener showed was closed";
  // Reaped once it ended on its own: no zombie stays behind.
  const fs::path proc = "/proc/" + await_line(opener);
  EXPECT_TRUE(quibel::test::eventually([&] { return !fs::exists(proc); }));
  ::kill(std::stoi(window_pid), SIGKILL);
}

TEST(Process, StartFailuresAndReleasedChildren) {
  // Program path, no arguments, no environment, released.
  const PlannedCommand missing{"/nonexistent/term", {}, {}, std::nullopt, false, 2};
  const auto e = run(missing);
  EXPECT_EQ(e.error().code, Code::terminal_not_available);
  // A missing program maps to terminal_not_available.
  EXPECT_EQ(e.error().message, "/nonexistent/term could not be started because it was not found");
  quibel::testing::TempDir tmp;
  const fs::path plain = tmp.path() / "plain";
  std::ofstream(plain) << "x";
  // Read and write without execute, so exec fails with EACCES (os error 13).
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  const PlannedCommand not_exec{plain.string(), {}, {}, std::nullopt, false, 2};
  EXPECT_EQ(run(not_exec).error().message, plain.string() + " could not be started: Permission denied (os error 13)");

  // A released child writing to stderr lives on (no SIGPIPE), in its own group, with the added PATH.
  const fs::path marker = tmp.path() / "m";
  // The script prints its PATH, its own pid and its process group. The check below covers the PATH
  // and the pid, which must equal the pid run returned.
  PlannedCommand term = sh("echo noise >&2; echo \"$PATH $$ $(ps -o pgid= -p $$)\" > '" + marker.string() + "'", false);
  // PATH puts /only/this first and keeps /usr/bin and /bin, so sh can still find ps.
  term.env = {{"PATH", "/only/this:/usr/bin:/bin"}};
  const auto pid = run(term);
  ASSERT_TRUE(pid.ok());
  ASSERT_TRUE(pid->has_value());
  const std::string line = await_line(marker);
  EXPECT_TRUE(line.starts_with("/only/this:/usr/bin:/bin " + std::to_string(**pid))) << line;
}

TEST(Process, ChildGetsNoInheritedDescriptors) {
  // If this descriptor were inherited, the child's listing would include it as well as ls's own
  // directory descriptor, making it longer than 0 to 3.
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaked, 3);
  // stdout is piped so the listing can be captured, and stderr goes to null.
  auto child = start_process({"/bin/sh", {"-c", "ls /proc/self/fd"}, std::nullopt, {}, Stdio::Pipe, Stdio::Null});
  ASSERT_TRUE(child.ok());
  auto done = child->wait_with_output(quibel::test::deadline(10s), Child::Group::Leave);
  ::close(leaked);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->out, "0\n1\n2\n3\n");  // 3 is ls's own listing of /proc/self/fd
}

}  // namespace
