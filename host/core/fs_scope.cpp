/*
 * Keeps the files and folders that file commands may reach, and opens paths only relative to the
 * entry that admitted them. Every path is first put into a normal absolute form, with "..",
 * relative paths and NUL refused. add appends entries under a mutex. find matches a path against
 * the entries and splits it into a root and a relative part. open_scoped then opens that part
 * beneath the root through open_beneath.
 */
#include "host/fs_scope.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "support/beneath.hpp"

namespace host {
namespace {

// Whether `path` lies below `folder`, compared component by component (both in normal form).
bool is_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // The test is strictly below: equal paths give false, and "/ab" is not below "/a" because whole
  // components are compared, while "/a/b" is below "/a".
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
  // ".." is checked before normalizing, so "/a/../b" is refused instead of becoming "/b".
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
  // Entries are only ever appended, so a path added twice appears twice.
  entries_.push_back({std::move(*normal), reach});
  return true;
}

std::optional<ScopedPath> FsScope::find(std::string_view path) const {
  const auto normal = normal_absolute_path(path);
  if (!normal) return std::nullopt;
  std::lock_guard lock(mutex_);
  const Entry* root = nullptr;
  for (const Entry& e : entries_) {
    bool inside = false;
    switch (e.reach) {
      case Reach::Itself:
        // An exact file entry returns at once, even over a folder matched earlier. Its empty
        // relative part makes open_scoped open the path directly.
        if (*normal == e.path) return ScopedPath{*normal, {}};
        break;
      // For both folder reaches, the folder itself is not inside.
      case Reach::Children: inside = normal->parent_path() == e.path && *normal != e.path; break;
      case Reach::Descendants: inside = is_below(*normal, e.path); break;
    }
    // The folders holding the path hold one another: a link that leaves the widest leaves them all.
    if (inside && (root == nullptr || is_below(root->path, e.path))) root = &e;
  }
  if (root == nullptr) return std::nullopt;
  // For example, with entries /a (descendants) and /a/b (children), the path /a/b/c is held by
  // both; the root becomes /a and the relative part "b/c".
  return ScopedPath{root->path, normal->lexically_relative(root->path)};
}

quibel::Result<quibel::support::UniqueFd, int> open_scoped(const ScopedPath& path, int flags, mode_t mode) {
  using quibel::support::UniqueFd;
  if (path.relative.empty()) {
    UniqueFd fd(::open(path.root.c_str(), flags | O_CLOEXEC, mode));
    if (!fd) return quibel::err(errno);
    return fd;
  }
  // O_PATH opens the folder only as the anchor that open_beneath resolves the relative part from.
  UniqueFd root(::open(path.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return quibel::err(errno);
  auto fd = quibel::support::open_beneath(root.get(), path.relative.native(), flags, quibel::support::Links::inside, mode);
  if (!fd && fd.error() == ELOOP) return quibel::err(EXDEV);
  return fd;
}

}  // namespace host
