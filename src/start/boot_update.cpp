#include "start/boot_update.hpp"

#include <filesystem>
#include <system_error>

namespace quibel::boot {
namespace {

namespace fs = std::filesystem;

void remove_staging(const fs::path& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace

Result<std::optional<std::string>, BootError> stage_update(const bundle::BundleCache& cache,
                                                          const std::string& manifest_url, std::stop_token stop) {
  auto manifest_client = bundle::build_manifest_client();
  if (!manifest_client) return err(BootError::http(manifest_client.error()));
  auto remote = bundle::fetch_manifest(*manifest_client, manifest_url, stop);
  if (!remote) return err(BootError::download(remote.error()));
  auto loaded = cache.load_current();
  if (!loaded) return err(BootError::io(loaded.error()));
  const std::optional<bundle::CurrentBundle>& current = *loaded;

  if (current && (remote->version == current->manifest.version || remote->is_older_release_than(current->manifest)))
    return std::optional<std::string>{};
  if (cache.is_staged(remote->version)) return std::optional<std::string>(remote->version);

  auto files_client = bundle::build_client();
  if (!files_client) return err(BootError::http(files_client.error()));
  const fs::path staging = cache.staging_for(remote->version);
  // Held until the version is in place, so that no prune or other shell's build touches it meanwhile.
  auto lease = bundle::StagingLease::take(staging);
  if (!lease) return err(BootError::download({bundle::DownloadError::Kind::Io, lease.error().message, {}, {}, {}}));
  const std::optional<fs::path> previous_dir = current ? std::optional<fs::path>(current->dir) : std::nullopt;
  auto built = bundle::materialize_version(*files_client, *remote, manifest_url, staging, previous_dir, {},
                                          bundle::default_size_limits(), {}, stop);
  if (!built) {
    remove_staging(staging);
    return err(BootError::download(built.error()));
  }
  if (auto promoted = cache.promote_staged(remote->version); !promoted) return err(BootError::io(promoted.error()));
  return std::optional<std::string>(remote->version);
}

}  // namespace quibel::boot
