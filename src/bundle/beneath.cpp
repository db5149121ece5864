#include "bundle/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <random>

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
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out(prefix);
  for (int i = 0; i < 6; ++i) out += kLetters[rng() % kLetters.size()];
  return out;
}

}  // namespace quibel::bundle
