// The main window: opened once the boot sequence has settled the bundle version, on the web client
// or on the workspace picker, with the page globals in a script run at the start of each document.
#pragma once

#include <string>

#include "auth/token_store.hpp"
#include "boot/boot_outcome.hpp"
#include "host/app.hpp"

namespace quibel::shell {

inline constexpr const char* kIndexUrl = "app://localhost/index.html";
inline constexpr const char* kPickerUrl = "app://localhost/workspace-picker.html";

// What the page is told at start, from the session read at start (of the session item, only whether
// it has text is used). A failed read counts as an empty item.
struct PageGlobals {
  std::string api_origin;
  std::string bundle_version;
  bool bundle_sync_failed = false;
  std::string access_token;
  bool has_session = false;  // the session item has text other than white space
  std::string workspace_slug;
  std::string workspace_origin;
  bool keychain_unavailable = false;  // at least one read failed
};
PageGlobals page_globals(const boot::BootOutcome& outcome, const auth::SessionReads& reads);

// The nine lines that set the page globals, run only in the top frame of a document of
// app://localhost, so that no other page and no frame ever sees the token or the workspace.
std::string globals_script(const PageGlobals& globals);
// The main window's initialization script: the globals, the recovery screens' words, a line feed,
// then the blank guard and the stale picker guard.
std::string init_script(const PageGlobals& globals);
// The web client with a session and a workspace, else the workspace picker.
std::string entry_url(const PageGlobals& globals);
host::WindowOptions main_window_options(std::string url, std::string script);
// While the boot runs: lets the platform build the window "main" ahead, hidden and unlisted, so
// that on_boot_success only loads and shows it.
void prepare_main_window(host::App& app);

// Called once, when the boot task has its outcome and the session read at start is there (on the
// boot's worker, or on the blocking pool's thread that finished the read after it): opens the
// window "main" in place of the splash and starts the background loops.
void on_boot_success(host::App& app, const boot::BootOutcome& outcome, const auth::SessionReads& reads);

}  // namespace quibel::shell
