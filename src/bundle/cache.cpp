#include "bundle/cache.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "bundle/current.hpp"
#include "bundle/manifest_memo.hpp"
#include "new_file.hpp"
#include "random_name.hpp"
#include "host/log.hpp"
#include "support/beneath.hpp"
#include "support/fd_io.hpp"
#include "support/json_record.hpp"
#include "support/unique_fd.hpp"
#include "support/atomic_file.hpp"
#include "support/text.hpp"

namespace quibel::bundle {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLog = "quibel_desktop_lib::bundle::cache";

// Orders the cache writers of this process: set_current, promote_staged, the sweeps, and the
// taking and dropping of staging leases. Never held while the switch lock is waited for: that one
// is taken first.
std::mutex& writers_mutex() {
  static std::mutex m;
  return m;
}
std::unique_lock<std::mutex> lock_writers() { return std::unique_lock<std::mutex>(writers_mutex()); }

// The staging folders this process's builds hold; guarded by writers_mutex().
std::set<std::string>& held() {
  static std::set<std::string> s;
  return s;
}

std::string lease_key(const fs::path& dir) { return dir.lexically_normal().string(); }

// The open folder `fd` is still the one named `path`.
bool still_named(int fd, const fs::path& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

IoError not_found(std::string message) {
  return {std::make_error_code(std::errc::no_such_file_or_directory), std::move(message)};
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_real_dir(const fs::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == fs::file_type::directory;
}

// A version folder on its way out is first renamed to a name with this prefix, which no version can
// have (no version holds a backslash), so a crash half-way through never leaves a half-deleted folder
// under a version's name; the next prune deletes what is left of it.
constexpr std::string_view kDeletingPrefix = "\\deleting-";
// Names of new pointers until they are renamed onto "current.json".
constexpr std::string_view kPointerTemp = ".current.json.tmp.";
// The record of checked copies that older builds of the shell kept, and its files while written.
constexpr std::string_view kOldRecord = ".verified-copies";
constexpr std::string_view kOldRecordTemp = ".verified-copies.tmp.";

// Renames `folder` out of its name in `versions`, then deletes it. The deletion may fail silently;
// the renaming's failure is the result.
Result<void, IoError> delete_version_folder(const fs::path& versions, const fs::path& folder) {
  int e = EEXIST;
  for (int tries = 0; tries < 100 && (e == EEXIST || e == ENOTEMPTY); ++tries) {
    const fs::path doomed = versions / random_name(kDeletingPrefix);
    if (::rename(folder.c_str(), doomed.c_str()) == 0) {
      std::error_code ignored;
      fs::remove_all(doomed, ignored);
      return {};
    }
    e = errno;
  }
  return err(io_error({e, std::generic_category()}));
}

// Folder entries of `dir`, links and plain files left out; listed whole before any is deleted.
Result<std::vector<fs::path>, IoError> folders_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return err(io_error(ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return err(io_error(ec));
    if (is_real_dir(*it)) out.push_back(it->path());
  }
  if (ec) return err(io_error(ec));
  return out;
}

// Removes the staging folder `path` unless a build holds it: locked, renamed out of its name (so no
// build takes it over half-removed), then removed. Links and plain files are left.
void remove_unheld_staging(const fs::path& path) {
  if (held().count(lease_key(path)) != 0) return;
  auto folder = support::open_folder(path);
  if (!folder || ::flock(folder->get(), LOCK_EX | LOCK_NB) != 0 || !still_named(folder->get(), path)) return;
  const fs::path doomed = path.parent_path() / random_name(kDeletingPrefix);
  if (::rename(path.c_str(), doomed.c_str()) != 0) return;
  std::error_code ignored;
  fs::remove_all(doomed, ignored);
}

// A real folder holding a manifest that reads: a version, complete or not.
bool has_manifest(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  auto manifest = read_cached_head(dir);
  return manifest && *manifest;
}

// With the writers' lock held: empties "staging" of the folders no build holds, finishes the
// deletions cut short under "versions", and deletes the version folders (of UTF-8 names) that
// `doomed` picks. A folder that cannot be listed ends the sweep with its error.
Result<void, IoError> sweep_folders(const fs::path& root,
                                    const std::function<bool(const fs::path&, const std::string&)>& doomed) {
  const fs::path staging = root / "staging";
  if (path_exists(staging)) {
    auto folders = folders_in(staging);
    if (!folders) return err(std::move(folders).error());
    for (const fs::path& p : *folders) remove_unheld_staging(p);
  }
  const fs::path versions = root / "versions";
  if (!path_exists(versions)) return {};
  auto folders = folders_in(versions);
  if (!folders) return err(std::move(folders).error());
  for (const fs::path& p : *folders) {
    const std::string name = p.filename().string();
    std::error_code ignored;
    if (name.starts_with(kDeletingPrefix)) fs::remove_all(p, ignored);
    else if (support::is_valid_utf8(name) && doomed(p, name)) (void)delete_version_folder(versions, p);
  }
  return {};
}

// The "versions" folders (device:inode) whose switch lock this thread holds.
std::set<std::string>& switching_roots() {
  thread_local std::set<std::string> roots;
  return roots;
}

enum class PointerState { Missing, Named, Torn };

// What "current.json" holds: nothing, a plain version, or something else (kept apart: a torn one).
Result<std::pair<PointerState, std::string>, IoError> read_pointer_file(const fs::path& root) {
  auto bytes = read_file(root / "current.json");
  if (!bytes) return err(std::move(bytes).error());
  if (!*bytes) return std::pair{PointerState::Missing, std::string()};
  namespace jr = support::json_record;
  const std::pair torn{PointerState::Torn, std::string()};
  auto doc = jr::parse(**bytes);
  if (!doc) return torn;
  auto f = jr::fields(*doc, doc->root, {{"version", true}});
  if (!f) return torn;
  auto version = jr::as_string((*f)[0]);
  if (!version) return torn;
  // The pointer names a folder: anything but a plain name reads as no current version.
  if (!is_plain_version(*version)) return std::pair{PointerState::Missing, std::string()};
  return std::pair{PointerState::Named, std::move(*version)};
}

// The complete version under `root` released last; between versions of no comparable release
// time, the one completed last (its manifest written last).
std::optional<std::string> newest_complete_version(const fs::path& root) {
  struct Candidate {
    std::string name;
    ManifestHead manifest;
    std::tuple<time_t, long> written{};  // no nanosecond count: times far from now overflow one
  };
  std::optional<Candidate> best;
  std::error_code ec;
  for (fs::directory_iterator it(root / "versions", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_plain_version(name) || !is_complete_version(it->path())) continue;
    auto manifest = read_cached_head(it->path());
    struct stat st {};
    if (!manifest || !*manifest || ::stat((it->path() / kCachedManifestName).c_str(), &st) != 0) continue;
    Candidate c{name, std::move(**manifest), {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}};
    const bool newer = !best || best->manifest.is_older_release_than(c.manifest) ||
                       (!c.manifest.is_older_release_than(best->manifest) && c.written > best->written);
    if (newer) best = std::move(c);
  }
  if (!best) return std::nullopt;
  return best->name;
}

// Removes the temporary pointer files that a crash during set_current left in `root`, and what is
// left of the record of checked copies older builds kept. A live pointer writer whose file goes
// this way names it again (write_pointer).
void sweep_root_debris(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    const std::string name = it->path().filename().string();
    if ((name.starts_with(kPointerTemp) || name == kOldRecord || name.starts_with(kOldRecordTemp)) &&
        it->symlink_status(ignored).type() == fs::file_type::regular)
      fs::remove(it->path(), ignored);
  }
}

// A new pointer file holding `content` in `dir`, named `temp`: an unnamed file named only once
// written, so a sweep can only ever meet a whole one. Gives 0 or the errno.
int write_pointer_file(int dir, const std::string& temp, std::string_view content) {
  static const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
  support::UniqueFd unnamed;
  if (linkable) unnamed.reset(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (unnamed) {
    if (::fchmod(unnamed.get(), 0600) != 0 || !support::write_all(unnamed.get(), content) || ::fsync(unnamed.get()) != 0)
      return errno;
    return link_fd(unnamed.get(), dir, temp);
  }
  // No unnamed files here: a named one.
  support::UniqueFd fd(::openat(dir, temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errno;
  if (!support::write_all(fd.get(), content) || ::fsync(fd.get()) != 0) {
    const int e = errno;
    ::unlinkat(dir, temp.c_str(), 0);
    return e;
  }
  return 0;
}

// Replaces "current.json" with `content` through a rename. Should another shell's sweep remove the
// temporary name before the rename, the pointer is written again.
Result<void, IoError> write_pointer(const fs::path& root, std::string_view content) {
  auto dir = support::open_folder(root);
  if (!dir) return err(io_error({dir.error(), std::generic_category()}));
  int e = 0;
  for (int tries = 0; tries < 100; ++tries) {
    const std::string temp = random_name(kPointerTemp);
    e = write_pointer_file(dir->get(), temp, content);
    if (e == EEXIST) continue;
    if (e != 0) return err(io_error({e, std::generic_category()}));
    if (::renameat(dir->get(), temp.c_str(), dir->get(), "current.json") == 0) {
      if (::fsync(dir->get()) != 0) return err(io_error_errno());
      return {};
    }
    e = errno;
    if (e != ENOENT) {
      ::unlinkat(dir->get(), temp.c_str(), 0);
      return err(io_error({e, std::generic_category()}));
    }
  }
  return err(io_error({e, std::generic_category()}));
}

// The version to serve, and whether it stands in for what the pointer says (torn, or naming a
// folder that is gone).
struct Resolved {
  std::optional<std::string> version;
  bool stand_in = false;
};

Result<Resolved, IoError> resolve_current(const fs::path& root) {
  auto read = read_pointer_file(root);
  if (!read) return err(std::move(read).error());
  switch (read->first) {
    case PointerState::Missing: return Resolved{};
    case PointerState::Named: {
      struct stat st {};
      if (::lstat((root / "versions" / read->second).c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR))
        return Resolved{std::move(read->second), false};
      // A folder deleted under the pointer (by a shell of an older build, or by hand).
      auto newest = newest_complete_version(root);
      QLOG_WARN(kLog, "current.json under {} names {}, whose folder is gone; serving the newest complete version: {}",
                root.string(), read->second, newest.value_or("none"));
      return Resolved{std::move(newest), true};
    }
    case PointerState::Torn: break;
  }
  auto newest = newest_complete_version(root);
  QLOG_WARN(kLog, "current.json under {} does not parse; serving the newest complete version: {}", root.string(),
            newest.value_or("none"));
  return Resolved{std::move(newest), true};
}

}  // namespace

bool is_plain_version(std::string_view v) {
  if (v.empty() || v == "." || v == "..") return false;
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

bool is_complete_version(const fs::path& dir) {
  auto folder = support::open_folder(dir);
  if (!folder) return false;
  struct stat st {};
  if (::fstatat(folder->get(), kCachedManifestName.data(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return false;
  auto manifest = read_cached_shared(dir);
  if (!manifest || !*manifest) return false;
  for (const BundleFile& f : (*manifest)->files) {
    auto file = support::open_beneath(folder->get(), f.path, O_PATH);
    if (!file || ::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  return true;
}

Result<BundleCache, IoError> BundleCache::open(fs::path root) {
  for (const char* part : {"versions", "staging"}) {
    auto made = support::create_dirs(root / part);
    if (!made) return err(io_error(made.error()));
  }
  const fs::path lock = root / ".lock";
  if (!path_exists(lock)) {
    support::UniqueFd fd(::open(lock.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return err(io_error_errno());
  }
  {
    // Under the writers' lock, so no set_current of this process loses its temporary file.
    auto writers = lock_writers();
    sweep_root_debris(root);
  }
  return BundleCache(std::move(root));
}

fs::path BundleCache::version_dir(std::string_view version) const { return root_ / "versions" / version; }
fs::path BundleCache::staging_for(std::string_view version) const { return root_ / "staging" / version; }
fs::path BundleCache::lock_path() const { return root_ / ".lock"; }

bool BundleCache::is_staged(std::string_view version) const {
  return is_plain_version(version) && is_complete_version(version_dir(version));
}

Result<void, IoError> BundleCache::set_current(std::string_view version) const {
  const fs::path dir = version_dir(version);
  if (!path_exists(dir)) return err(not_found("version dir does not exist: " + dir.string()));
  std::string content;
  try {
    content = support::json_record::Json{{"version", std::string(version)}}.dump();
  } catch (const std::exception& e) {
    return err(IoError{std::make_error_code(std::errc::invalid_argument), e.what()});
  }
  auto switching = SwitchLock::take(root_);
  if (!switching) return err(std::move(switching).error());
  auto lock = lock_writers();
  if (!is_complete_version(dir)) return err(not_found("version dir is not a complete version: " + dir.string()));
  const auto view = CurrentView::find(root_);
  if (view) view->begin_switch();
  auto written = write_pointer(root_, content);
  if (!written) {
    if (view) view->abandon_switch();
    return written;
  }
  if (view) view->publish();
  return {};
}

Result<std::optional<std::string>, IoError> BundleCache::read_pointer() const { return read_current_pointer(root_); }

Result<std::optional<std::string>, IoError> read_current_pointer(const fs::path& root) {
  auto read = read_pointer_file(root);
  if (!read) return err(std::move(read).error());
  if (read->first != PointerState::Named) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(read->second));
}

Result<std::optional<std::string>, IoError> current_version_of(const fs::path& root) {
  auto resolved = resolve_current(root);
  if (!resolved) return err(std::move(resolved).error());
  return std::move(resolved->version);
}

Result<std::optional<CurrentBundle>, IoError> BundleCache::load_current() const {
  auto resolved = resolve_current(root_);
  if (!resolved) return err(std::move(resolved).error());
  std::optional<std::string>& version = resolved->version;
  if (!version) return std::optional<CurrentBundle>{};
  if (resolved->stand_in) repair_pointer(*version);
  fs::path dir = version_dir(*version);
  if (!path_exists(dir)) return std::optional<CurrentBundle>{};
  auto manifest = read_cached_head(dir);
  if (!manifest || !*manifest) return std::optional<CurrentBundle>{};
  return std::optional<CurrentBundle>(CurrentBundle{std::move(*version), std::move(dir), std::move(**manifest)});
}

void BundleCache::repair_pointer(const std::string& version) const {
  auto switching = SwitchLock::take(root_);
  if (!switching) return;
  // Read again under the lock: another shell may have switched meanwhile, and that stands.
  auto now = read_current_pointer(root_);
  if (!now) return;
  if (struct stat st {}; *now && ::lstat(version_dir(**now).c_str(), &st) == 0) return;
  if (auto set = set_current(version); !set) {
    QLOG_WARN(kLog, "could not rewrite current.json under {} to name {}: {}", root_.string(), version, set.error().message);
    return;
  }
  QLOG_INFO(kLog, "current.json under {} now names {}", root_.string(), version);
}

Result<void, IoError> BundleCache::promote_staged(const StagingLease& staging) const {
  auto lock = lock_writers();
  const fs::path& dir = staging.dir();
  const fs::path target = version_dir(dir.filename().string());
  if (!path_exists(dir)) return err(not_found("staged dir missing: " + dir.string()));
  if (!is_complete_version(dir)) return err(not_found("staged dir is not a complete version: " + dir.string()));
  std::error_code ignored;
  if (is_complete_version(target)) {
    fs::remove_all(dir, ignored);
    return {};
  }
  // Anything else under the version's name (a deletion cut short, say) is no version: the staged
  // copy takes its place.
  if (struct stat st {}; ::lstat(target.c_str(), &st) == 0) {
    if (auto moved = delete_version_folder(root_ / "versions", target); !moved) return moved;
  }
  // The files must be on disk before a version that names them can become current.
  if (::syncfs(staging.folder()) != 0) return err(io_error_errno());
  if (::rename(dir.c_str(), target.c_str()) != 0) {
    if (errno != EEXIST && errno != ENOTEMPTY) return err(io_error_errno());
    fs::remove_all(dir, ignored);
    return {};
  }
  auto synced = support::sync_dir(root_ / "versions");
  if (!synced) return err(io_error(synced.error()));
  return {};
}

Result<void, IoError> BundleCache::prune_other_versions(std::string_view keep,
                                                        std::optional<std::string_view> also_keep) const {
  auto switching = SwitchLock::take(root_);
  if (!switching) return err(std::move(switching).error());
  // What the pointer names now stays too: the caller read the version before its switch, and
  // another shell may have switched since. Without that reading nothing is deleted.
  auto current = current_version_of(root_);
  if (!current) return err(std::move(current).error());
  auto lock = lock_writers();
  return sweep_folders(root_, [&](const fs::path&, const std::string& name) {
    return name != keep && !(also_keep && name == *also_keep) && name != *current;
  });
}

void BundleCache::clear_debris() const {
  auto lock = lock_writers();
  (void)sweep_folders(root_, [](const fs::path& folder, const std::string&) { return !has_manifest(folder); });
}

Result<SwitchLock, IoError> SwitchLock::take(const fs::path& root) {
  // Followed where it is a link (to another file system, say): only locked, never written through.
  support::UniqueFd fd(::open((root / "versions").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return err(io_error_errno());
  // By the folder itself, so another path to the same cache is the same lock.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(io_error_errno());
  std::string key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  if (switching_roots().count(key) != 0) return SwitchLock(std::move(key), {});
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) return err(io_error_errno());
  switching_roots().insert(key);
  return SwitchLock(std::move(key), std::move(fd));
}

SwitchLock::~SwitchLock() {
  if (fd_) switching_roots().erase(key_);
}

Result<StagingLease, IoError> StagingLease::take(const fs::path& staging_dir) {
  const auto busy = [&staging_dir] {
    return err(IoError{std::make_error_code(std::errc::device_or_resource_busy),
                       "another build is filling " + staging_dir.string()});
  };
  auto lock = lock_writers();
  std::string key = lease_key(staging_dir);
  if (held().count(key) != 0) return busy();
  if (staging_dir.has_parent_path())
    if (auto made = support::create_dirs(staging_dir.parent_path()); !made) return err(io_error(made.error()));
  // A folder being removed meanwhile is made anew; one a build holds is briefly waited for, since
  // a cleanup holds it only for its removal.
  for (int tries = 0; tries < 100; ++tries) {
    if (::mkdir(staging_dir.c_str(), 0700) != 0 && errno != EEXIST) return err(io_error_errno());
    auto folder = support::open_folder(staging_dir);
    if (!folder) {
      if (folder.error() == ELOOP || folder.error() == ENOTDIR) {
        // Not a folder (a link, say): removed, never followed.
        if (::unlink(staging_dir.c_str()) != 0 && errno != ENOENT) return err(io_error_errno());
      } else if (folder.error() != ENOENT) {
        return err(io_error({folder.error(), std::generic_category()}));
      }
      continue;
    }
    if (::flock(folder->get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return err(io_error_errno());
      if (still_named(folder->get(), staging_dir) && tries >= 20) return busy();
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lock.lock();
      if (held().count(key) != 0) return busy();
      continue;
    }
    if (!still_named(folder->get(), staging_dir)) continue;
    held().insert(key);
    return StagingLease(staging_dir, std::move(key), std::move(*folder));
  }
  return err(IoError{std::make_error_code(std::errc::device_or_resource_busy),
                     "could not take the staging folder " + staging_dir.string()});
}

StagingLease::~StagingLease() {
  if (key_.empty()) return;
  auto lock = lock_writers();
  folder_.reset();
  held().erase(key_);
}

}  // namespace quibel::bundle
