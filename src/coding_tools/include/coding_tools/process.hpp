// Child processes of the launcher: started with posix_spawn from an argv (never a shell line), in a
// session and process group of their own, with default signal handling and no inherited descriptor
// beyond the three standard ones. Every child is reaped.
#pragma once

#include "support/result.hpp"
#include "support/unique_fd.hpp"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quibel::coding_tools {

using support::UniqueFd;

enum class Stdio { Null, Pipe };

struct ProcessCommand {
  std::string program;  // a path, or a bare name looked up on the shell's PATH
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the inherited environment
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
};

class Child {
 public:
  Child(pid_t pid, UniqueFd pidfd, UniqueFd out, UniqueFd err)
      : pid_(pid), pidfd_(std::move(pidfd)), out_(std::move(out)), err_(std::move(err)) {}
  Child(Child&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), pidfd_(std::move(o.pidfd_)), out_(std::move(o.out_)), err_(std::move(o.err_)) {}
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  // A child that was neither waited for nor released is released: it keeps running and is reaped.
  ~Child() { release(); }

  pid_t pid() const { return pid_; }
  // Leaves the child running; its pipes are closed and a background thread reaps it when it exits.
  void release();

  struct Finished {
    int status;  // as waitpid reports it
    std::string out;
    std::string err;
  };
  enum class WaitFailure { TimedOut, Failed };
  // What becomes of the child's process group when the wait ends. Kill: the group is killed, whether
  // the child exited or the limit passed. Leave: the group lives on (an opener may have shown a
  // window in it); a child still running at the limit is handed to a background thread that keeps
  // draining its pipes and reaps it when it exits.
  enum class Group { Kill, Leave };
  // Collects both pipes while waiting, up to the limit counted from now. After the child exits,
  // output still held open by a grandchild is read briefly, then given up.
  Result<Finished, std::pair<WaitFailure, int>> wait_with_output(std::chrono::milliseconds limit, Group group);

 private:
  void reap_now(bool kill_group);
  void abandon();
  pid_t pid_;
  UniqueFd pidfd_, out_, err_;
  bool discard_output_ = false;
};

// The errno of the failure when the program cannot be started.
Result<Child, int> start_process(const ProcessCommand& command);

// "exit status: N" or "signal: N (SIGNAME)".
std::string exit_status_text(int status);
bool exited_successfully(int status);

}  // namespace quibel::coding_tools
