// The versioned bundle cache on disk:
//   versions/             locked (the folder itself) by whoever switches the current version or
//                         prunes, in any process, for that step alone (SwitchLock)
//   versions/<version>/   complete versions (their files and ".manifest.json"); a folder without
//                         its manifest is no version
//   versions/\deleting-*  a version folder renamed out of its name while it is deleted
//   staging/<version>/    versions being built
//   current.json          {"version":"<version>"}, replaced by a rename
//   .lock                 empty; the boot sequence locks it between processes
//   .verified-copies      left by older builds of the shell; removed at open
// A crash at any moment leaves only what the next open, prune or build clears away.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bundle/io_error.hpp"
#include "bundle/manifest.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace quibel::bundle {

struct CurrentBundle {
  std::string version;
  std::filesystem::path dir;
  // Its manifest, checked whole when read; of it only what callers compare and serve is kept.
  ManifestHead manifest;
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
// (torn) or names a folder that is gone, the newest complete version on disk, which is logged.
// None when the pointer is missing.
Result<std::optional<std::string>, IoError> current_version_of(const std::filesystem::path& root);

// Switching the current version and pruning, one at a time across the processes and threads on a
// cache: a lock on the folder "versions", apart from ".lock", so a boot that holds ".lock" for its
// download never blocks another shell's switch. Held only for file work, never across a
// download. Taken again by a thread that holds it, it is that thread's (nothing more is locked).
class SwitchLock {
 public:
  // Waits for the lock.
  static Result<SwitchLock, IoError> take(const std::filesystem::path& root);
  SwitchLock(SwitchLock&&) noexcept = default;
  SwitchLock& operator=(SwitchLock&&) = delete;
  SwitchLock(const SwitchLock&) = delete;
  ~SwitchLock();

 private:
  SwitchLock(std::string key, support::UniqueFd fd) : key_(std::move(key)), fd_(std::move(fd)) {}
  std::string key_;
  support::UniqueFd fd_;  // none where the thread held the lock already
};

class StagingLease;

class BundleCache {
 public:
  // Creates "versions", "staging" and ".lock" where missing; removes temporary pointer files a
  // crash left, and the record of checked copies (".verified-copies") older builds kept.
  static Result<BundleCache, IoError> open(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path version_dir(std::string_view version) const;
  std::filesystem::path staging_for(std::string_view version) const;
  std::filesystem::path lock_path() const;

  // A plain version name whose folder under "versions" is a complete version: the one test of a
  // staged version, for the refresh loop, the apply command and set_current alike.
  bool is_staged(std::string_view version) const;

  // Makes a complete version current, under the switch lock. Also publishes it to the `app` handler
  // of this process, when there is one.
  Result<void, IoError> set_current(std::string_view version) const;
  // The current version (current_version_of) with its folder and manifest. A pointer that is torn
  // or names a folder that is gone is rewritten to name the version found instead.
  Result<std::optional<CurrentBundle>, IoError> load_current() const;
  // The version "current.json" names, none when it is missing, unparsable or not a plain name.
  Result<std::optional<std::string>, IoError> read_pointer() const;
  // Moves the complete folder `staging` holds (one of this cache's, staging_for) into "versions"
  // unless a complete version stands there already; anything else under the version's name is
  // replaced.
  Result<void, IoError> promote_staged(const StagingLease& staging) const;
  // Under the switch lock: empties "staging" (except folders a build holds) and deletes every
  // version folder but `keep`, `also_keep` and the current version as read then, each renamed out
  // of its name first.
  Result<void, IoError> prune_other_versions(std::string_view keep,
                                             std::optional<std::string_view> also_keep = std::nullopt) const;
  // Deletes what cut-short work left and no one uses: folders renamed for deletion, version folders
  // without their manifest, staging folders no build holds. Complete versions stay.
  void clear_debris() const;

 private:
  explicit BundleCache(std::filesystem::path root) : root_(std::move(root)) {}
  // Names `version` in the pointer again when it still does not name a folder that exists.
  void repair_pointer(const std::string& version) const;
  std::filesystem::path root_;
};

// A staging folder held by the build that fills it, across processes: a lock on the folder itself,
// which the kernel drops when the holder dies. While it is held no other build takes the folder and
// no prune or cleanup removes it. Taken once per build, and handed to the steps that fill and
// promote the folder.
class StagingLease {
 public:
  // Makes the folder where it is missing (whatever else stands under its name is removed, never
  // followed); fails while another build, of this process or another, holds it.
  static Result<StagingLease, IoError> take(const std::filesystem::path& staging_dir);
  StagingLease(StagingLease&& o) noexcept
      : dir_(std::move(o.dir_)), key_(std::exchange(o.key_, {})), folder_(std::move(o.folder_)) {}
  StagingLease& operator=(StagingLease&&) = delete;
  StagingLease(const StagingLease&) = delete;
  ~StagingLease();

  const std::filesystem::path& dir() const { return dir_; }
  // The held folder, open.
  int folder() const { return folder_.get(); }

 private:
  StagingLease(std::filesystem::path dir, std::string key, support::UniqueFd folder)
      : dir_(std::move(dir)), key_(std::move(key)), folder_(std::move(folder)) {}
  std::filesystem::path dir_;
  std::string key_;
  support::UniqueFd folder_;
};

}  // namespace quibel::bundle
