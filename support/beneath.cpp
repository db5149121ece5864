#include "support/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

namespace quibel::support {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The errno of a failed open of `name` in `dir`: ELOOP where a link stands there (a folder open
// with O_NOFOLLOW reports a link as ENOTDIR).
int open_failure(int dir, const char* name, int error) {
  struct stat st {};
  if (error == ENOTDIR && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return error;
}

bool plain_segment(std::string_view seg) { return !seg.empty() && seg != "." && seg != ".."; }

bool plain_path(std::string_view rel) {
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(rel.find('/', start), rel.size());
    if (!plain_segment(rel.substr(start, end - start))) return false;
    if (end == rel.size()) return true;
    start = end + 1;
  }
}

// The kernel resolves the whole path at once; none where the kernel is too old for it (the walk
// below then does it a segment at a time, letting no link through).
std::optional<Result<UniqueFd, int>> open_resolved_beneath(int dir, const std::string& rel, int flags, Links links,
                                                           mode_t mode) {
  static std::atomic<bool> missing{false};
  if (missing.load(std::memory_order_relaxed)) return std::nullopt;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | (links == Links::none ? O_NOFOLLOW : 0));
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | (links == Links::none ? RESOLVE_NO_SYMLINKS : RESOLVE_NO_MAGICLINKS);
  for (int tries = 0;; ++tries) {
    const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return Result<UniqueFd, int>(UniqueFd(static_cast<int>(fd)));
    // EAGAIN: a rename elsewhere raced a ".." of a link's target; the kernel asks to try again.
    if (errno == EAGAIN && tries < 8) continue;
    if (errno == ENOSYS) {
      missing = true;
      return std::nullopt;
    }
    return Result<UniqueFd, int>(err(errno));
  }
}

}  // namespace

Result<UniqueFd, int> open_folder(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), kFolderFlags));
  if (!fd) return err(open_failure(AT_FDCWD, path.c_str(), errno));
  return fd;
}

Result<UniqueFd, int> open_folder_beneath(int dir, std::string_view rel, bool make) {
  UniqueFd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!cur) return err(errno);
  for (std::size_t start = 0; start < rel.size();) {
    const std::size_t end = std::min(rel.find('/', start), rel.size());
    const std::string name(rel.substr(start, end - start));
    if (!plain_segment(name)) return err(EINVAL);
    if (make && ::mkdirat(cur.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return err(errno);
    UniqueFd next(::openat(cur.get(), name.c_str(), kFolderFlags));
    if (!next) return err(open_failure(cur.get(), name.c_str(), errno));
    cur = std::move(next);
    start = end + 1;
  }
  return cur;
}

Result<UniqueFd, int> open_beneath(int dir, std::string_view rel, int flags, Links links, mode_t mode) {
  if (!plain_path(rel)) return err(EINVAL);
  if (auto opened = open_resolved_beneath(dir, std::string(rel), flags, links, mode)) return std::move(*opened);
  const std::size_t slash = rel.rfind('/');
  const std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  UniqueFd folder;
  if (slash != std::string_view::npos) {
    auto f = open_folder_beneath(dir, rel.substr(0, slash));
    if (!f) return err(f.error());
    folder = std::move(*f);
  }
  const int at = folder ? folder.get() : dir;
  UniqueFd fd(::openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return err(open_failure(at, name.c_str(), errno));
  return fd;
}

}  // namespace quibel::support
