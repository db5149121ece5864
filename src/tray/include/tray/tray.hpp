// The tray: the shell's icon in the status area with its menu (open, switch workspace, reload, sign
// out, quit, and lines for the selected workspace and the unread count), in the shell language.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/token_store.hpp"
#include "host/app.hpp"
#include "support/result.hpp"
#include "tray/badge.hpp"

namespace quibel::tray {

inline constexpr std::string_view TRAY_ID = "quibel-tray";

// The last unread count the page reported; 0 at start, never negative.
extern std::atomic<std::int64_t> UNREAD_COUNT;

// The tray reads and clears the session through the token store; those calls block, so it makes
// them on the blocking pool.
struct Dependencies {
  auth::TokenStore tokens;
  // Drops the parked notification click and removes the shell's notifications; may be empty.
  std::function<void()> clear_notifications;
};

// The menu items whose texts change, as the tray backend handed them out.
struct TrayMenuRefs {
  std::shared_ptr<host::TrayMenuItem> workspace_label;
  std::shared_ptr<host::TrayMenuItem> unread_label;
  std::vector<std::pair<std::string_view, std::shared_ptr<host::TrayMenuItem>>> labelled_items;  // (text key, item)
};

// Managed state, registered once the menu exists; never replaced.
struct TrayState {
  explicit TrayState(Dependencies d) : deps(std::move(d)) {}
  Dependencies deps;
  TrayMenuRefs refs;
  TrayImages images;
  bool badged_shown = false;  // main thread: which of the two images the tray shows
  // Main thread: the language of the tray's texts, the shell language when it was created or last
  // relabelled; its lines keep it until the next relabelling.
  std::string_view locale;
};

// The workspace line: "tray.menu.workspace" with the slug, or "tray.menu.workspaceNone" without one
// (or with an empty one).
std::string workspace_label_text(std::string_view locale, const std::optional<std::string>& slug);
// The unread line: "tray.menu.unread" with the count, shown in full up to 999, then "999+".
std::string unread_label_text(std::string_view locale, std::int64_t count);
// The tooltip: the product name for no unread conversation, else the plural form of the count.
std::string unread_tooltip(std::string_view locale, std::int64_t count);

// The eleven entries of the tray menu. Switch workspace and Sign out are enabled when signed in.
std::vector<host::TrayMenuEntry> menu_entries(std::string_view locale, bool signed_in,
                                              const std::optional<std::string>& slug, std::int64_t unread);

using Installed = std::function<void(Result<void, std::string>)>;
// Creates the tray once from the session items read at start (signed in when an access or a refresh
// token was found; read errors count as absent): builds menu and icon on the main thread, where
// `done` gets the backend's error for the menu or icon that could not be created. Thread: any.
void install(host::App& app, Dependencies deps, const auth::SessionReads& at_start, Installed done);

// What a chosen menu item does, by its id. Main thread.
void handle_menu_event(host::App& app, const std::string& item_id);

// Relabelling; each does nothing before the tray's state is registered and applies its texts on
// the main thread. refresh_language relabels everything in the shell language current then; the
// others use the tray's language. Thread: any.
void refresh_language(host::App& app);
// Re-reads the stored slug (on the blocking pool) and relabels the workspace line.
void refresh_workspace_label(host::App& app);
void set_unread_label(host::App& app, std::int64_t count);

// Runs `fn` at once on the main thread, else queues it there.
void on_main(host::App& app, std::function<void()> fn);

// Stores the count (negative as 0) and shows it on the tray, the launcher and the pages. Main thread.
void set_unread(host::App& app, std::int64_t count);

// The page's command: set_unread, answered with null.
host::Json cmd_set_unread_badge(host::App& app, std::int64_t count);

}  // namespace quibel::tray
