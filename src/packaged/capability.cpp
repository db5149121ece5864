/*
 * Decides which platform commands the shell's pages may call and how far their URL and path
 * arguments reach. `grants` checks the caller first (top frame, shell origin, a window label
 * matching one of the patterns) and then looks the command up in the fixed grant list.
 * `CapabilityScope` then narrows the arguments of granted commands. `allows_url` matches links
 * against the opener and tool-link patterns through `glob_match`. `scoped_path` lets only
 * path-taking commands through, and only with plain absolute paths, deferring to the picked-files
 * scope apart from a Downloads case for "fs.exists". The tables are constants; the only
 * per-instance state is the downloads folder and the picked scope, both fixed at construction.
 */
#include "packaged/capability.hpp"

#include <algorithm>
#include <array>

#include "host/core/origin.hpp"

namespace quibel::packaged {
namespace {

namespace fs = std::filesystem;

// The windows the capability applies to.
constexpr std::array<std::string_view, 5> kWindowPatterns = {
    "quibel-agent-browser-*", "quibel-editor-*", "quibel-huddle-*", "main", "splash",
};

// What the permissions resolve to: the default sets of core, of each plugin, and the grants beyond
// them (window operations, webview-window creation, file writes, scoped exists and open_url).
constexpr std::string_view kGranted[] = {
    // app
    "app.bundle_type", "app.identifier", "app.name", "app.register_listener", "app.remove_listener",
    "app.supports_multiple_windows", "app.version", "app.framework_version",
    // event
    "event.emit", "event.emit_to", "event.listen", "event.unlisten",
    // path
    "path.basename", "path.dirname", "path.extname", "path.is_absolute", "path.join", "path.normalize",
    "path.resolve", "path.resolve_directory",
    // image
    "image.from_bytes", "image.from_path", "image.new", "image.rgba", "image.size",
    // resources
    "resources.close",
    // menu
    "menu.append", "menu.create_default", "menu.get", "menu.insert", "menu.is_checked", "menu.is_enabled",
    "menu.items", "menu.new", "menu.popup", "menu.prepend", "menu.remove", "menu.remove_at",
    "menu.set_accelerator", "menu.set_as_app_menu", "menu.set_as_help_menu_for_nsapp", "menu.set_as_window_menu",
    "menu.set_as_windows_menu_for_nsapp", "menu.set_checked", "menu.set_enabled", "menu.set_icon", "menu.set_text",
    "menu.text",
    // tray
    "tray.get_by_id", "tray.new", "tray.remove_by_id", "tray.set_icon", "tray.set_icon_as_template",
    "tray.set_icon_with_as_template", "tray.set_menu", "tray.set_show_menu_on_left_click", "tray.set_temp_dir_path",
    "tray.set_title", "tray.set_tooltip", "tray.set_visible",
    // webview
    "webview.create_webview_window", "webview.get_all_webviews", "webview.internal_toggle_devtools",
    "webview.webview_position", "webview.webview_size",
    // window
    "window.activity_name", "window.available_monitors", "window.close", "window.current_monitor",
    "window.cursor_position", "window.get_all_windows", "window.hide", "window.inner_position", "window.inner_size",
    "window.internal_toggle_maximize", "window.is_always_on_top", "window.is_closable", "window.is_decorated",
    "window.is_enabled", "window.is_focused", "window.is_fullscreen", "window.is_maximizable", "window.is_maximized",
    "window.is_minimizable", "window.is_minimized", "window.is_resizable", "window.is_visible", "window.maximize",
    "window.minimize", "window.monitor_from_point", "window.outer_position", "window.outer_size",
    "window.primary_monitor", "window.scale_factor", "window.scene_identifier", "window.set_decorations",
    "window.set_focus", "window.show", "window.start_dragging", "window.theme", "window.title", "window.unmaximize",
    "window.unminimize",
    // deep-link
    "deep-link.get_current",
    // dialog
    "dialog.message", "dialog.open", "dialog.save",
    // fs
    "fs.exists", "fs.mkdir", "fs.open", "fs.read_dir", "fs.read_file", "fs.read_text_file", "fs.read_text_file_lines",
    "fs.read_text_file_lines_next", "fs.write", "fs.write_file",
    // notification
    "notification.batch", "notification.cancel", "notification.check_permissions", "notification.create_channel",
    "notification.delete_channel", "notification.get_active", "notification.get_pending",
    "notification.is_permission_granted", "notification.list_channels", "notification.notify",
    "notification.permission_state", "notification.register_action_types", "notification.register_listener",
    "notification.remove_active", "notification.request_permission", "notification.show",
    // opener
    "opener.open_url", "opener.reveal_item_in_dir",
    // os
    "os.arch", "os.exe_extension", "os.family", "os.locale", "os.os_type", "os.platform", "os.version",
    // process
    "process.exit", "process.restart",
    // updater
    "updater.check", "updater.download", "updater.download_and_install", "updater.install",
    // window-state
    "window-state.filename", "window-state.restore_state", "window-state.save_window_state",
};

// The opener's global scope, from its default set.
constexpr std::array<std::string_view, 4> kOpenerGlobal = {"mailto:*", "tel:*", "http://*", "https://*"};

// The links by which the web client hands work to outside coding tools. Six of them also with a
// query: a literal "?" and anything after it.
constexpr std::array<std::string_view, 15> kToolLinks = {
    "claude://code/new",
    "claude://code/new?*",
    "vscode://anthropic.claude-code/open",
    "vscode://anthropic.claude-code/open?*",
    "vscode://GitHub.Copilot-Chat/chat",
    "vscode://GitHub.Copilot-Chat/chat?*",
    "codex://threads/new",
    "codex://threads/new?*",
    "cursor://anysphere.cursor-deeplink/prompt",
    "cursor://anysphere.cursor-deeplink/prompt?*",
    "warp://action/new_tab",
    "warp://action/new_tab?*",
    "conductor://",
    "conductor://?prompt=*",
    "conductor://?path=*",
};

// The commands whose arguments name a path.
constexpr std::array<std::string_view, 10> kPathCommands = {
    "fs.exists",      "fs.mkdir",         "fs.open",       "fs.read_dir",      "fs.read_file",
    "fs.read_text_file", "fs.read_text_file_lines", "fs.write_file", "image.from_path", "opener.reveal_item_in_dir",
};

// True when at least one pattern globs the text; an empty pattern list gives false.
bool any_match(std::span<const std::string_view> patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(), [&](std::string_view p) { return glob_match(p, text); });
}

// Refuses rather than normalises: "/home/u/Downloads/../x" is rejected outright, so the later
// scope checks only ever see a path as written without "." or ".." steps.
bool plain_absolute(const fs::path& path) {
  if (!path.is_absolute()) return false;
  return std::none_of(path.begin(), path.end(), [](const fs::path& part) { return part == "." || part == ".."; });
}

}  // namespace

// Only the first dot is checked. "fs.exists" passes (dot at 2), ".x" and "fs." fail, "cmd_a.b"
// fails on its prefix, and "a.b.c" passes.
bool is_platform_command(std::string_view name) {
  auto dot = name.find('.');
  return !name.starts_with("cmd_") && dot != std::string_view::npos && dot > 0 && dot + 1 < name.size();
}

// A span over the static table, valid for the whole run.
std::span<const std::string_view> granted_commands() { return kGranted; }

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative, with one backtrack point: the last "*" seen.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  // On a mismatch after a star, the pattern restarts just past that star and the star swallows one
  // more text character. Trace of "a*c" against "abc": 'a' matches; '*' sets star=1 and mark=1;
  // 'c' against 'b' fails, so p=2 and t=mark=2; 'c' matches, and both ends are reached.
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool grants(const Caller& caller, std::string_view command) {
  // Frame and origin are checked before the window label and the command, and any failing check
  // refuses.
  if (!caller.top_frame || !host::is_shell_origin(caller.url)) return false;
  // "quibel-editor-3" matches "quibel-editor-*", while "main" and "splash" must match exactly.
  if (!any_match(kWindowPatterns, caller.window_label)) return false;
  // An exact, case-sensitive linear search; a name absent from kGranted is refused even if it is
  // well formed.
  return std::find(std::begin(kGranted), std::end(kGranted), command) != std::end(kGranted);
}

CapabilityScope::CapabilityScope(std::optional<fs::path> downloads, std::shared_ptr<const host::FsScope> picked)
    : picked_(std::move(picked)) {
  // A relative or missing Downloads path leaves downloads_ empty, so the "fs.exists" case below
  // never applies.
  if (downloads && downloads->is_absolute()) {
    fs::path d = downloads->lexically_normal();
    // A trailing separator leaves an empty filename. "/home/u/Downloads/" normalises to itself and
    // is cut back to "/home/u/Downloads", so the parent-path equality in scoped_path can hold.
    downloads_ = d.has_filename() ? d : d.parent_path();
  }
}

bool CapabilityScope::allows_url(std::string_view url) const {
  // A link has no spaces or control characters; what the opener is handed is exactly what matched.
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    // Space, control bytes and DEL end the check; bytes above 0x7f pass through to the patterns.
    return false;
  }
  return any_match(kOpenerGlobal, url) || any_match(kToolLinks, url);
}

std::optional<host::ScopedPath> CapabilityScope::scoped_path(std::string_view command, const fs::path& path) const {
  // "fs.write" and the commands not listed take no path, so they get no scope here.
  if (std::find(kPathCommands.begin(), kPathCommands.end(), command) == kPathCommands.end()) return std::nullopt;
  if (!plain_absolute(path)) return std::nullopt;
  // Only direct children count. With downloads "/home/u/Downloads", "/home/u/Downloads/report.pdf"
  // yields root "/home/u/Downloads" and name "report.pdf". "/home/u/Downloads/a/b" and
  // "/home/u/Downloads/.cache" fall through to the picked scope.
  if (command == "fs.exists" && downloads_ && path.parent_path() == *downloads_) {
    std::string name = path.filename().string();
    if (!name.empty() && name.front() != '.') return host::ScopedPath{*downloads_, name};
  }
  // Without a picked scope, nothing beyond the Downloads case is reachable.
  if (!picked_) return std::nullopt;
  return picked_->find(path.string());
}

}  // namespace quibel::packaged
