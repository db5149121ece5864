#include "bundle/stage.hpp"

#include <system_error>

namespace quibel::bundle {
namespace {

namespace fs = std::filesystem;

void remove_staging(const fs::path& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace

Result<void, StageError> stage_version(const BundleCache& cache, host::http::Client& client,
                                       const FetchedManifest& fetched, std::string_view manifest_url,
                                       const std::optional<fs::path>& previous_dir, const Progress& on_progress,
                                       const ByteProgress& on_bytes, std::stop_token stop) {
  auto whole = fetched.manifest();
  if (!whole) return err(StageError(std::move(whole).error()));
  const Manifest& manifest = *whole;
  const fs::path staging = cache.staging_for(manifest.version);
  // Held until the version is in place, so that no prune, cleanup or other shell's build touches the
  // folder meanwhile; one another build is filling fails this build instead.
  auto lease = StagingLease::take(staging);
  if (!lease) return err(StageError(DownloadError{DownloadError::Kind::Io, lease.error().message, {}, {}, {}}));
  auto built = materialize_version(client, manifest, manifest_url, *lease, previous_dir, on_progress,
                                   default_size_limits(), on_bytes, stop);
  if (!built) {
    remove_staging(staging);
    return err(StageError(std::move(built).error()));
  }
  if (auto promoted = cache.promote_staged(*lease); !promoted) {
    remove_staging(staging);
    return err(StageError(std::move(promoted).error()));
  }
  return {};
}

}  // namespace quibel::bundle
