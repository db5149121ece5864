// Self-update of the shell. A background loop looks for a newer release, downloads it once, holds
// it in memory and tells the pages with "shell:update-available"; nothing is installed until the
// page calls cmd_install_shell_update, which installs the held release and restarts.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "host/app.hpp"
#include "host/updater.hpp"

namespace quibel::update {

// A downloaded release waiting for installation; shared by the state and a running installation.
struct StagedUpdate {
  std::shared_ptr<host::update::Updater> updater;  // the updater that found it, which installs it
  host::update::Release update;
  std::string bytes;  // the checked executable
  std::string version;
};

// Managed state: the staged release, if any. Only the loop replaces it; nothing clears it.
class StagedUpdateState {
 public:
  std::shared_ptr<const StagedUpdate> staged() const;
  void replace(std::shared_ptr<const StagedUpdate> next);

  // One installation at a time: false while another one runs.
  bool begin_install() { return !installing_.exchange(true); }
  void end_install() { installing_ = false; }

 private:
  mutable std::mutex mutex_;  // held only to read or replace the pointer
  std::shared_ptr<const StagedUpdate> staged_;
  std::atomic<bool> installing_{false};
};

inline constexpr std::chrono::seconds kFirstCheckDelay{5};
inline constexpr std::chrono::seconds kCheckInterval{14400};

// Thread: any. Starts the loop on the runtime and returns: a check 5 s from now, then one 14400 s
// after the end of each check, until the application exits. Called once the main window exists.
void spawn_shell_updater_loop(host::App& app);

// One check: obtain the updater, read the feed, download a release not yet staged, stage it and
// tell the pages. Every failure is logged; none escapes.
void check_for_shell_update(host::App& app);

// Thread: any. Claims the staged release for one installation, which ends with
// cmd_install_shell_update; the page's error text when nothing is staged or another installation runs.
Result<std::shared_ptr<const StagedUpdate>, std::string> begin_shell_update_install(StagedUpdateState& state);

// Thread: the blocking pool (it writes the executable). Installs `staged`, claimed by
// begin_shell_update_install, and restarts the application. A failure reaches `fail` as the page's
// error text, and the release stays staged. On success `restarting` runs just before the restart:
// the call is never answered, and the caller keeps its answer from settling.
void cmd_install_shell_update(host::App& app, StagedUpdateState& state, const StagedUpdate& staged,
                              const std::function<void(std::string error)>& fail, const std::function<void()>& restarting);

}  // namespace quibel::update
