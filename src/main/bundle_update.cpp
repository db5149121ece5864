#include "main/bundle_update.hpp"

#include <chrono>
#include <exception>
#include <optional>

#include "start/boot.hpp"
#include "start/boot_update.hpp"
#include "bundle/cache.hpp"
#include "host/log.hpp"
#include "support/text.hpp"

namespace quibel::shell {
namespace {

constexpr const char* kTarget = "quibel_desktop";
constexpr std::chrono::seconds kFirstCheck{1800};
constexpr std::chrono::seconds kBetweenChecks{3600};

std::optional<std::string> current_version(const bundle::BundleCache& cache) {
  auto current = cache.load_current();
  if (!current || !*current) return std::nullopt;
  return (*current)->version;
}

void check_for_update(host::App& app) {
  auto cache = bundle::BundleCache::open(boot::cache_root(app));
  if (!cache) {
    QLOG_WARN(kTarget, "bundle update check: cache unavailable: {}", cache.error().message);
    return;
  }
  const std::optional<std::string> before = current_version(*cache);
  auto staged = boot::stage_update(*cache, boot::manifest_url());
  if (!staged) {
    QLOG_WARN(kTarget, "bundle update check failed: {}", staged.error().text());
    return;
  }
  if (!*staged || *staged == before) return;
  QLOG_INFO(kTarget, "staged web bundle {}", **staged);
  app.emit("bundle:update-available", host::Json(**staged));
}

}  // namespace

void spawn_bundle_update_loop(host::App& app) {
  app.tasks().spawn_loop([&app] { run_bundle_update_loop(app, app.tasks().clock(), app.tasks().stopping()); });
}

void run_bundle_update_loop(host::App& app, host::Clock& clock, std::stop_token stop) {
  for (auto wait = kFirstCheck; clock.sleep_for(wait, stop); wait = kBetweenChecks) {
    // The loop outlives any one failed check.
    try {
      check_for_update(app);
    } catch (const std::exception& e) {
      QLOG_WARN(kTarget, "bundle update check failed: {}", e.what());
    }
  }
}

Result<void, std::string> cmd_apply_staged_bundle(host::App& app, std::string_view requested) {
  const std::string version(support::trim_white_space(requested));
  if (version.empty()) return err(std::string("no bundle version given"));
  auto cache = bundle::BundleCache::open(boot::cache_root(app));
  if (!cache) return err("bundle cache unavailable: " + cache.error().message);
  {
    // One step for this process's other cache writers: no version disappears between its check,
    // the switch and the pruning.
    auto writers = bundle::BundleCache::lock_writers();
    if (!cache->is_staged(version)) return err("bundle " + version + " is not staged");
    const std::optional<std::string> previous = current_version(*cache);
    // Applying the current version again keeps the cache as it is, the version before it included.
    if (previous != version) {
      if (auto set = cache->set_current(version); !set)
        return err("could not activate bundle " + version + ": " + set.error().message);
      (void)cache->prune_other_versions(version, previous);
    }
  }
  if (auto main = app.window("main")) {
    if (auto reloaded = main->reload(); !reloaded)
      return err("could not reload onto bundle " + version + ": " + reloaded.error());
  }
  return {};
}

}  // namespace quibel::shell
