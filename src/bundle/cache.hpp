// The versioned bundle cache on disk:
//   versions/<version>/   complete versions (their files and ".manifest.json"); a folder without
//                         its manifest is no version
//   versions/\deleting-*  a version folder renamed out of its name while it is deleted
//   staging/<version>/    versions being built
//   current.json          {"version":"<version>"}, replaced by a rename
//   .lock                 empty; the boot sequence locks it between processes
// A crash at any moment leaves only what the next open, prune or build clears away.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bundle/manifest.hpp"
#include "support/result.hpp"
#include "support/text.hpp"

namespace quibel::bundle {

struct CurrentBundle {
  std::string version;
  std::filesystem::path dir;
  Manifest manifest;
};

// A version that can name a folder: not empty, not "." or "..", no "/", "\", NUL or control character.
bool is_plain_version(std::string_view version);
// `text` without the Unicode white space at either end.
using support::trim_white_space;

// The version "current.json" under `root` names; none when it is missing, unparsable or not a
// plain name; an error when it cannot be read.
Result<std::optional<std::string>, IoError> read_current_pointer(const std::filesystem::path& root);

class BundleCache {
 public:
  // Creates "versions", "staging" and ".lock" where missing; removes temporary pointer files a
  // crash left.
  static Result<BundleCache, IoError> open(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path version_dir(std::string_view version) const;
  std::filesystem::path staging_for(std::string_view version) const;
  std::filesystem::path lock_path() const;

  // Also publishes the version to the `app` handler of this process, when there is one.
  Result<void, IoError> set_current(std::string_view version) const;
  Result<std::optional<CurrentBundle>, IoError> load_current() const;
  // The version "current.json" names, none when it is missing, unparsable or not a plain name.
  Result<std::optional<std::string>, IoError> read_pointer() const;
  // Moves the staged folder into "versions" unless a complete version stands there already;
  // anything else under the version's name is replaced.
  Result<void, IoError> promote_staged(std::string_view version) const;
  // Empties "staging" (except folders being built in this process) and deletes every version
  // folder but `keep` and `also_keep`, each renamed out of its name first.
  Result<void, IoError> prune_other_versions(std::string_view keep,
                                             std::optional<std::string_view> also_keep = std::nullopt) const;

  // Orders the cache writers of this process (set_current, promote_staged, prune_other_versions,
  // StagingLease). Each takes it itself; hold it across a sequence of them to make it one step.
  static std::unique_lock<std::recursive_mutex> lock_writers();

 private:
  explicit BundleCache(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

// Keeps prune_other_versions away from a staging folder while it is built.
class StagingLease {
 public:
  explicit StagingLease(const std::filesystem::path& staging_dir);
  ~StagingLease();
  StagingLease(const StagingLease&) = delete;
  StagingLease& operator=(const StagingLease&) = delete;

 private:
  std::string key_;
};

}  // namespace quibel::bundle
