#include "coding_tools/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace quibel::coding_tools {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kDrainAfterExit = std::chrono::milliseconds(200);
// The wait of an abandoned child: no limit that matters, its thread ends when the child does.
constexpr auto kUntilItEnds = std::chrono::hours(24 * 365);

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

std::vector<std::string> child_environment(const ProcessCommand& command) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : command.env)
      replaced = replaced || (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=');
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : command.env) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Sets the child's stream to the null device or to the write end of a new pipe, whose read end is
// returned. Both ends are close-on-exec in the shell.
int stream_action(FileActions& fa, int target, Stdio how, UniqueFd& read_end, UniqueFd& write_end) {
  if (how == Stdio::Null) return posix_spawn_file_actions_addopen(&fa.fa, target, "/dev/null", O_WRONLY, 0);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errno;
  read_end = UniqueFd(p[0]);
  write_end = UniqueFd(p[1]);
  return posix_spawn_file_actions_adddup2(&fa.fa, p[1], target);
}

void reap_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool has_exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Reads what is there; false at end of stream or on error.
bool read_some(UniqueFd& fd, std::string& into) {
  char buf[8192];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  fd.reset();
  return false;
}

}  // namespace

Result<Child, int> start_process(const ProcessCommand& command) {
  FileActions fa;
  SpawnAttr sa;
  UniqueFd out_read, out_write, err_read, err_write;
  int rc = posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = stream_action(fa, 1, command.out, out_read, out_write);
  if (rc == 0) rc = stream_action(fa, 2, command.err, err_read, err_write);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
  if (rc == 0 && command.cwd) rc = posix_spawn_file_actions_addchdir_np(&fa.fa, command.cwd->c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&sa.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&sa.attr, &all);
  if (rc != 0) return err(rc);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(command.program);
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_strings = child_environment(command);
  std::vector<char*> argv = pointers(argv_strings), envp = pointers(env_strings);
  pid_t pid = -1;
  const bool is_path = command.program.find('/') != std::string::npos;
  rc = is_path ? ::posix_spawn(&pid, command.program.c_str(), &fa.fa, &sa.attr, argv.data(), envp.data())
               : ::posix_spawnp(&pid, command.program.c_str(), &fa.fa, &sa.attr, argv.data(), envp.data());
  if (rc != 0) return err(rc);
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  for (UniqueFd* fd : {&out_read, &err_read})
    if (*fd) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  return Child(pid, UniqueFd(pidfd >= 0 ? static_cast<int>(pidfd) : -1), std::move(out_read), std::move(err_read));
}

void Child::release() {
  if (pid_ <= 0) return;
  out_.reset();
  err_.reset();
  pidfd_.reset();
  const pid_t pid = std::exchange(pid_, -1);
  // A detached reaper of its own, not a task of the runtime's pools: a terminal or a coding tool may
  // run for hours, and a pool thread waiting for it that long would be one fewer for everyone else.
  // It waits for this one child and touches nothing else.
  try {
    std::thread(reap_blocking, pid).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: the child still runs; it stays a zombie after it exits.
  }
}

void Child::abandon() {
  // The same for a child whose output nobody reads any more: its own detached thread drains and reaps it.
  try {
    std::thread([child = Child(std::move(*this))]() mutable {
      try {
        child.discard_output_ = true;  // nobody reads it, and the child may talk for hours
        static_cast<void>(child.wait_with_output(kUntilItEnds, Group::Leave));
      } catch (...) {
        // Out of memory for its output: the child is released on the way out and still reaped.
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the child, now owned by the lambda that was never run, was released on its way out.
  }
}

void Child::reap_now(bool kill_group) {
  if (kill_group) ::kill(-pid_, SIGKILL);  // before reaping: the unreaped leader keeps the group id ours
  reap_blocking(pid_);
}

Result<Child::Finished, std::pair<Child::WaitFailure, int>> Child::wait_with_output(std::chrono::milliseconds limit,
                                                                                    Group group) {
  const auto deadline = SteadyClock::now() + limit;
  std::optional<SteadyClock::time_point> exited_at;
  Finished done{0, {}, {}};
  for (;;) {
    const auto now = SteadyClock::now();
    if (!exited_at && has_exited(pid_)) exited_at = now;
    const bool pipes_open = out_ || err_;
    if (exited_at && (!pipes_open || now >= *exited_at + kDrainAfterExit)) break;
    if (!exited_at && now >= deadline) {
      if (group == Group::Kill) {
        reap_now(true);
        pid_ = -1;
      } else {
        abandon();
      }
      return err(std::make_pair(WaitFailure::TimedOut, 0));
    }
    const auto until = exited_at ? *exited_at + kDrainAfterExit : deadline;
    // Capped, so that a long limit still fits poll's int; the loop comes round again.
    auto wait_ms = std::min<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1,
                                       60'000);
    pollfd fds[3];
    nfds_t n = 0;
    if (!exited_at && pidfd_) fds[n++] = {pidfd_.get(), POLLIN, 0};
    else if (!exited_at) wait_ms = std::min<long long>(wait_ms, 10);  // no pidfd: look again soon
    const nfds_t pipes_from = n;
    if (out_) fds[n++] = {out_.get(), POLLIN, 0};
    if (err_) fds[n++] = {err_.get(), POLLIN, 0};
    const int ready = ::poll(fds, n, static_cast<int>(wait_ms));
    if (ready < 0 && errno != EINTR) {
      const int e = errno;
      if (group == Group::Kill) {
        reap_now(true);
        pid_ = -1;
      } else {
        release();
      }
      return err(std::make_pair(WaitFailure::Failed, e));
    }
    for (nfds_t i = pipes_from; ready > 0 && i < n; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      UniqueFd& fd = fds[i].fd == out_.get() ? out_ : err_;
      read_some(fd, &fd == &out_ ? done.out : done.err);
    }
    if (discard_output_) {
      done.out.clear();
      done.err.clear();
    }
  }
  out_.reset();
  err_.reset();
  if (group == Group::Kill) ::kill(-pid_, SIGKILL);
  while (::waitpid(pid_, &done.status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return done;
}

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return name ? fmt::format("signal: {} (SIG{})", WTERMSIG(status), name) : fmt::format("signal: {}", WTERMSIG(status));
  }
  return fmt::format("status: {}", status);
}

bool exited_successfully(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace quibel::coding_tools
