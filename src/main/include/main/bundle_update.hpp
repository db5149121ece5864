// While the shell runs: an hourly check that stages a newer web bundle and tells the page, and the
// page's command that switches to a staged version.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "bundle/cache.hpp"
#include "host/app.hpp"
#include "boot/boot.hpp"
#include "support/result.hpp"

namespace quibel::shell {

// One check of the loop: stages the version the manifest at `manifest_url` names, built in the
// cache beside the current version, which stays current until the page asks for the switch. Gives
// that version once it is complete under "versions"; none when it is the current version or an
// older release than it. Takes no cache lock; blocks for the whole fetch and download, or until
// `stop` is requested: then it gives up within about a second with the Download error of a stopped
// fetch ("download failed: stopped before it finished"), and removes what it had built in staging.
Result<std::optional<std::string>, boot::BootError> stage_update(const bundle::BundleCache& cache,
                                                                 const std::string& manifest_url,
                                                                 std::stop_token stop);

// Starts the refresh loop on the runtime, on its clock, until the application exits; returns at once.
// Called once, when the main window has opened.
void spawn_bundle_update_loop(host::App& app);

// The loop itself: a first check 1800 s in, then one 3600 s after each check ends. A check that
// stages a version other than the current one emits "bundle:update-available" with its name.
void run_bundle_update_loop(host::App& app, host::Clock& clock, std::stop_token stop);

// Makes the staged `version` (trimmed) current, deletes all versions but it and the one it replaces,
// and reloads the window "main". The error is the text the page gets.
Result<void, std::string> cmd_apply_staged_bundle(host::App& app, std::string_view version);

}  // namespace quibel::shell
