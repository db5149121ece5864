// The bundle manifest: one version of the web client, its files and their SHA-256 digests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace quibel::bundle {

struct ManifestError {
  enum class Kind { Parse, InvalidBaseUrl, Io };
  Kind kind;
  std::string detail;  // the reader's, writer's or platform's message
  std::string text() const;
};

struct BundleFile {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
};

struct ManifestDiff {
  std::vector<const BundleFile*> changed;  // entries of the new manifest, in its order
};

std::string default_entrypoint();

// What a manifest says of its version as a whole: all that the start, the comparisons of versions
// and the `app` handler read. Held instead of the whole manifest where no file entry is needed.
struct ManifestHead {
  std::string version;
  std::string entrypoint = default_entrypoint();
  std::string released_at;

  // The whole document checked as Manifest::from_slice checks it, faults worded alike; the file
  // entries are read and let go.
  static Result<ManifestHead, ManifestError> from_slice(std::string_view json);
  bool is_older_release_than(const ManifestHead& other) const;
};

struct Manifest {
  std::string version;
  std::string base_url;
  std::string entrypoint = default_entrypoint();
  std::string min_shell_version;
  std::string released_at;
  std::vector<BundleFile> files;

  static Result<Manifest, ManifestError> from_slice(std::string_view json);
  // The pretty-printed form stored as ".manifest.json".
  Result<std::string, ManifestError> to_json() const;

  ManifestHead head() const { return {version, entrypoint, released_at}; }
  ManifestDiff diff_against(const Manifest* previous) const;
  bool is_older_release_than(const Manifest& other) const;
  // The download URL of `file` (file_urls.hpp, which resolves many from one parsed base).
  Result<std::string, ManifestError> url_for(const BundleFile& file, std::string_view fallback_base) const;
};

inline constexpr std::string_view kCachedManifestName = ".manifest.json";

// Through the process's memo of manifests (manifest_memo.hpp), copied out of it.
Result<std::optional<Manifest>, ManifestError> read_cached(const std::filesystem::path& dir);
// The head of the manifest stored in `dir`, the whole file checked as read_cached checks it; none for
// no manifest. Through the memo too, which then keeps the head alone.
Result<std::optional<ManifestHead>, ManifestError> read_cached_head(const std::filesystem::path& dir);
Result<void, ManifestError> write_cached(const std::filesystem::path& dir, const Manifest& manifest);

}  // namespace quibel::bundle
