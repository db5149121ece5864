// The file-system paths pages may reach at run time: the files and folders the user picked in a
// file dialog. It only grows, and lives as managed state from start-up on.
#pragma once

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

namespace host {

// Thread: any. Paths are compared in their lexical normal form; a relative path, one with a ".."
// part or a NUL byte is never allowed nor allows anything, so "/picked/../etc" never passes for
// something beneath "/picked".
class FsScope {
 public:
  // `path` itself. False, and nothing allowed, for a path refused as above.
  bool allow_file(std::string_view path) { return add(path, Reach::Itself); }
  // What lies inside `folder`: the entries directly in it, or with `recursive` everything beneath.
  bool allow_directory(std::string_view folder, bool recursive) {
    return add(folder, recursive ? Reach::Descendants : Reach::Children);
  }
  bool is_allowed(std::string_view path) const {
    auto p = normal(path);
    if (p.empty()) return false;
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
      switch (e.reach) {
        case Reach::Itself: return p == e.path;
        case Reach::Children: return p.parent_path() == e.path && p != e.path;
        case Reach::Descendants:
          return p != e.path && std::mismatch(e.path.begin(), e.path.end(), p.begin(), p.end()).first == e.path.end();
      }
      return false;
    });
  }

 private:
  enum class Reach { Itself, Children, Descendants };
  struct Entry {
    std::filesystem::path path;
    Reach reach;
  };

  // Empty for a path that is refused.
  static std::filesystem::path normal(std::string_view path) {
    if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return {};
    std::filesystem::path given{std::string(path)};
    if (std::any_of(given.begin(), given.end(), [](const auto& part) { return part == ".."; })) return {};
    auto n = given.lexically_normal();
    if (!n.has_filename() && n != n.root_path()) n = n.parent_path();  // "/a/b/" is "/a/b"
    return n;
  }
  bool add(std::string_view path, Reach reach) {
    auto p = normal(path);
    if (p.empty()) return false;
    std::lock_guard lock(mutex_);
    entries_.push_back({std::move(p), reach});
    return true;
  }

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace host
