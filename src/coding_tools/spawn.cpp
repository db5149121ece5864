/*
 * Prepares and runs terminal launches. It makes an owner-only launcher directory under a cache
 * folder, writes planned launcher files into it without ever overwriting, prunes old launch-
 * entries, and starts the planned command. launcher_dir builds the directory with
 * create_private_dir and then checks owner and mode on an open descriptor. write_planned_files
 * creates each file's parent the same way before calling write_new_file. run_planned_command
 * either detaches the child and returns its pid, or waits up to a limit and turns the exit status
 * and stderr into an error, with spawn_error mapping start failures to error codes.
 */
#include "coding_tools/spawn.hpp"

#include "support/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace quibel::coding_tools {
namespace {

using Code = CodingToolErrorCode;
// Context strings passed to CodingToolError::io, so a failure names the step that hit the errno.
constexpr std::string_view kDirContext = "create the launcher directory";
constexpr std::string_view kWriteContext = "write a launcher file";

// stat follows symlinks, so a link to a directory counts as one; any stat failure counts as not a
// directory.
bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Closes the DIR stream on scope exit. Once fdopendir succeeds the stream owns the descriptor, so
// closedir releases both.
struct DirCloser {
  DIR* d;
  ~DirCloser() {
    if (d) ::closedir(d);
  }
};

// Loops because write may accept fewer bytes than asked: each partial write trims that many bytes
// from the front, and EINTR retries. Returns the errno of the first other failure, and success
// once every byte is written; an empty view writes nothing.
Result<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void, int> write_new_file(const PlannedFile& file) {
  // 0700 for executable launchers and 0600 otherwise, so only the owner may read, write or run
  // them.
  const mode_t mode = file.executable ? 0700 : 0600;
  // O_EXCL fails with EEXIST when anything already sits at the path, and O_NOFOLLOW refuses a
  // symlink as the last component, so an existing file is never written through.
  UniqueFd fd(::open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return err(errno);
  if (::fchmod(fd.get(), mode) != 0) return err(errno);  // exact mode whatever the umask
  // The UTF-8 byte order mark goes in front of the contents only when the plan asks for it.
  if (file.utf8_bom)
    if (auto w = write_all(fd.get(), "\xEF\xBB\xBF"); !w) return w;
  if (auto w = write_all(fd.get(), file.contents); !w) return w;
  // close is called explicitly so that its error is returned rather than dropped.
  if (::close(fd.release()) != 0) return err(errno);
  return {};
}

}  // namespace

// Creates each missing ancestor from the shortest prefix up. For "/a/b", i=2 gives "/a" and i=4
// gives "/a/b". Existing prefixes (EEXIST) are accepted with their mode untouched; only folders
// made here are forced to 0700.
Result<void, CodingToolError> create_private_dir(const std::string& path) {
  // An existing directory returns at once, and its mode is not checked or changed.
  if (is_dir(path)) return {};
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string prefix = path.substr(0, i);
    // A prefix ending in '/' comes from the root, a doubled slash or a trailing slash, and names a
    // folder already covered.
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      ::chmod(prefix.c_str(), 0700);  // an odd umask must not leave a folder that cannot be entered
    } else if (errno != EEXIST) {
      return err(CodingToolError::io(kDirContext, errno));
    }
  }
  // EEXIST is also returned when a plain file holds the name, so this final check reports that
  // case as ENOTDIR.
  if (!is_dir(path)) return err(CodingToolError::io(kDirContext, ENOTDIR));
  return {};
}

// Without a cache folder there is nowhere to put launchers, so the launch fails before anything is
// created.
Result<std::string, CodingToolError> launcher_dir(const std::optional<std::string>& cache_dir) {
  if (!cache_dir) return err(CodingToolError(Code::terminal_launch_failed, "unknown path"));
  const std::string dir = *cache_dir + "/coding-tools";
  if (auto made = create_private_dir(dir); !made) return err(std::move(made).error());
  // The checks below run on this opened descriptor, with O_NOFOLLOW refusing a symlink at the last
  // component, so they apply to the folder actually opened.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return err(CodingToolError::io(kDirContext, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(CodingToolError::io(kDirContext, errno));
  // A folder owned by another user is refused with EPERM instead of used.
  if (st.st_uid != ::geteuid()) return err(CodingToolError::io(kDirContext, EPERM));
  // Any group or other bit (mode & 077) resets the folder to 0700; a folder that is already
  // private is left as it is.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return err(CodingToolError::io(kDirContext, errno));
  return dir;
}

// Best effort: a failure to open or list the folder, to stat an entry or to unlink it is silently
// skipped. Only names starting with launch- are considered.
void sweep_stale(const std::string& dir, std::chrono::nanoseconds max_age) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  const int dir_fd = fd.get();
  DirCloser listing{::fdopendir(dir_fd)};
  if (!listing.d) return;
  // Without the release, both UniqueFd and closedir would close the same descriptor.
  static_cast<void>(fd.release());  // owned by the listing now
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto to_ns = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  while (const dirent* entry = ::readdir(listing.d)) {
    const std::string name = support::lossy_utf8(entry->d_name);
    if (name.size() < 7 || !name.starts_with("launch-")) continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW stats a link itself, so a link's age comes from its own mtime and not
    // its target's.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Example: with max_age of one hour, an entry modified 90 minutes ago is removed, while one
    // exactly an hour old is kept.
    const auto age = to_ns(now) - to_ns(st.st_mtim);
    // A negative age, from an mtime in the future, keeps the entry.
    if (age < std::chrono::nanoseconds(0) || age <= max_age) continue;
    ::unlinkat(dir_fd, entry->d_name, 0);
  }
}

// Writes files in order and stops at the first failure; files written before it stay on disk. The
// parent folder is created only when a slash appears past index 0, so "/x" and bare names skip
// that step.
Result<void, CodingToolError> write_planned_files(const std::vector<PlannedFile>& files) {
  for (const auto& file : files) {
    const auto slash = file.path.rfind('/');
    if (slash != std::string::npos && slash > 0)
      if (auto made = create_private_dir(file.path.substr(0, slash)); !made) return made;
    if (auto written = write_new_file(file); !written)
      return err(CodingToolError::io(kWriteContext, written.error()));
  }
  return {};
}

// Waited commands get piped stdout and stderr so that stderr can be read for the error text;
// detached ones send both to the null device.
ProcessCommand to_std_command(const PlannedCommand& planned) {
  const Stdio output = planned.wait ? Stdio::Pipe : Stdio::Null;
  return ProcessCommand{planned.program, planned.args, planned.cwd, planned.env, output, output};
}

// ENOENT means the program was not found and maps to terminal_not_available. Any other errno
// becomes terminal_launch_failed with the OS text.
CodingToolError spawn_error(const PlannedCommand& planned, int errnum) {
  if (errnum == ENOENT)
    return CodingToolError(Code::terminal_not_available,
                           fmt::format("{} could not be started because it was not found", planned.program));
  return CodingToolError(Code::terminal_launch_failed,
                         fmt::format("{} could not be started: {}", planned.program, os_error_text(errnum)));
}

// Returns the child's pid when it is detached, an empty optional when a waited command exits
// successfully, and an error otherwise.
Result<std::optional<pid_t>, CodingToolError> run_planned_command(const ProcessCommand& command,
                                                                  const PlannedCommand& planned,
                                                                  std::chrono::milliseconds opener_limit) {
  auto child = start_process(command);
  if (!child) return err(spawn_error(planned, child.error()));
  // A detached child is released and only its pid is returned, so its exit status is never
  // checked.
  if (!planned.wait) {
    const pid_t pid = child->pid();
    child->release();
    return std::optional<pid_t>(pid);
  }
  // An opener past its limit may still be showing what it opened: it is left running, never killed.
  auto done = child->wait_with_output(opener_limit, Child::Group::Leave);
  if (!done) {
    if (done.error().first == Child::WaitFailure::TimedOut) {
      // Example: a 1500 ms limit gives "1.5 seconds", while 1000 ms gives "1 second".
      const double seconds = static_cast<double>(opener_limit.count()) / 1000;
      return err(CodingToolError(Code::terminal_launch_failed,
                                 fmt::format("the terminal did not start within {:g} second{}", seconds,
                                             seconds == 1 ? "" : "s")));
    }
    // Other wait failures carry an errno in second and are reported like a start failure.
    return err(spawn_error(planned, done.error().second));
  }
  if (exited_successfully(done->status)) return std::optional<pid_t>{};
  // stderr is decoded and trimmed; when nothing is left, the generic message below is used.
  const std::string text{support::trim_white_space(support::lossy_utf8(done->err))};
  if (text.empty()) return err(CodingToolError(Code::terminal_launch_failed, "the terminal could not be opened"));
  return err(CodingToolError(Code::terminal_launch_failed, fmt::format("the terminal could not be opened: {}", text)));
}

}  // namespace quibel::coding_tools
