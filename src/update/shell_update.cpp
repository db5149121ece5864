/*
 * Runs the shell's periodic update check and the installation of what it staged. Each check may
 * swap a newly downloaded release into StagedUpdateState under its mutex. An installation first
 * claims the staged pointer and the installing flag, then writes it. Every failure clears the flag
 * so the page can try again, while success leaves it set through the restart.
 */
#include "update/shell_update.hpp"

#include <exception>

#include "host/log.hpp"

namespace quibel::update {
namespace {

using host::log::kShellTarget;

// Each step stops at its first failure with a log line and leaves the staged release untouched;
// only a successful download replaces it.
void check(host::App& app, StagedUpdateState& state) {
  auto updater = app.updater();
  if (!updater) {
    QLOG_WARN(kShellTarget, "updater unavailable: {}", updater.error());
    return;
  }
  auto offered = (*updater)->check();
  if (!offered) {
    QLOG_WARN(kShellTarget, "shell update check failed: {}", offered.error());
    return;
  }
  if (!*offered) {
    QLOG_DEBUG(kShellTarget, "no shell update available");
    return;
  }
  host::update::Release release = std::move(**offered);
  // Only an equal version skips the download: with 1.4.0 staged and 1.4.0 offered the check ends
  // here, while any other version, older or newer, is downloaded and replaces it.
  if (auto staged = state.staged(); staged && staged->version == release.version) {
    QLOG_DEBUG(kShellTarget, "shell update {} already staged", release.version);
    return;
  }
  QLOG_INFO(kShellTarget, "shell update available: {} \u2192 {}, downloading", release.current_version, release.version);
  auto bytes = (*updater)->download(release);
  if (!bytes) {
    QLOG_WARN(kShellTarget, "shell update {} download failed: {}", release.version, bytes.error());
    return;
  }
  QLOG_INFO(kShellTarget, "shell update {} downloaded ({} bytes), waiting for restart", release.version, bytes->size());
  // Copied before the release is moved into the staged record, because the event below still needs
  // both versions.
  const std::string current = release.current_version;
  std::string version = release.version;
  state.replace(std::make_shared<const StagedUpdate>(
      StagedUpdate{std::move(*updater), std::move(release), std::move(*bytes), version}));
  try {
    app.emit("shell:update-available", host::Json{{"current", current}, {"next", version}});
  } catch (...) {
    // Telling the pages is best effort; the release stays staged.
  }
}

}  // namespace

std::shared_ptr<const StagedUpdate> StagedUpdateState::staged() const {
  std::lock_guard lock(mutex_);
  return staged_;
}

void StagedUpdateState::replace(std::shared_ptr<const StagedUpdate> next) {
  std::shared_ptr<const StagedUpdate> previous;  // dropped after the lock
  std::lock_guard lock(mutex_);
  previous = std::exchange(staged_, std::move(next));
}

void check_for_shell_update(host::App& app) {
  auto state = app.state<StagedUpdateState>();
  if (!state) {
    QLOG_ERROR(kShellTarget, "shell update check skipped: no update state");
    return;
  }
  try {
    check(app, *state);
  } catch (const std::exception& e) {
    QLOG_WARN(kShellTarget, "shell update check failed: {}", e.what());
  }
}

void spawn_shell_updater_loop(host::App& app) {
  app.tasks().spawn_loop([&app] {
    host::Tasks& tasks = app.tasks();
    const std::stop_token stop = tasks.stopping();
    // A stop during the first delay ends the loop without any check; afterwards the interval
    // counts from the end of each check.
    if (!tasks.clock().sleep_for(kFirstCheckDelay, stop)) return;
    do {
      check_for_shell_update(app);
    } while (tasks.clock().sleep_for(kCheckInterval, stop));
  });
}

Result<std::shared_ptr<const StagedUpdate>, std::string> begin_shell_update_install(StagedUpdateState& state) {
  auto staged = state.staged();
  if (!staged) return err(std::string("no shell update is staged"));
  // Two installations would write the same executable and both restart.
  if (!state.begin_install()) return err(std::string("a shell update is already being installed"));
  return staged;
}

void cmd_install_shell_update(host::App& app, StagedUpdateState& state, const StagedUpdate& staged,
                              const std::function<void(std::string error)>& fail, const std::function<void()>& restarting) {
  Result<void, std::string> installed;
  try {
    installed = staged.updater->install(staged.update, staged.bytes);
  } catch (const std::exception& e) {
    // Every failure, thrown or returned, releases the claim so a later call can begin again.
    state.end_install();
    return fail(std::string("install task failed: ") + e.what());
  } catch (...) {
    state.end_install();
    return fail("install task failed: unknown error");
  }
  if (!installed) {
    state.end_install();
    return fail("install failed: " + installed.error());
  }
  QLOG_INFO(kShellTarget, "shell update {} installed; relaunching", staged.version);
  // Runs before the restart so the caller can keep the request from being answered while the
  // application goes down.
  restarting();
  app.restart();  // stays "installing": nothing may write the executable again before the restart
}

}  // namespace quibel::update
