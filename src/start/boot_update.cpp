#include "start/boot_update.hpp"

#include <filesystem>
#include <variant>

#include "bundle/stage.hpp"

namespace quibel::boot {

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
  const std::optional<std::filesystem::path> previous_dir =
      current ? std::optional<std::filesystem::path>(current->dir) : std::nullopt;
  auto staged = bundle::stage_version(cache, *files_client, *remote, manifest_url, previous_dir, {}, {}, stop);
  if (!staged) {
    if (const auto* failed = std::get_if<bundle::DownloadError>(&staged.error())) return err(BootError::download(*failed));
    return err(BootError::io(std::get<bundle::IoError>(staged.error())));
  }
  return std::optional<std::string>(remote->version);
}

}  // namespace quibel::boot
