/*
 * Fetches a manifest's body over HTTP, parses it and checks that its version can name a folder,
 * then builds a version in a held staging folder. materialize_version empties the folder and
 * starts three jobs on the file pool while it works: the manifest's JSON text, a shared copy of
 * the manifest, and the set of entries changed since the previous version. It then plans the
 * entries, reuses unchanged files from the previous folder, downloads the rest through a Commit,
 * and writes the manifest only after every file is in place. The helpers in `build` turn failures
 * into DownloadError values and reject unsafe manifest paths.
 */
#include "bundle/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>
#include <unordered_set>
#include <vector>

#include "build.hpp"
#include "bundle/cache.hpp"
#include "bundle/digest.hpp"
#include "bundle/manifest_memo.hpp"
#include "bundle/work_pool.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

#if !defined(QUIBEL_VERSION) || !defined(QUIBEL_BUNDLE_MAX_FILE_BYTES) || !defined(QUIBEL_BUNDLE_MAX_VERSION_BYTES)
#error "QUIBEL_VERSION and the bundle size limits must be defined by the build"
#endif

namespace quibel::bundle {
namespace {

namespace fs = std::filesystem;
using Kind = DownloadError::Kind;
using build::errno_failure;
using build::failure;
using build::io_failure;

// The transfer loops only move bytes; the file work is the pool's. One loop keeps up with eight
// transfers at loopback speed then, so no thread is made for a build.
constexpr std::size_t kTransferLoops = 4;

// A value computed on the pool while the build goes on; waited for on every way out, since the
// task uses what the build owns.
template <class T>
class OnPool {
 public:
  template <class F>
  explicit OnPool(F f) {
    // packaged_task is move-only; holding it through a shared_ptr keeps the posted lambda copyable
    // while the future stays here.
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(f));
    result_ = task->get_future();
    post_file_work([task] { (*task)(); });
  }
  ~OnPool() {
    // Waits for a task whose result was never taken, because the task may still use references
    // into the caller's frame. After get() the future is invalid, so no second wait happens.
    if (result_.valid()) result_.wait();
  }
  OnPool(const OnPool&) = delete;
  OnPool& operator=(const OnPool&) = delete;
  T get() { return result_.get(); }

 private:
  std::future<T> result_;
};

// The held staging folder emptied, whatever stood in it (links included, which are removed, never
// followed), made 0700 and opened.
Result<support::UniqueFd, DownloadError> fresh_staging(const StagingLease& lease) {
  std::error_code ec;
  std::vector<fs::path> entries;  // listed whole before any is removed
  // The loop stops at the first error, which the next line reports; on success every entry's path
  // is collected.
  for (fs::directory_iterator it(lease.dir(), ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return err(io_failure(io_error(ec)));
  for (const fs::path& e : entries)
    if (fs::remove_all(e, ec); ec) return err(io_failure(io_error(ec)));
  // Duplicates the lease's descriptor with close-on-exec, so the returned handle owns its own
  // descriptor and the lease keeps its own.
  support::UniqueFd dir(::fcntl(lease.folder(), F_DUPFD_CLOEXEC, 0));
  if (!dir) return err(errno_failure(errno));
  if (::fchmod(dir.get(), 0700) != 0) return err(errno_failure(errno));
  return dir;
}

bool is_control(char c) {
  // The cast keeps bytes at 0x80 and above positive, so UTF-8 bytes are not taken for control
  // characters; only 0x00–0x1F and DEL are.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

}  // namespace

namespace build {

// Leaves path, expected and got empty; only IntegrityMismatch fills them.
DownloadError failure(Kind kind, std::string detail) { return {kind, std::move(detail), {}, {}, {}}; }
DownloadError io_failure(const IoError& e) { return failure(Kind::Io, e.message); }
DownloadError errno_failure(int e) { return io_failure(io_error({e, std::generic_category()})); }

std::string status_error(long status, std::string_view url) {
  return "HTTP status " + std::to_string(status) + " for url (" + std::string(url) + ")";
}

bool is_safe_path(std::string_view path) {
  // Worked example: "js/app.js" passes every test; "/etc", "a\\b", "a..b" (any "..", even inside a
  // name) and "C:x" fail before the segment loop.
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  if (path.find('\\') != std::string_view::npos || path.find("..") != std::string_view::npos) return false;
  if (std::any_of(path.begin(), path.end(), is_control)) return false;
  if (path.size() > 1 && path[1] == ':') return false;
  // A first segment with ":" reads as a URL scheme ("file:/etc/passwd").
  if (path.substr(0, path.find('/')).find(':') != std::string_view::npos) return false;
  // Walks the segments: "a//b" gives an empty middle segment, "a/" an empty last one and "a/./b" a
  // "." segment, and all three are rejected.
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == ".") return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

}  // namespace build

std::string DownloadError::text() const {
  switch (kind) {
    case Kind::Io: return "io: " + detail;
    case Kind::Http: return "http: " + detail;
    case Kind::IntegrityMismatch: return "integrity mismatch for " + path + ": expected " + expected + ", got " + got;
    case Kind::ManifestUrlInvalid: return "manifest URL invalid: " + detail;
    case Kind::PathTraversal: return "path traversal attempt in manifest: " + detail;
    case Kind::ManifestWrite: return "manifest URL invalid: write manifest: " + detail;
    case Kind::Stopped: return "stopped before it finished";
  }
  // Reached only for a value outside the listed kinds.
  return detail;
}

std::optional<std::string> file_sha256(const fs::path& path) {
  // The file is freshly opened, so hash_stream reads it from its first byte; a failed open or a
  // failed read gives none.
  support::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::nullopt;
  return hash_stream(in.get());
}

SizeLimits default_size_limits() { return {QUIBEL_BUNDLE_MAX_FILE_BYTES, QUIBEL_BUNDLE_MAX_VERSION_BYTES}; }

std::string user_agent() { return std::string("quibel-desktop/") + QUIBEL_VERSION; }

Result<host::http::Client, host::http::Error> build_client(ClientLimits limits) {
  // The file client and the manifest client share these settings: eight parallel transfers spread
  // over kTransferLoops loops.
  return host::http::Client::create(
      {limits.timeout, limits.connect_timeout, user_agent(), kParallelTransfers, kTransferLoops});
}

Result<host::http::Client, host::http::Error> build_manifest_client(ClientLimits limits) {
  return build_client(limits);
}

namespace {

DownloadError unparsable(const ManifestError& e) { return failure(Kind::ManifestUrlInvalid, "manifest parse: " + e.text()); }

// The body of the manifest at `url`.
Result<std::string, DownloadError> fetch_manifest_body(host::http::Client& client, std::string_view url,
                                                       std::stop_token stop) {
  // The body is capped at kMaxManifestBytes. The callback answers false once a stop is requested.
  auto response = client.fetch({"GET", std::string(url), {{"Connection", "close"}}, {}}, kMaxManifestBytes,
                               [&stop] { return !stop.stop_requested(); });
  // A failure while a stop is pending is reported as Stopped, not as an HTTP error.
  if (!response && stop.stop_requested()) return err(failure(Kind::Stopped, {}));
  if (!response) return err(failure(Kind::Http, response.error().message));
  if (response->status >= 400 && response->status <= 599)
    return err(failure(Kind::Http, build::status_error(response->status, url)));
  return std::move(response->body);
}

// The body read by `parse` (whole, or its head alone), with a version that can name a folder.
template <class Parsed>
Result<Parsed, DownloadError> checked(std::string_view body, Result<Parsed, ManifestError> (*parse)(std::string_view)) {
  auto parsed = parse(body);
  if (!parsed) return err(unparsable(parsed.error()));
  const std::string& v = parsed->version;
  // The version names a cache folder and is compared after trimming when applied.
  if (!is_plain_version(v) || support::trim_white_space(v) != v) return err(failure(Kind::PathTraversal, v));
  return std::move(*parsed);
}

}  // namespace

Result<Manifest, DownloadError> FetchedManifest::manifest() const {
  // Parses the kept body again on each call; the caller should keep the result rather than ask
  // twice.
  auto m = Manifest::from_slice(body_);
  if (!m) return err(unparsable(m.error()));
  return std::move(*m);
}

Result<FetchedManifest, DownloadError> fetch_manifest_checked(host::http::Client& client, std::string_view url,
                                                              std::stop_token stop) {
  auto body = fetch_manifest_body(client, url, stop);
  if (!body) return err(std::move(body).error());
  // Only the head is parsed here; the file list waits for manifest().
  auto head = checked<ManifestHead>(*body, &ManifestHead::from_slice);
  if (!head) return err(std::move(head).error());
  return FetchedManifest(std::move(*head), std::move(*body));
}

Result<Manifest, DownloadError> fetch_manifest(host::http::Client& client, std::string_view url,
                                               std::stop_token stop) {
  auto body = fetch_manifest_body(client, url, stop);
  if (!body) return err(std::move(body).error());
  return checked<Manifest>(*body, &Manifest::from_slice);
}

Result<fs::path, DownloadError> safe_join(const fs::path& base, std::string_view path) {
  if (!build::is_safe_path(path)) return err(failure(Kind::PathTraversal, std::string(path)));
  fs::path out = base;
  // Appends one segment at a time, so "js/app.js" becomes base/"js"/"app.js" with the platform's
  // separator. is_safe_path has already ruled out empty and "." segments.
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    out /= path.substr(start, end - start);
    if (end == path.size()) return out;
    start = end + 1;
  }
}

Result<void, DownloadError> materialize_version(host::http::Client& client, const Manifest& manifest,
                                                std::string_view manifest_url, const StagingLease& lease,
                                                const std::optional<fs::path>& previous_dir,
                                                const Progress& on_progress, const SizeLimits& limits,
                                                const ByteProgress& on_bytes, std::stop_token stop) {
  // The folder is emptied before anything is planned, so nothing left by an earlier build stays in
  // it.
  auto staging = fresh_staging(lease);
  if (!staging) return err(std::move(staging).error());
  // Made while the files are checked and placed; written once they all are.
  OnPool<Result<std::string, ManifestError>> manifest_text([&manifest] { return manifest.to_json(); });
  OnPool<std::shared_ptr<const Manifest>> manifest_copy([&manifest] { return std::make_shared<const Manifest>(manifest); });
  // The entries that changed since the previous manifest (every entry without one), read while
  // the entries are checked.
  using Changed = std::unordered_set<const BundleFile*>;
  // Empty when there is no previous folder, so no diff is computed.
  std::optional<OnPool<Changed>> changed_since;
  if (previous_dir)
    changed_since.emplace([&] {
      // When the previous manifest cannot be read, the diff is taken against null, so every entry
      // counts as changed.
      auto m = read_cached_shared(*previous_dir);
      const ManifestDiff diff = manifest.diff_against(m ? m->get() : nullptr);
      return Changed(diff.changed.begin(), diff.changed.end());
    });

  build::Plan plan(manifest, lease.dir(), staging->get());
  build::plan_entries(plan, manifest_url);
  // get() blocks here until the diff job on the pool has finished.
  if (previous_dir) build::reuse_previous(plan, *previous_dir, changed_since->get());
  build::Commit commit(plan, on_progress, on_bytes);
  // A failed or stopped download returns before any manifest is written.
  if (auto fetched = build::download(plan, client, limits, commit, stop); !fetched) return fetched;
  // Both results are taken only now; get() waits for any job that has not finished.
  return commit.write_manifest(manifest_text.get(), manifest_copy.get());
}

}  // namespace quibel::bundle
