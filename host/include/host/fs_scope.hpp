// The file-system service's run-time path scope: the paths the pages' file access may reach. It
// starts empty; the file dialogs add what the user picks, and commands ask it before touching a
// path the page named. The platform registers one as managed state when it installs the "fs"
// service.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace host {

// The lexical normal form of a path from a page: absolute, without "." components, repeated or
// trailing separators. None for a path that is relative, holds a ".." component or a NUL byte.
// Links are not resolved: the path names what the page named.
std::optional<std::filesystem::path> normal_absolute_path(std::string_view path);

// Thread: any.
class FsScope {
 public:
  // Allows the file (or folder) `path` itself. False, and nothing allowed, for a path that
  // normal_absolute_path refuses.
  bool allow_file(std::string_view path);
  // Allows what lies inside `folder`: its direct entries, or with `recursive` everything below it.
  bool allow_directory(std::string_view folder, bool recursive);

  // Whether `path`, in its normal form, is allowed. Never for a path normal_absolute_path refuses.
  bool is_allowed(std::string_view path) const;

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
