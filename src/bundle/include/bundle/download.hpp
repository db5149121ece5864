// Fetching manifests from the bundle host and building a version folder in staging, every file
// reused from the previous version or downloaded, and checked against its SHA-256 digest.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "bundle/cache.hpp"
#include "bundle/manifest.hpp"
#include "host/http.hpp"
#include "support/result.hpp"

namespace quibel::bundle {

struct DownloadError {
  // ManifestWrite: the staging folder's manifest could not be made or written; its text is the
  // one it always had, "manifest URL invalid: write manifest: {}". Stopped: the caller's stop
  // token cut the fetch or the build short.
  enum class Kind { Io, Http, IntegrityMismatch, ManifestUrlInvalid, PathTraversal, ManifestWrite, Stopped };
  Kind kind;
  std::string detail;  // Io, Http, ManifestWrite: the cause; ManifestUrlInvalid, PathTraversal: the carried text
  std::string path, expected, got;  // IntegrityMismatch
  std::string text() const;
};

struct ClientLimits {
  std::chrono::milliseconds timeout;
  std::chrono::milliseconds connect_timeout;
};
inline constexpr ClientLimits kFileClientLimits{std::chrono::seconds(30), std::chrono::seconds(10)};
inline constexpr ClientLimits kManifestClientLimits{std::chrono::seconds(5), std::chrono::seconds(3)};
inline constexpr std::uint64_t kMaxManifestBytes = 16u << 20;
// Files a build fetches at once, each on a connection of its own; a host serving shells needs more
// threads than this (a connection it keeps open idle holds one of them).
inline constexpr std::size_t kParallelTransfers = 8;

// "quibel-desktop/<shell version>"
std::string user_agent();

Result<host::http::Client, host::http::Error> build_client(ClientLimits limits = kFileClientLimits);
Result<host::http::Client, host::http::Error> build_manifest_client(ClientLimits limits = kManifestClientLimits);

// A fetched manifest, checked whole as fetch_manifest checks it. Its file entries are read from the
// kept body only when a build asks for them: a check that finds nothing new never holds a file list.
class FetchedManifest {
 public:
  const ManifestHead& head() const { return head_; }
  // The whole manifest, read from the body the check accepted.
  Result<Manifest, DownloadError> manifest() const;

 private:
  friend Result<FetchedManifest, DownloadError> fetch_manifest_checked(host::http::Client&, std::string_view,
                                                                       std::stop_token);
  FetchedManifest(ManifestHead head, std::string body) : head_(std::move(head)), body_(std::move(body)) {}
  ManifestHead head_;
  std::string body_;
};

// Keeps no connection open once the manifest is in: the build's transfers open their own, and an
// idle one beside them would hold one of the host's threads. A stop ends it with Stopped.
Result<FetchedManifest, DownloadError> fetch_manifest_checked(host::http::Client& client, std::string_view url,
                                                              std::stop_token stop = {});
// The same fetch and checks, the manifest read whole at once.
Result<Manifest, DownloadError> fetch_manifest(host::http::Client& client, std::string_view url,
                                               std::stop_token stop = {});

// `base` joined with a manifest path, which must be a relative path of plain names.
Result<std::filesystem::path, DownloadError> safe_join(const std::filesystem::path& base, std::string_view path);

// SHA-256 of a file's bytes as 64 small hexadecimal characters; none when it cannot be read.
std::optional<std::string> file_sha256(const std::filesystem::path& path);

using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;
// Bytes taken over or arrived so far, of all the manifest's entries declare; a slow file moves it
// where the count of files in place stands still.
using ByteProgress = std::function<void(std::uint64_t bytes, std::uint64_t total)>;

// The most a build downloads, whatever the manifest declares (its sizes are never compared with
// the bytes). Both are checked while the bytes arrive; going over fails the build with Http, and a
// file answered with an error status fails with that status whatever its body's size.
struct SizeLimits {
  std::uint64_t file_bytes;     // per file
  std::uint64_t version_bytes;  // all downloads of one build together
};
// The build settings QUIBEL_BUNDLE_MAX_FILE_BYTES and QUIBEL_BUNDLE_MAX_VERSION_BYTES.
SizeLimits default_size_limits();

// Makes the folder `staging` holds anew and fills it with every file of `manifest`, then writes its
// ".manifest.json". Files whose digest is unchanged since the manifest in `previous_dir` are linked
// from there when their copy (a regular file beneath that folder, reached through no link) still
// hashes right. Up to the client's parallel
// limit of files are fetched at once; writing, hashing and naming the files runs on the bundle's
// pool (work_pool.hpp), never on the transfer loop. A file reaches its final name only once
// checked, and `on_progress` counts the files in place in manifest order, on the calling thread;
// `on_bytes` is called there too, when the bytes changed, at least every 100 ms while transfers run.
// Nothing in the staging folder is reached through a link, and the manifest is written only when
// the folder holds exactly the manifest's files and their folders. A stop drops the transfers
// within about 100 ms and gives Stopped, once nothing writes in the staging folder any more.
Result<void, DownloadError> materialize_version(host::http::Client& client, const Manifest& manifest,
                                                std::string_view manifest_url, const StagingLease& staging,
                                                const std::optional<std::filesystem::path>& previous_dir,
                                                const Progress& on_progress = {},
                                                const SizeLimits& limits = default_size_limits(),
                                                const ByteProgress& on_bytes = {}, std::stop_token stop = {});

}  // namespace quibel::bundle
