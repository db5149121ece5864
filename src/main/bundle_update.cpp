/*
 * Keeps the web bundle fresh while the shell runs, and switches to a new one when the page asks. A
 * loop sleeps on the runtime's clock, then each check opens the bundle cache and calls
 * stage_update. stage_update fetches the manifest, compares it with the current version and
 * downloads anything newer into the cache beside it. When the check gets back a version other than
 * the current one, it emits "bundle:update-available" to the page. cmd_apply_staged_bundle is the
 * page's later step: under the cache's switch lock it makes a staged version current and prunes
 * the rest, then reloads the main window.
 */
#include "main/bundle_update.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <variant>

#include "bundle/stage.hpp"
#include "host/log.hpp"
#include "support/text.hpp"
#include "log_target.hpp"

namespace quibel::shell {
namespace {

using main_log::kTarget;
// The first check waits 1800 s (30 min) after the loop starts; each later check waits 3600 s after
// the previous one ends.
constexpr std::chrono::seconds kFirstCheck{1800};
constexpr std::chrono::seconds kBetweenChecks{3600};

std::optional<std::string> current_version(const bundle::BundleCache& cache) {
  auto current = cache.load_current();
  // `!current` is a failed load and `!*current` is a cache with no current bundle; both give no
  // version, so a load error reads as "nothing installed".
  if (!current || !*current) return std::nullopt;
  return (*current)->version;
}

void check_for_update(host::App& app, std::stop_token stop) {
  auto cache = bundle::BundleCache::open(boot::cache_root(app));
  if (!cache) {
    QLOG_WARN(kTarget, "bundle update check: cache unavailable: {}", cache.error().message);
    return;
  }
  // Read before staging so the result can be compared with what was current when the check began.
  const std::optional<std::string> before = current_version(*cache);
  auto staged = stage_update(*cache, boot::manifest_url(), stop);
  if (!staged) {
    if (stop.stop_requested()) return;  // the shell is exiting: nothing failed
    QLOG_WARN(kTarget, "bundle update check failed: {}", staged.error().text());
    return;
  }
  // Nothing to announce when no version was staged or it equals the current one. A version staged
  // earlier but not yet applied comes back from stage_update again, so the event repeats on every
  // check until the page applies it.
  if (!*staged || *staged == before) return;
  QLOG_INFO(kTarget, "staged web bundle {}", **staged);
  app.emit("bundle:update-available", host::Json(**staged));
}

}  // namespace

// The order matters: build the manifest client, fetch the manifest, load the current bundle, then
// decide. The download client is built only when a download is actually needed. Each failure is
// wrapped in the matching BootError kind (http, download or io).
Result<std::optional<std::string>, boot::BootError> stage_update(const bundle::BundleCache& cache,
                                                                 const std::string& manifest_url,
                                                                 std::stop_token stop) {
  auto manifest_client = bundle::build_manifest_client();
  if (!manifest_client) return err(boot::BootError::http(manifest_client.error()));
  auto remote = bundle::fetch_manifest_checked(*manifest_client, manifest_url, stop);
  if (!remote) return err(boot::BootError::download(remote.error()));
  const bundle::ManifestHead& fetched = remote->head();
  auto loaded = cache.load_current();
  if (!loaded) return err(boot::BootError::io(loaded.error()));
  const std::optional<bundle::CurrentBundle>& current = *loaded;

  // Both equality and is_older_release_than are tested, so a manifest that names the current
  // version or an older release stages nothing.
  if (current && (fetched.version == current->manifest.version || fetched.is_older_release_than(current->manifest)))
    return std::optional<std::string>{};
  // A version already complete in the cache is reported without downloading it again.
  if (cache.is_staged(fetched.version)) return std::optional<std::string>(fetched.version);

  auto files_client = bundle::build_client();
  if (!files_client) return err(boot::BootError::http(files_client.error()));
  // The current bundle's directory goes to stage_version; on a cache with no current bundle there
  // is none.
  const std::optional<std::filesystem::path> previous_dir =
      current ? std::optional<std::filesystem::path>(current->dir) : std::nullopt;
  auto staged = bundle::stage_version(cache, *files_client, *remote, manifest_url, previous_dir, {}, {}, stop);
  if (!staged) {
    // stage_version fails with either a DownloadError or an IoError; anything that is not a
    // download error is taken as an IoError.
    if (const auto* failed = std::get_if<bundle::DownloadError>(&staged.error())) return err(boot::BootError::download(*failed));
    return err(boot::BootError::io(std::get<bundle::IoError>(staged.error())));
  }
  return std::optional<std::string>(fetched.version);
}

void spawn_bundle_update_loop(host::App& app) {
  app.tasks().spawn_loop([&app] { run_bundle_update_loop(app, app.tasks().clock(), app.tasks().stopping()); });
}

void run_bundle_update_loop(host::App& app, host::Clock& clock, std::stop_token stop) {
  // sleep_for returning false ends the loop, and `wait` becomes 3600 s after the first pass. For
  // example, a loop started at 0 checks at 30 min, then one hour after that check finishes.
  for (auto wait = kFirstCheck; clock.sleep_for(wait, stop); wait = kBetweenChecks) {
    // The loop outlives any one failed check.
    try {
      check_for_update(app, stop);
    } catch (const std::exception& e) {
      QLOG_WARN(kTarget, "bundle update check failed: {}", e.what());
    }
  }
}

Result<void, std::string> cmd_apply_staged_bundle(host::App& app, std::string_view requested) {
  // Only the trimmed text is used, so " 1.2.3 " selects "1.2.3"; a text of only white space counts
  // as empty.
  const std::string version(support::trim_white_space(requested));
  if (version.empty()) return err(std::string("no bundle version given"));
  auto cache = bundle::BundleCache::open(boot::cache_root(app));
  if (!cache) return err("bundle cache unavailable: " + cache.error().message);
  {
    // One step against every other switch and prune, in this shell and in any other on the cache:
    // no version disappears between the check, the switch and the pruning.
    auto switching = bundle::SwitchLock::take(cache->root());
    if (!switching) return err("bundle cache unavailable: " + switching.error().message);
    // Checked only after the lock is held, so the version cannot be pruned between this check and
    // set_current.
    if (!cache->is_staged(version)) return err("bundle " + version + " is not staged");
    const std::optional<std::string> previous = current_version(*cache);
    // Applying the current version again keeps the cache as it is, the version before it included.
    if (previous != version) {
      if (auto set = cache->set_current(version); !set)
        return err("could not activate bundle " + version + ": " + set.error().message);
      (void)cache->prune_other_versions(version, previous);
    }
  }
  // Runs after the lock's scope has closed, so the reload does not hold the cache lock. With no
  // "main" window the switch still succeeds.
  if (auto main = app.window("main")) {
    if (auto reloaded = main->reload(); !reloaded)
      return err("could not reload onto bundle " + version + ": " + reloaded.error());
  }
  return {};
}

}  // namespace quibel::shell
