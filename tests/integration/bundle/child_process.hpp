// A child process of a test: started with its arguments, the write end of a pipe as its
// descriptor `out_fd`, and its standard error appended to a log file; killed if still running when
// dropped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "deadline.hpp"
#include "support/unique_fd.hpp"

extern char** environ;

namespace bundle_test {

class ChildProcess {
 public:
  ChildProcess(const char* program, std::vector<std::string> args, int out_fd, const std::filesystem::path& log) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    out_.reset(p[0]);
    // Above the descriptors a child is given, so that its dup2 drops close-on-exec.
    const quibel::support::UniqueFd writer(::fcntl(p[1], F_DUPFD_CLOEXEC, 10));
    ::close(p[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writer.get(), out_fd);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("posix_spawn");
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      kill();
      wait();
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The read end of the child's pipe.
  int output() const { return out_.get(); }
  // Waits up to the suite's deadline until the pipe has something to read or the child closed it.
  bool output_ready() const {
    pollfd p{out_.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(quibel::test::deadline().count())) == 1;
  }
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    ended(status);
    return false;
  }
  // The exit status, -1 when the child did not exit by itself.
  int wait() {
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      ended(status);
    }
    return status_;
  }

 private:
  void ended(int status) {
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  int status_ = -1;
  quibel::support::UniqueFd out_;
};

}  // namespace bundle_test
