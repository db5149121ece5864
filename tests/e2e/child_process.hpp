// Programs the end-to-end tests start: this process's environment with a few entries replaced, and
// an end by pid that also waits for every process the program started (WebKit's helpers).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "deadline.hpp"

extern char** environ;

namespace e2e {

// `overrides` replace or add "NAME=VALUE" entries of this process's environment; a bare "NAME"
// removes that entry. Standard output and error go to `output` when given. With `own_session` the
// program leads a session and process group of its own, as a command started from a terminal leads
// its job. Gives the pid, or -1.
inline pid_t start(const std::filesystem::path& program, const std::vector<std::string>& overrides,
                   const std::vector<std::string>& args = {},
                   const std::optional<std::filesystem::path>& output = std::nullopt, bool own_session = false) {
  std::vector<std::string> entries;
  for (const auto& o : overrides) {
    if (o.find('=') != std::string::npos) entries.push_back(o);
  }
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& o : overrides) replaced = replaced || o == name || o.starts_with(name + "=");
    if (!replaced) entries.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output) {
    posix_spawn_file_actions_addopen(&actions, 1, output->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_session) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv_text[0].c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits up to `limit` (a deadline) for `pid`; gives its exit status, or -1 (killed at the limit, or
// by a signal).
inline int wait_for_exit(pid_t pid, std::chrono::milliseconds limit = quibel::test::deadline()) {
  int status = 0;
  if (!quibel::test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }, limit)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The text of /proc/PID/stat; empty when the process is gone, also when it ends during the read
// (libstdc++ then throws from the stream's read).
inline std::string proc_stat(const std::filesystem::path& dir) {
  try {
    std::ifstream stat(dir / "stat");
    return std::string((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

// The processes whose parent is `pid`, and theirs, from /proc.
inline std::set<pid_t> descendants(pid_t pid) {
  std::set<pid_t> found;
  bool grew = true;
  while (grew) {
    grew = false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string text = proc_stat(entry.path());
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      pid_t parent = 0;
      if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
      const pid_t child = std::stoi(name);
      if ((parent == pid || found.count(parent) != 0) && found.insert(child).second) grew = true;
    }
  }
  return found;
}

// Whether `pid` still runs (a zombie has ended).
inline bool alive(pid_t pid) {
  const std::string text = proc_stat("/proc/" + std::to_string(pid));
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A started program, ended with everything it started when the owner goes.
class Child {
 public:
  Child(const std::filesystem::path& program, const std::vector<std::string>& overrides,
        const std::vector<std::string>& args = {}, const std::optional<std::filesystem::path>& output = std::nullopt,
        bool own_session = false)
      : pid_(start(program, overrides, args, output, own_session)), own_session_(own_session) {}
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Looked at without reaping it, so that stop() still collects its status.
  bool running() const {
    siginfo_t info{};
    return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

  // For a program started with `own_session`: interrupts its whole group, as Ctrl-C in a terminal
  // does, and gives its exit status (128 + the signal when a signal ended it), or -1 when it did not
  // end within `limit`.
  int interrupt(std::chrono::milliseconds limit) { return end_with(SIGINT, limit); }

  // Sends `signal` to the program (to its whole group when it leads one) and gives its exit status
  // as interrupt() does.
  int end_with(int signal, std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    ::kill(own_session_ ? -pid_ : pid_, signal);
    int status = 0;
    if (!quibel::test::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, limit)) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Asks the program to end, then makes sure it and its helpers have: each gets the deadline for
  // 10 s after its SIGTERM, then SIGKILL.
  void stop() {
    if (pid_ <= 0) return;
    const std::set<pid_t> helpers = descendants(pid_);
    const auto limit = quibel::test::deadline(std::chrono::seconds(10));
    ::kill(own_session_ ? -pid_ : pid_, SIGTERM);
    (void)wait_for_exit(std::exchange(pid_, -1), limit);
    for (const pid_t helper : helpers) {
      // A helper first gets the time to notice that its parent is gone.
      if (!quibel::test::eventually([helper] { return !alive(helper); }, limit)) ::kill(helper, SIGKILL);
    }
  }

 private:
  pid_t pid_;
  bool own_session_;
};

}  // namespace e2e
