// Start-up of the web bundle behind the splash window: under the cache's lock, fetch the manifest,
// build a newer version and make it current, or fall back to the cached version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "boot/boot_outcome.hpp"
#include "bundle/cache.hpp"
#include "bundle/download.hpp"
#include "host/app.hpp"
#include "host/paths.hpp"
#include "support/result.hpp"

namespace quibel::boot {

// What the boot reports while it runs. Texts arrive localized; nothing here fails or blocks.
class SplashController {
 public:
  virtual ~SplashController() = default;
  virtual void set_status(std::string_view text) = 0;
  virtual void set_progress(std::uint8_t percent) = 0;  // 0 to 100
  virtual void set_error(std::string_view text) = 0;
};

// Why a boot failed; `text()` is what the splash shows as the reason.
struct BootError {
  enum class Kind { NoBundle, Download, Io, Http };
  Kind kind;
  std::string detail;  // NoBundle: its message; Download, Io, Http: the cause's text

  static BootError no_bundle(std::string message) { return {Kind::NoBundle, std::move(message)}; }
  static BootError download(const bundle::DownloadError& e) { return {Kind::Download, e.text()}; }
  static BootError io(const bundle::IoError& e) { return {Kind::Io, e.message}; }
  static BootError http(const host::http::Error& e) { return {Kind::Http, e.message}; }
  std::string text() const;
};

// The bundle cache: the application's data folder joined with "bundles". The data folder is fixed
// when the application is built (its absence stops the process before setup), so this cannot fail.
std::filesystem::path cache_root(const host::App& app);

// The bundle cache at `root`, its folders and lock file made where missing. The error names the
// folder, since the user reads it on the splash.
Result<bundle::BundleCache, BootError> open_cache(const std::filesystem::path& root);

// QUIBEL_BUNDLE_URL exactly as set, unless it is unset, not UTF-8 or blank; else the built-in URL.
std::string manifest_url(const host::Getenv& getenv = host::real_getenv);

// The HTTP clients' time limits; tests shorten them.
struct Limits {
  bundle::ClientLimits manifest = bundle::kManifestClientLimits;
  bundle::ClientLimits files = bundle::kFileClientLimits;
};

// Blocks for the whole fetch and download: run it on a worker, never on the main thread. A stop
// ends the fetch and the download within about a second, as failed ones.
Result<BootOutcome, BootError> run(const bundle::BundleCache& cache, const std::string& manifest_url,
                                   SplashController& splash, const Limits& limits = {}, std::stop_token stop = {});

using OnBootSuccess = std::function<void(host::App&, const BootOutcome&)>;

// Logs why the start failed and shows it on the splash, in the shell language; the splash's Retry
// restarts the shell.
void show_start_failure(SplashController& splash, const BootError& error);

// `run`, then `on_success`, or the localized start failure on the splash (whose Retry restarts the
// shell). Runs on a worker of the async runtime.
void boot_task(host::App& app, const bundle::BundleCache& cache, const std::string& manifest_url,
               const std::shared_ptr<SplashController>& splash, const OnBootSuccess& on_success);

}  // namespace quibel::boot
