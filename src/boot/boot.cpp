#include "boot/boot.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <optional>
#include <variant>

#include "support/text.hpp"
#include "host/log.hpp"
#include "i18n/i18n.hpp"
#include "packaged/build_settings.hpp"
#include "bundle/stage.hpp"
#include "support/unique_fd.hpp"

namespace quibel::boot {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "quibel_desktop_lib::boot";

BootOutcome cached(const bundle::CurrentBundle& current, bool sync_failed) {
  return BootOutcome{current.version, false, sync_failed};
}

// Done of total as a whole percentage, rounded down.
std::uint8_t download_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  if (done >= total) return 100;
  return static_cast<std::uint8_t>(done * 100 / total);
}

// The download's bar: the files in place, or the bytes arrived of those the manifest declares,
// whichever is further, so that a slow file moves it too. Bytes reach 99 at most, since a file
// counts only once checked and in place. A percentage is shown only above the one shown before.
// Both reports come from the thread that runs the download.
class DownloadMeter {
 public:
  explicit DownloadMeter(SplashController& splash) : splash_(splash) {}
  void files(std::uint64_t done, std::uint64_t total) { show(download_percent(done, total)); }
  void bytes(std::uint64_t arrived, std::uint64_t total) {
    show(std::min<std::uint8_t>(99, download_percent(arrived, total)));
  }

 private:
  void show(std::uint8_t percent) {
    if (percent <= shown_) return;
    shown_ = percent;
    splash_.set_progress(percent);
  }
  SplashController& splash_;
  std::uint8_t shown_ = 0;
};

// The part of the boot that writes the cache: with the lock held, or without a lock when the lock
// file cannot be opened.
Result<BootOutcome, BootError> run_locked(const bundle::BundleCache& cache, const std::string& manifest_url,
                                          SplashController& splash, const Limits& limits, std::stop_token stop) {
  auto files_client = bundle::build_client(limits.files);
  if (!files_client) return err(BootError::http(files_client.error()));
  auto manifest_client = bundle::build_manifest_client(limits.manifest);
  if (!manifest_client) return err(BootError::http(manifest_client.error()));

  auto loaded = cache.load_current();
  if (!loaded) return err(BootError::io(loaded.error()));
  const std::optional<bundle::CurrentBundle>& current = *loaded;

  // Checked whole; its file list is read only for a download.
  auto remote = bundle::fetch_manifest_checked(*manifest_client, manifest_url, stop);
  if (!remote) {
    QLOG_WARN(kTarget, "manifest fetch failed: {}", remote.error().text());
    if (!current) return err(BootError::no_bundle("no cached bundle and the manifest could not be fetched"));
    splash.set_status(i18n::text("splash.status.offline"));
    return cached(*current, true);
  }

  const bundle::ManifestHead& fetched = remote->head();
  if (current) {
    if (!fetched.version.empty() && fetched.version == current->manifest.version) return cached(*current, false);
    if (fetched.is_older_release_than(current->manifest)) {
      QLOG_WARN(kTarget, "ignoring stale bundle manifest version={} released_at={}; cached version={} released_at={}",
                fetched.version, fetched.released_at, current->version, current->manifest.released_at);
      splash.set_status(i18n::text("splash.status.opening"));
      return cached(*current, false);
    }
  }

  splash.set_status(i18n::text("splash.status.downloading"));
  const std::optional<fs::path> previous_dir = current ? std::optional<fs::path>(current->dir) : std::nullopt;
  DownloadMeter meter(splash);
  auto staged = bundle::stage_version(
      cache, *files_client, *remote, manifest_url, previous_dir,
      [&meter](std::uint64_t done, std::uint64_t total) { meter.files(done, total); },
      [&meter](std::uint64_t arrived, std::uint64_t total) { meter.bytes(arrived, total); }, stop);
  if (const auto* failed = staged ? nullptr : std::get_if<bundle::DownloadError>(&staged.error())) {
    if (!current) return err(BootError::download(*failed));
    QLOG_WARN(kTarget, "download failed, serving cached bundle: {}", failed->text());
    splash.set_status(i18n::text("splash.status.offline"));
    return cached(*current, true);
  }

  // Not promoted, or not made current.
  std::optional<bundle::IoError> not_activated;
  if (!staged) not_activated = std::get<bundle::IoError>(staged.error());
  else if (auto set = cache.set_current(fetched.version); !set) not_activated = std::move(set).error();
  if (not_activated) {
    // The pointer is replaced by a rename, so a failure normally leaves the previous version
    // current: serve it rather than refuse to start.
    auto still = cache.load_current();
    if (current && still && *still && (*still)->version == current->version) {
      QLOG_WARN(kTarget, "could not activate the downloaded bundle, serving cached bundle: {}", not_activated->message);
      splash.set_status(i18n::text("splash.status.offline"));
      return cached(*current, true);
    }
    return err(BootError::io(*not_activated));
  }
  (void)cache.prune_other_versions(fetched.version, current ? std::optional<std::string_view>(current->version)
                                                            : std::nullopt);
  return BootOutcome{fetched.version, true, false};
}

}  // namespace

std::string BootError::text() const {
  switch (kind) {
    case Kind::NoBundle: return "no cached bundle and remote is unreachable: " + detail;
    case Kind::Download: return "download failed: " + detail;
    case Kind::Io: return "cache io: " + detail;
    case Kind::Http: return "http: " + detail;
  }
  return detail;
}

fs::path cache_root(const host::App& app) { return app.paths().data / "bundles"; }

Result<bundle::BundleCache, BootError> open_cache(const fs::path& root) {
  auto cache = bundle::BundleCache::open(root);
  if (!cache) return err(BootError{BootError::Kind::Io, root.string() + ": " + cache.error().message});
  return std::move(*cache);
}

std::string manifest_url(const host::Getenv& getenv) {
  const std::optional<std::string> value = getenv("QUIBEL_BUNDLE_URL");
  if (!value || !support::is_valid_utf8(*value) || support::trim_white_space(*value).empty())
    return std::string(packaged::build::kBundleManifestUrl);
  return *value;
}

Result<BootOutcome, BootError> run(const bundle::BundleCache& cache, const std::string& manifest_url,
                                   SplashController& splash, const Limits& limits, std::stop_token stop) {
  splash.set_status(i18n::text("splash.status.checking"));

  // Neither created nor truncated: the cache made it when it was opened.
  support::UniqueFd lock(::open(cache.lock_path().c_str(), O_RDWR | O_CLOEXEC));
  if (!lock) {
    QLOG_WARN(kTarget, "could not open cache lock: {}", bundle::io_error_errno().message);
    return run_locked(cache, manifest_url, splash, limits, stop);
  }
  // Never waited for: another shell is writing the cache, so this one serves what is there.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    QLOG_WARN(kTarget, "another instance is updating the cache, serving as-is: {}", bundle::io_error_errno().message);
    auto current = cache.load_current();
    if (!current) return err(BootError::io(current.error()));
    if (!*current) return err(BootError::no_bundle("another instance is updating the cache and we have no fallback"));
    return cached(**current, false);
  }
  auto outcome = run_locked(cache, manifest_url, splash, limits, stop);
  // A start that switched pruned already; any other clears what cut-short work left.
  if (outcome && !outcome->fresh) cache.clear_debris();
  (void)::flock(lock.get(), LOCK_UN);
  return outcome;
}

void boot_task(host::App& app, const bundle::BundleCache& cache, const std::string& manifest_url,
               const std::shared_ptr<SplashController>& splash, const OnBootSuccess& on_success) {
  const std::stop_token stop = app.tasks().stopping();
  auto outcome = run(cache, manifest_url, *splash, {}, stop);
  // The shell is going: what the boot found no longer matters to anyone.
  if (stop.stop_requested()) {
    QLOG_INFO(kTarget, "boot ended: the shell is stopping");
    return;
  }
  if (outcome) {
    on_success(app, *outcome);
    return;
  }
  show_start_failure(*splash, outcome.error());
}

void show_start_failure(SplashController& splash, const BootError& error) {
  const std::string reason = error.text();
  QLOG_ERROR(host::log::kShellTarget, "boot failed: {}", reason);
  splash.set_error(i18n::text_with("splash.error.startFailed", {{"reason", reason}}));
}

}  // namespace quibel::boot
