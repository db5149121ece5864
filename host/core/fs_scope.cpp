#include "host/fs_scope.hpp"

#include <algorithm>

namespace host {
namespace {

// Whether `path` lies below `folder`, compared component by component (both in normal form).
bool is_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end();
}

}  // namespace

std::optional<std::filesystem::path> normal_absolute_path(std::string_view path) {
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::filesystem::path given{std::string(path)};
  if (std::any_of(given.begin(), given.end(), [](const std::filesystem::path& part) { return part == ".."; })) {
    return std::nullopt;
  }
  std::filesystem::path normal = given.lexically_normal();
  // "/a/b/" names the same entry as "/a/b".
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

bool FsScope::allow_file(std::string_view path) { return add(path, Reach::Itself); }

bool FsScope::allow_directory(std::string_view folder, bool recursive) {
  return add(folder, recursive ? Reach::Descendants : Reach::Children);
}

bool FsScope::add(std::string_view path, Reach reach) {
  auto normal = normal_absolute_path(path);
  if (!normal) return false;
  std::lock_guard lock(mutex_);
  entries_.push_back({std::move(*normal), reach});
  return true;
}

bool FsScope::is_allowed(std::string_view path) const {
  const auto normal = normal_absolute_path(path);
  if (!normal) return false;
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    switch (e.reach) {
      case Reach::Itself: return *normal == e.path;
      case Reach::Children: return normal->parent_path() == e.path && *normal != e.path;
      case Reach::Descendants: return is_below(*normal, e.path);
    }
    return false;
  });
}

}  // namespace host
