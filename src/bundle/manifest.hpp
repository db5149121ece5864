// The bundle manifest: one version of the web client, its files and their SHA-256 digests.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "host/url.hpp"
#include "support/result.hpp"

namespace quibel::bundle {

// A platform I/O failure with the text shown for it.
struct IoError {
  std::error_code code;
  std::string message;
};
IoError io_error(std::error_code code);
IoError io_error_errno();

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

  ManifestDiff diff_against(const Manifest* previous) const;
  bool is_older_release_than(const Manifest& other) const;
  Result<std::string, ManifestError> url_for(const BundleFile& file, std::string_view fallback_base) const;
};

// The download URLs of a manifest's files, from its base parsed once.
class FileUrls {
 public:
  // The manifest's base_url (a "/" added), else `fallback_base`; an absolute http or https URL.
  static Result<FileUrls, ManifestError> of(const Manifest& manifest, std::string_view fallback_base);
  Result<std::string, ManifestError> url_for(const BundleFile& file) const;

 private:
  explicit FileUrls(host::url::Base base) : base_(std::move(base)) {}
  host::url::Base base_;
};

inline constexpr std::string_view kCachedManifestName = ".manifest.json";

Result<std::optional<Manifest>, ManifestError> read_cached(const std::filesystem::path& dir);
// The same, shared, and parsed only when its file changed since it was last read or remembered
// (same device, inode, size and modification time); null for no manifest.
Result<std::shared_ptr<const Manifest>, ManifestError> read_cached_shared(const std::filesystem::path& dir);
// Records `manifest` as the content of the manifest file `st` describes (just written).
void remember_manifest(const struct stat& st, std::shared_ptr<const Manifest> manifest);
Result<void, ManifestError> write_cached(const std::filesystem::path& dir, const Manifest& manifest);

// Reads a whole file. Missing files give none; a folder or any other failure is an error.
Result<std::optional<std::string>, IoError> read_file(const std::filesystem::path& path);

// An RFC 3339 date-time with offset, as an instant that compares across offsets.
struct Instant {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::string fraction;      // fraction digits without trailing zeros
  auto operator<=>(const Instant&) const = default;
};
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace quibel::bundle
