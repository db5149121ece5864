// The file-system paths pages may reach at run time: the files and folders the user picked in a
// file dialog. It only grows, and lives as managed state from start-up on.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

namespace host {

// Thread: any.
class FsScope {
 public:
  // `file` itself.
  void allow_file(const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    files_.insert(file);
  }
  // `dir` and the entries directly in it; with `recursive`, everything beneath it.
  void allow_directory(const std::filesystem::path& dir, bool recursive) {
    std::lock_guard lock(mutex_);
    dirs_.insert({dir, recursive});
  }
  // Only an absolute path without "." or ".." parts is compared, so "/picked/../etc" never passes
  // for something beneath "/picked".
  bool allows(const std::filesystem::path& path) const {
    if (!path.is_absolute()) return false;
    for (const auto& part : path) {
      if (part == "." || part == "..") return false;
    }
    std::lock_guard lock(mutex_);
    if (files_.count(path) != 0) return true;
    for (const auto& [dir, recursive] : dirs_) {
      if (path == dir || path.parent_path() == dir) return true;
      if (recursive && beneath(path, dir)) return true;
    }
    return false;
  }

 private:
  static bool beneath(const std::filesystem::path& path, const std::filesystem::path& dir) {
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
      if (d->empty()) continue;  // a trailing separator
      if (p == path.end() || *p != *d) return false;
    }
    return p != path.end();
  }

  mutable std::mutex mutex_;
  std::set<std::filesystem::path> files_;
  std::set<std::pair<std::filesystem::path, bool>> dirs_;
};

}  // namespace host
