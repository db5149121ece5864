// The versioned bundle cache on disk:
//   versions/<version>/   complete versions (their files and ".manifest.json"); a folder without
//                         its manifest is no version
//   versions/\deleting-*  a version folder renamed out of its name while it is deleted
//   staging/<version>/    versions being built
//   current.json          {"version":"<version>"}, replaced by a rename
//   .lock                 empty; the boot sequence locks it between processes
//   .verified-copies      the copies the last build checked (verified.hpp); only ever trusted
//                         for files whose device, inode, size and time still match
// A crash at any moment leaves only what the next open, prune or build clears away.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bundle/io_error.hpp"
#include "bundle/manifest.hpp"
#include "support/result.hpp"

namespace quibel::bundle {

struct CurrentBundle {
  std::string version;
  std::filesystem::path dir;
  Manifest manifest;
};

// A version that can name a folder: not empty, not "." or "..", no "/", "\", NUL or control character.
bool is_plain_version(std::string_view version);

// A complete version at `dir`: a real folder (no link) whose ".manifest.json" is a regular file that
// reads, holding every file of that manifest as a regular file reached through no link.
bool is_complete_version(const std::filesystem::path& dir);

// The version "current.json" under `root` names; none when it is missing, unparsable or not a
// plain name; an error when it cannot be read.
Result<std::optional<std::string>, IoError> read_current_pointer(const std::filesystem::path& root);
// The version to serve: the one the pointer names; where the pointer is there but does not parse
// (torn), the newest complete version on disk, which is logged. None when the pointer is missing.
Result<std::optional<std::string>, IoError> current_version_of(const std::filesystem::path& root);

class BundleCache {
 public:
  // Creates "versions", "staging" and ".lock" where missing; removes temporary pointer files a
  // crash left.
  static Result<BundleCache, IoError> open(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path version_dir(std::string_view version) const;
  std::filesystem::path staging_for(std::string_view version) const;
  std::filesystem::path lock_path() const;

  // A plain version name whose folder under "versions" is a complete version: the one test of a
  // staged version, for the refresh loop, the apply command and set_current alike.
  bool is_staged(std::string_view version) const;

  // Makes a complete version current. Also publishes it to the `app` handler of this process, when
  // there is one.
  Result<void, IoError> set_current(std::string_view version) const;
  // The current version (current_version_of) with its folder and manifest.
  Result<std::optional<CurrentBundle>, IoError> load_current() const;
  // The version "current.json" names, none when it is missing, unparsable or not a plain name.
  Result<std::optional<std::string>, IoError> read_pointer() const;
  // Moves a complete staged folder into "versions" unless a complete version stands there already;
  // anything else under the version's name is replaced. Fails while another process's build holds
  // the staging folder.
  Result<void, IoError> promote_staged(std::string_view version) const;
  // Empties "staging" (except folders a build holds) and deletes every version folder but `keep`
  // and `also_keep`, each renamed out of its name first.
  Result<void, IoError> prune_other_versions(std::string_view keep,
                                             std::optional<std::string_view> also_keep = std::nullopt) const;
  // Deletes what cut-short work left and no one uses: folders renamed for deletion, version folders
  // without their manifest, staging folders no build holds. Complete versions stay.
  void clear_debris() const;

  // Orders the cache writers of this process (set_current, promote_staged, prune_other_versions,
  // StagingLease). Each takes it itself; hold it across a sequence of them to make it one step.
  static std::unique_lock<std::recursive_mutex> lock_writers();

 private:
  explicit BundleCache(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

// A staging folder held by the build that fills it, across processes: a lock on the folder itself,
// which the kernel drops when the holder dies. While it is held no other build takes the folder and
// no prune or cleanup removes it. Taken again in the same process, it is shared.
class StagingLease {
 public:
  // Makes the folder where it is missing (whatever else stands under its name is removed, never
  // followed); fails while a build of another process holds it.
  static Result<StagingLease, IoError> take(const std::filesystem::path& staging_dir);
  StagingLease(StagingLease&& o) noexcept : key_(std::exchange(o.key_, {})) {}
  StagingLease& operator=(StagingLease&&) = delete;
  StagingLease(const StagingLease&) = delete;
  ~StagingLease();

  // The held folder, open; valid while the lease is.
  int folder() const;

 private:
  explicit StagingLease(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

}  // namespace quibel::bundle
