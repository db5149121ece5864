// While the shell runs: an hourly check that stages a newer web bundle and tells the page, and the
// page's command that switches to a staged version.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "support/result.hpp"

namespace quibel::shell {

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
