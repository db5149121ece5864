// The single-instance guard of a session without D-Bus, over real sockets and real processes.
#include "single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "deadline.hpp"
#include "support/unique_fd.hpp"
#include "unit/support/temp_dir.hpp"

namespace host::gtk {
namespace {

using namespace std::chrono_literals;
using quibel::support::UniqueFd;
using quibel::testing::TempDir;
using Role = SocketGuard::Role;
namespace fs = std::filesystem;

// A uid and gid other than the test's own; switching to them needs root.
constexpr uid_t kOtherUser = 65534;  // nobody
// The arguments a later launch forwards; tests compare what a primary receives against this list.
const std::vector<std::string> kLaunch = {"quibel-desktop", "quibel://callback"};

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // strncpy copies at most one byte less than sun_path holds, and the zeroed struct keeps the last
  // byte zero, so a path that is too long is cut short but stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// Gives an empty UniqueFd when bind or listen fails, so callers check it with ASSERT_TRUE.
UniqueFd listen_at(const fs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un addr = address_of(path);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 8) != 0)
    return {};
  return fd;
}

// Gives an empty UniqueFd when the connection is refused.
UniqueFd connect_to(const fs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un addr = address_of(path);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

// True only when poll reports one ready descriptor within the limit; a timeout gives 0 and an
// error gives -1, and both count as false.
bool readable_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// A later launch in a process of its own, so that a guard that hangs fails the test instead of
// stalling it. None when it did not answer in time.
std::optional<Role> launch_in_child(const fs::path& socket) {
  // The pipe carries a single byte from child to parent, the Role cast to char, so every Role
  // value must fit in a char.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  // In the child, acquire runs with a guard of its own, and _exit ends it without running the exit
  // handlers and test teardown that fork copied from the parent.
  if (pid == 0) {
    SocketGuard guard;
    const char role = static_cast<char>(guard.acquire(socket, kLaunch));
    [[maybe_unused]] auto n = ::write(p[1], &role, 1);
    ::_exit(0);
  }
  ::close(p[1]);
  // The parent's write end is closed just before, so a child that exits without writing makes the
  // read see end of file instead of waiting.
  UniqueFd result(p[0]);
  std::optional<Role> role;
  char c = 0;
  // Only a full one-byte read within the deadline yields a role; anything else leaves nullopt.
  if (readable_within(result.get(), quibel::test::deadline()) && ::read(result.get(), &c, 1) == 1) role = static_cast<Role>(c);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The child has been killed and reaped whatever happened, so a hung acquire does not outlive the
  // check or leave a zombie.
  return role;
}

// A primary whose handler records the launches it was handed.
struct Primary {
  SocketGuard guard;
  std::mutex mutex;
  std::condition_variable changed;
  // Written by the listen handler and read by await_launches, each time under mutex.
  std::vector<std::vector<std::string>> launches;

  // Fails the test if the guard does not become primary, then installs a handler that records each
  // argument list and ignores the second, string, argument.
  explicit Primary(const fs::path& socket) {
    EXPECT_EQ(guard.acquire(socket, {"quibel-desktop"}), Role::Primary);
    guard.listen([this](std::vector<std::string> args, std::string) {
      std::lock_guard lock(mutex);
      launches.push_back(std::move(args));
      changed.notify_all();
    });
  }
  // Waits up to the test deadline for at least n launches, then returns a copy of all recorded so
  // far, which may hold fewer than n, so the caller's comparison fails instead of hanging.
  std::vector<std::vector<std::string>> await_launches(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, quibel::test::deadline(), [&] { return launches.size() >= n; });
    return launches;
  }
};

TEST(SocketGuard, SilentPeersDoNotHoldUpALaunch) {
  TempDir dir;
  {
    // Listens and never answers: the later launch gives up and starts on its own.
    const fs::path socket = dir.path() / "silent-primary";
    // A bare listener that never accepts a connection or sends a reply.
    UniqueFd silent = listen_at(socket);
    ASSERT_TRUE(silent);
    // Failed, not nullopt: the child's acquire gave up and answered within the deadline.
    EXPECT_EQ(launch_in_child(socket), Role::Failed);
  }
  {
    // A client that connects and sends nothing is dropped, and the launch behind it still arrives.
    const fs::path socket = dir.path() / "primary";
    Primary primary(socket);
    // mute connects first and keeps its connection open while sending nothing.
    UniqueFd mute = connect_to(socket);
    ASSERT_TRUE(mute);
    // Forwarded: the child's launch got through even with the silent client ahead of it.
    EXPECT_EQ(launch_in_child(socket), Role::Forwarded);
    EXPECT_EQ(primary.await_launches(1), std::vector<std::vector<std::string>>{kLaunch});
  }
}

TEST(SocketGuard, SocketOfAnotherUserGetsNothingAndIsReplaced) {
  // Switching to another user's ids needs root, so the test is skipped for anyone else.
  if (::geteuid() != 0) GTEST_SKIP() << "planting a socket as another user needs root";
  TempDir dir;
  const fs::path socket = dir.path() / "quibel.instance";
  // ready tells the parent the planter's socket is bound, closing the parent's end of stop ends
  // the planter's loop, and seen carries back the count of bytes received.
  int ready[2], stop[2], seen[2];
  // The OR of the three results is zero only if every pipe was made.
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC) | ::pipe2(stop, O_CLOEXEC) | ::pipe2(seen, O_CLOEXEC), 0);
  ::chmod(dir.path().c_str(), 0777);  // just long enough for the other user to bind in it
  const pid_t planter = ::fork();
  if (planter == 0) {
    // Counts every byte anyone sends to its socket until told to stop.
    ::close(ready[0]);
    ::close(stop[1]);
    ::close(seen[0]);
    // The group ids are dropped first, because once the uid is no longer root the process could
    // not change them.
    if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
      ::_exit(1);
    UniqueFd fd = listen_at(socket);
    if (!fd) ::_exit(1);
    [[maybe_unused]] auto w = ::write(ready[1], "r", 1);
    long received = 0;
    for (;;) {
      // Waits on the listener and the stop pipe together; stop becomes readable, at end of file,
      // once the parent closes its end.
      pollfd fds[2] = {{fd.get(), POLLIN, 0}, {stop[0], POLLIN, 0}};
      ::poll(fds, 2, static_cast<int>(quibel::test::deadline().count()));
      if (fds[0].revents == 0) break;  // nobody else waiting, and told to stop (or timed out)
      // Each connection is read until it closes or stays quiet for the deadline, adding up the
      // bytes.
      UniqueFd c(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      char buf[4096];
      ssize_t n;
      while (c && readable_within(c.get(), quibel::test::deadline()) && (n = ::read(c.get(), buf, sizeof buf)) > 0) received += n;
    }
    // The count is sent as the raw bytes of a long, which the parent reads back into a long.
    [[maybe_unused]] auto r = ::write(seen[1], &received, sizeof received);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(seen[1]);
  ::close(stop[0]);
  char r = 0;
  ASSERT_TRUE(readable_within(ready[0], quibel::test::deadline()) && ::read(ready[0], &r, 1) == 1) << "the planter did not start";
  ::chmod(dir.path().c_str(), 0700);

  SocketGuard guard;
  // The guard becomes primary even though a socket owned by another user already sits at the path.
  EXPECT_EQ(guard.acquire(socket, kLaunch), Role::Primary);
  ::close(stop[1]);
  // Starts at -1 so that a failed read leaves a value the next check rejects.
  long received = -1;
  EXPECT_TRUE(readable_within(seen[0], quibel::test::deadline()) && ::read(seen[0], &received, sizeof received) == sizeof received);
  // Zero bytes means acquire sent nothing to the other user's socket.
  EXPECT_EQ(received, 0) << "the other user's socket was sent the launch";
  struct stat st {};
  // lstat reports a link at the path as the link itself, so the checks see what actually sits
  // there: a socket now owned by the test's user.
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  ::waitpid(planter, nullptr, 0);
  ::close(ready[0]);
  ::close(seen[0]);
}

// Sets XDG_RUNTIME_DIR for one scope and puts the old value back.
class RuntimeDirEnv {
 public:
  // Records any existing value before changing it; nullopt unsets the variable.
  explicit RuntimeDirEnv(const std::optional<fs::path>& value) {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
    if (value) ::setenv("XDG_RUNTIME_DIR", value->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }
  // Puts back the recorded value, or unsets the variable if it was unset at construction.
  ~RuntimeDirEnv() {
    if (old_) ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }

 private:
  std::optional<std::string> old_;
};

TEST(SocketPath, LivesInAFolderOnlyTheUserMayEnter) {
  const std::string id = "quibel-test-" + std::to_string(::getpid());
  // The fallback folder is /tmp/<id>-<euid>.
  const fs::path fallback = fs::path("/tmp") / (id + "-" + std::to_string(::geteuid()));
  TempDir runtime, open_runtime, cache;
  // The folder beneath the user's own cache folder that a case expects when the fallback is
  // unusable.
  const fs::path own = cache.path() / "app/instance";
  ::chmod(open_runtime.path().c_str(), 0755);
  struct Case {
    const char* name;
    std::optional<fs::path> runtime_dir;
    void (*prepare)(const fs::path& fallback);
    fs::path folder;  // empty: no usable folder
  };
  const auto none = [](const fs::path&) {};
  // Each case gives the XDG_RUNTIME_DIR value, how the fallback is planted beforehand, and the
  // folder the socket must land in.
  const Case cases[] = {
      {"runtime folder unset", std::nullopt, none, fallback},
      {"private runtime folder", runtime.path(), none, runtime.path()},
      {"runtime folder others may enter", open_runtime.path(), none, fallback},
      {"relative runtime folder", fs::path("run"), none, fallback},
      {"own fallback left open", std::nullopt,
       [](const fs::path& f) {
         fs::create_directory(f);
         ::chmod(f.c_str(), 0755);
       },
       fallback},
      {"fallback is a link", std::nullopt, [](const fs::path& f) { fs::create_directory_symlink("/tmp", f); }, own},
      {"fallback is a file", std::nullopt, [](const fs::path& f) { std::ofstream(f.string()) << "planted"; }, own},
  };
  // Both folders are removed first so that one case's folder does not carry into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fallback);
    fs::remove_all(own);
    c.prepare(fallback);
    // The variable is set for this iteration only and restored when env is destroyed.
    RuntimeDirEnv env(c.runtime_dir);
    const fs::path socket = default_socket_path(id, own);
    EXPECT_EQ(socket.parent_path(), c.folder);
    if (c.folder.empty()) {
      EXPECT_TRUE(socket.empty());
      continue;
    }
    EXPECT_EQ(socket.filename(), id + ".instance");
    struct stat st {};
    // lstat makes a link fail S_ISDIR; the folder must be a real directory owned by the user with
    // mode exactly 0700.
    ASSERT_EQ(::lstat(c.folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  {
    SCOPED_TRACE("no usable folder at all");
    fs::remove_all(fallback);
    // With the fallback a link and the own folder's parent a plain file, neither folder can be
    // used.
    fs::create_directory_symlink("/tmp", fallback);
    RuntimeDirEnv env(std::nullopt);
    std::ofstream((cache.path() / "a-file").string()) << "not a folder";
    // A path beneath a regular file cannot become a directory, so no socket path is given.
    EXPECT_TRUE(default_socket_path(id, cache.path() / "a-file/instance").empty());
    SocketGuard guard;
    EXPECT_EQ(guard.acquire(fs::path(), kLaunch), Role::Failed);  // never an abstract socket anyone can reach
  }
  // The fallback sits in the shared /tmp, so it is removed after the cases.
  fs::remove_all(fallback);
}

// Two launches while the shared folder in /tmp is another user's, or is not a folder at all: both
// meet in the folder beneath the user's own, and the later one hands its launch to the first.
TEST(SocketPath, WithTheSharedFolderTakenALaterLaunchStillReachesTheFirst) {
  const std::string id = "quibel-test-" + std::to_string(::getpid());
  const fs::path shared = fs::path("/tmp") / (id + "-" + std::to_string(::geteuid()));
  TempDir cache;
  RuntimeDirEnv env(std::nullopt);
  struct Case {
    const char* name;
    void (*plant)(const fs::path& shared);
  };
  // The file case always runs; the other-user case needs root to chown.
  std::vector<Case> cases = {{"a file", [](const fs::path& f) { std::ofstream(f.string()) << "planted"; }}};
  if (::geteuid() == 0) {
    cases.push_back({"another user's folder", [](const fs::path& f) {
                       fs::create_directory(f);
                       ASSERT_EQ(::chown(f.c_str(), kOtherUser, kOtherUser), 0);
                     }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(shared);
    c.plant(shared);
    // Each case gets its own folder, named after the case, so cases do not share a socket.
    const fs::path own = cache.path() / c.name / "instance";
    const fs::path socket = default_socket_path(id, own);
    // ASSERT because if the path were elsewhere, the checks below would not test this folder.
    ASSERT_EQ(socket.parent_path(), own);
    Primary first(socket);
    // The path is worked out again for the child, as a separate launch would do.
    EXPECT_EQ(launch_in_child(default_socket_path(id, own)), Role::Forwarded);
    EXPECT_EQ(first.await_launches(1), std::vector<std::vector<std::string>>{kLaunch});
  }
  // The planted file or folder in /tmp is removed once all cases are done.
  fs::remove_all(shared);
}

}  // namespace
}  // namespace host::gtk
