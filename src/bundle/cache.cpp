#include "bundle/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "bundle/beneath.hpp"
#include "bundle/current.hpp"
#include "support/json_record.hpp"
#include "support/unique_fd.hpp"
#include "support/atomic_file.hpp"
#include "support/text.hpp"

namespace quibel::bundle {
namespace {

namespace fs = std::filesystem;

std::recursive_mutex& writers_mutex() {
  static std::recursive_mutex m;
  return m;
}

// Staging folders being built in this process; guarded by writers_mutex().
std::multiset<std::string>& leased() {
  static std::multiset<std::string> s;
  return s;
}

std::string lease_key(const fs::path& dir) { return dir.lexically_normal().string(); }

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

// A complete version: a real folder whose ".manifest.json" reads. Anything else under a version's
// name is what a crash left and may be replaced.
bool is_version_folder(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  auto manifest = read_cached(dir);
  return manifest && *manifest;
}

// Removes the temporary pointer files that a crash during set_current left in `root`.
void sweep_pointer_temps(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (it->path().filename().string().starts_with(".current.json.tmp.") && it->symlink_status(ignored).type() == fs::file_type::regular)
      fs::remove(it->path(), ignored);
  }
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
    sweep_pointer_temps(root);
  }
  return BundleCache(std::move(root));
}

fs::path BundleCache::version_dir(std::string_view version) const { return root_ / "versions" / version; }
fs::path BundleCache::staging_for(std::string_view version) const { return root_ / "staging" / version; }
fs::path BundleCache::lock_path() const { return root_ / ".lock"; }

std::unique_lock<std::recursive_mutex> BundleCache::lock_writers() {
  return std::unique_lock<std::recursive_mutex>(writers_mutex());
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
  auto lock = lock_writers();
  const auto view = CurrentView::find(root_);
  if (view) view->begin_switch();
  auto written = support::write_file_atomic(root_ / "current.json", content);
  if (!written) {
    if (view) view->abandon_switch();
    return err(io_error(written.error()));
  }
  if (view) view->publish();
  return {};
}

Result<std::optional<std::string>, IoError> BundleCache::read_pointer() const { return read_current_pointer(root_); }

Result<std::optional<std::string>, IoError> read_current_pointer(const fs::path& root) {
  auto bytes = read_file(root / "current.json");
  if (!bytes) return err(std::move(bytes).error());
  if (!*bytes) return std::optional<std::string>{};
  namespace jr = support::json_record;
  auto doc = jr::parse(**bytes);
  if (!doc) return std::optional<std::string>{};
  auto f = jr::fields(*doc, doc->root, "", {{"version", true}});
  if (!f) return std::optional<std::string>{};
  auto version = jr::as_string((*f)[0]);
  // The pointer names a folder: anything but a plain name reads as no current version.
  if (!version || !is_plain_version(*version)) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(*version));
}

Result<std::optional<CurrentBundle>, IoError> BundleCache::load_current() const {
  auto version = read_pointer();
  if (!version) return err(std::move(version).error());
  if (!*version) return std::optional<CurrentBundle>{};
  fs::path dir = version_dir(**version);
  if (!path_exists(dir)) return std::optional<CurrentBundle>{};
  auto manifest = read_cached(dir);
  if (!manifest || !*manifest) return std::optional<CurrentBundle>{};
  return std::optional<CurrentBundle>(CurrentBundle{std::move(**version), std::move(dir), std::move(**manifest)});
}

Result<void, IoError> BundleCache::promote_staged(std::string_view version) const {
  auto lock = lock_writers();
  const fs::path staging = staging_for(version);
  const fs::path target = version_dir(version);
  if (!path_exists(staging)) return err(not_found("staged dir missing: " + staging.string()));
  std::error_code ignored;
  if (is_version_folder(target)) {
    fs::remove_all(staging, ignored);
    return {};
  }
  // A folder without its manifest (a deletion cut short, say) is no version: the staged copy
  // takes its place.
  if (struct stat st {}; ::lstat(target.c_str(), &st) == 0) {
    if (auto moved = delete_version_folder(root_ / "versions", target); !moved) return moved;
  }
  // The files must be on disk before a version that names them can become current.
  {
    support::UniqueFd fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::syncfs(fd.get()) != 0) return err(io_error_errno());
  }
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    if (errno != EEXIST && errno != ENOTEMPTY) return err(io_error_errno());
    fs::remove_all(staging, ignored);
    return {};
  }
  auto synced = support::sync_dir(root_ / "versions");
  if (!synced) return err(io_error(synced.error()));
  return {};
}

Result<void, IoError> BundleCache::prune_other_versions(std::string_view keep,
                                                        std::optional<std::string_view> also_keep) const {
  auto lock = lock_writers();
  const fs::path staging = root_ / "staging";
  if (path_exists(staging)) {
    auto folders = folders_in(staging);
    if (!folders) return err(std::move(folders).error());
    for (const fs::path& p : *folders) {
      std::error_code ignored;
      if (leased().count(lease_key(p)) == 0) fs::remove_all(p, ignored);
    }
  }
  const fs::path versions = root_ / "versions";
  if (!path_exists(versions)) return {};
  auto folders = folders_in(versions);
  if (!folders) return err(std::move(folders).error());
  for (const fs::path& p : *folders) {
    const std::string name = p.filename().string();
    std::error_code ignored;
    if (name.starts_with(kDeletingPrefix)) fs::remove_all(p, ignored);
    else if (support::is_valid_utf8(name) && name != keep && !(also_keep && name == *also_keep))
      (void)delete_version_folder(versions, p);
  }
  return {};
}

StagingLease::StagingLease(const fs::path& staging_dir) : key_(lease_key(staging_dir)) {
  auto lock = BundleCache::lock_writers();
  leased().insert(key_);
}

StagingLease::~StagingLease() {
  auto lock = BundleCache::lock_writers();
  leased().erase(leased().find(key_));
}

}  // namespace quibel::bundle
