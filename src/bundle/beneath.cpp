#include "bundle/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>

#include "support/text.hpp"
#include <chrono>

namespace quibel::bundle {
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

// The kernel resolves the whole path at once, refusing any link on the way; none where the kernel
// is too old for it (the walk below does the same then, a segment at a time).
std::optional<Result<support::UniqueFd, int>> open_resolved_beneath(int dir, const std::string& rel, int flags) {
  static std::atomic<bool> missing{false};
  if (missing.load(std::memory_order_relaxed)) return std::nullopt;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
  if (fd >= 0) return Result<support::UniqueFd, int>(support::UniqueFd(static_cast<int>(fd)));
  if (errno == ENOSYS) {
    missing = true;
    return std::nullopt;
  }
  return Result<support::UniqueFd, int>(err(errno));
}

}  // namespace

Result<support::UniqueFd, int> open_folder(const std::filesystem::path& path) {
  support::UniqueFd fd(::open(path.c_str(), kFolderFlags));
  if (!fd) return err(open_failure(AT_FDCWD, path.c_str(), errno));
  return fd;
}

Result<support::UniqueFd, int> open_folder_beneath(int dir, std::string_view rel, bool make) {
  support::UniqueFd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!cur) return err(errno);
  for (std::size_t start = 0; start < rel.size();) {
    const std::size_t end = std::min(rel.find('/', start), rel.size());
    const std::string name(rel.substr(start, end - start));
    if (!plain_segment(name)) return err(EINVAL);
    if (make && ::mkdirat(cur.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return err(errno);
    support::UniqueFd next(::openat(cur.get(), name.c_str(), kFolderFlags));
    if (!next) return err(open_failure(cur.get(), name.c_str(), errno));
    cur = std::move(next);
    start = end + 1;
  }
  return cur;
}

Result<support::UniqueFd, int> open_beneath(int dir, std::string_view rel, int flags) {
  if (!plain_path(rel)) return err(EINVAL);
  if (auto opened = open_resolved_beneath(dir, std::string(rel), flags)) return std::move(*opened);
  const std::size_t slash = rel.rfind('/');
  const std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  if (!plain_segment(name)) return err(EINVAL);
  support::UniqueFd folder;
  if (slash != std::string_view::npos) {
    auto f = open_folder_beneath(dir, rel.substr(0, slash));
    if (!f) return err(f.error());
    folder = std::move(*f);
  }
  const int at = folder ? folder.get() : dir;
  support::UniqueFd fd(::openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return err(open_failure(at, name.c_str(), errno));
  return fd;
}

std::string random_name(std::string_view prefix) {
  // Only a name that no one can guess matters here; should the system's source fail, the clock
  // still gives one that differs from call to call.
  auto hex = support::random_hex(4);
  return std::string(prefix) + (hex ? *hex : std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
}

}  // namespace quibel::bundle
