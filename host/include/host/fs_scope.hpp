// The file-system service's run-time path scope: the paths the pages' file access may reach. It
// starts empty; the file dialogs add what the user picks, and commands ask it before touching a
// path the page named. The platform registers one as managed state when it installs the "fs"
// service.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace host {

// The lexical normal form of a path from a page: absolute, without "." components, repeated or
// trailing separators. None for a path that is relative, holds a ".." component or a NUL byte.
// Links are not resolved: the path names what the page named.
std::optional<std::filesystem::path> normal_absolute_path(std::string_view path);

// A path a scope allows, split at the granted root it lies under. The root is taken as the user
// picked it; the rest is resolved beneath it.
struct ScopedPath {
  std::filesystem::path root;
  std::filesystem::path relative;  // empty: the root itself
  std::filesystem::path path() const { return relative.empty() ? root : root / relative; }
};

// Opens `path` with `flags` (O_CLOEXEC added; `mode` where they create it): the root as named, the
// rest beneath the root's own descriptor, where no link may lead out of the root and none of /proc's
// magic links is followed, so a dangling link there never creates anything outside. An errno value
// on failure; EXDEV for a path that cannot be resolved so.
quibel::Result<quibel::support::UniqueFd, int> open_scoped(const ScopedPath& path, int flags, mode_t mode = 0);

// Thread: any.
class FsScope {
 public:
  // Allows the file (or folder) `path` itself. False, and nothing allowed, for a path that
  // normal_absolute_path refuses.
  bool allow_file(std::string_view path);
  // Allows what lies inside `folder`: its direct entries, or with `recursive` everything below it.
  bool allow_directory(std::string_view folder, bool recursive);

  // `path`, in its normal form, under the entry that allows it: a picked file or folder itself, else
  // the widest picked folder it lies in. None when nothing allows it, or normal_absolute_path refuses it.
  std::optional<ScopedPath> find(std::string_view path) const;
  bool is_allowed(std::string_view path) const { return find(path).has_value(); }

 private:
  enum class Reach { Itself, Children, Descendants };
  struct Entry {
    std::filesystem::path path;
    Reach reach;
  };
  bool add(std::string_view path, Reach reach);

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace host
