/*
 * Makes a new file in a staging folder and later gives it its final name. `create` prefers an
 * unnamed O_TMPFILE file and falls back to a random ".." name, while `link_of` links an already
 * open file in under such a name. `place` links or renames it onto the target, and `park` closes
 * it under a temporary name. `temp_` marks whether the file holds a temporary name, and the
 * destructor unlinks whatever name is still held.
 */
#include "new_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "random_name.hpp"

namespace quibel::bundle {
namespace {

// Wraps a raw errno value, such as one returned by `link_fd`, where `errno` itself may since have
// changed.
IoError io_errno(int e) { return io_error({e, std::generic_category()}); }

// Tries fresh temporary names in `name` until `attempt` answers 0, or an errno other than EEXIST.
template <class F>
Result<void, IoError> with_temp_name(std::string& name, const F& attempt) {
  // Starting at EEXIST makes the loop run at least once.
  int e = EEXIST;
  // At most 100 names are tried; if every one collides, the result is an EEXIST error.
  for (int tries = 0; tries < 100 && e == EEXIST; ++tries) {
    name = random_name("..");
    e = attempt();
  }
  if (e == 0) return {};
  // Cleared so that the destructor does not unlink a name this object never created.
  name.clear();
  return err(io_errno(e));
}

}  // namespace

int link_fd(int fd, int dir, const std::string& name) {
  // Linking through /proc/self/fd with AT_SYMLINK_FOLLOW links the open file itself, which is how
  // an O_TMPFILE file gets a name.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

Result<NewFile, IoError> NewFile::create(int folder) {
  // A private close-on-exec copy of the folder, so the caller's descriptor may be closed while
  // this object lives.
  support::UniqueFd dir(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!dir) return err(io_error_errno());
  // Unnamed where the file system makes such files and /proc can link them in; else named.
  static const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
  support::UniqueFd fd;
  if (linkable) {
    fd.reset(::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (fd) return NewFile(std::move(dir), std::move(fd), {});
    // These errors mean the kernel or file system cannot make unnamed files, so the code falls
    // through to a named file; any other error fails.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return err(io_error_errno());
  }
  std::string temp;
  auto made = with_temp_name(temp, [&] {
    fd.reset(::openat(dir.get(), temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd ? 0 : errno;
  });
  if (!made) return err(std::move(made).error());
  return NewFile(std::move(dir), std::move(fd), std::move(temp));
}

Result<NewFile, IoError> NewFile::link_of(int folder, int src) {
  support::UniqueFd dir(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!dir) return err(io_error_errno());
  std::string temp;
  auto made = with_temp_name(temp, [&] { return link_fd(src, dir.get(), temp); });
  if (!made) return err(std::move(made).error());
  return NewFile(std::move(dir), {}, std::move(temp));
}

NewFile::NewFile(support::UniqueFd dir, support::UniqueFd fd, std::string temp)
    : dir_(std::move(dir)), fd_(std::move(fd)), temp_(std::move(temp)) {}

// Exchanging `temp_` leaves the moved-from object with no name, so its destructor unlinks nothing.
NewFile::NewFile(NewFile&& o) noexcept : dir_(std::move(o.dir_)), fd_(std::move(o.fd_)), temp_(std::exchange(o.temp_, {})) {}

NewFile::~NewFile() {
  if (!temp_.empty()) ::unlinkat(dir_.get(), temp_.c_str(), 0);
}

Result<void, IoError> NewFile::park() {
  if (auto named = take_temp_name(); !named) return named;
  return close_file();
}

Result<void, IoError> NewFile::place(const std::string& name) {
  if (temp_.empty()) {
    // Only an unnamed file reaches here; linking it directly sets the lock on the folder once.
    const int e = link_fd(fd_.get(), dir_.get(), name);
    if (e == 0) return close_file();
    if (e != EEXIST) return err(io_errno(e));
    // Something stands there: replaced through a temporary name, as a named file is.
    if (auto named = take_temp_name(); !named) return named;
  }
  // renameat replaces an existing `name` in one step.
  if (::renameat(dir_.get(), temp_.c_str(), dir_.get(), name.c_str()) != 0) return err(io_error_errno());
  // Cleared before closing, so the destructor will not unlink the name the file now holds.
  temp_.clear();
  return close_file();
}

Result<void, IoError> NewFile::take_temp_name() {
  if (!temp_.empty()) return {};
  return with_temp_name(temp_, [&] { return link_fd(fd_.get(), dir_.get(), temp_); });
}

Result<void, IoError> NewFile::close_file() {
  // Released before close, so a failed close is reported once and not attempted again by UniqueFd.
  if (fd_ && ::close(fd_.release()) != 0) return err(io_error_errno());
  return {};
}

}  // namespace quibel::bundle
