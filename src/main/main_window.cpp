#include "main/main_window.hpp"

#include <fmt/format.h>

#include "auth/origins.hpp"
#include "support/text.hpp"
#include "host/log.hpp"
#include "i18n/commands.hpp"
#include "app_menu/app_menu.hpp"
#include "main/background_loops.hpp"
#include "main/guard_scripts.hpp"
#include "packaged/config.hpp"
#include "log_target.hpp"

namespace quibel::shell {
namespace {

using main_log::kTarget;
constexpr const char* kLabel = "main";

const char* js_bool(bool b) { return b ? "true" : "false"; }

std::string text_or_empty(const auth::TokenStore::Value& read) { return read && *read ? **read : std::string(); }

std::string debug_of(const auth::TokenStore::Value& read) { return read ? "none" : read.error().debug(); }

}  // namespace

PageGlobals page_globals(const boot::BootOutcome& outcome, const auth::SessionReads& reads) {
  PageGlobals g;
  g.api_origin = auth::default_api_origin_for_bootstrap();
  g.bundle_version = outcome.version;
  g.bundle_sync_failed = outcome.sync_failed;
  g.access_token = text_or_empty(reads.access_token);
  g.has_session = !support::trim_white_space(text_or_empty(reads.session_token)).empty();
  g.workspace_slug = text_or_empty(reads.workspace_slug);
  g.workspace_origin = auth::workspace_web_origin_for_slug(g.workspace_slug);
  g.keychain_unavailable = !reads.access_token || !reads.session_token || !reads.workspace_slug;
  return g;
}

std::string globals_script(const PageGlobals& g) {
  std::string s =
      "if (window.top === window && window.location.protocol === \"app:\" && window.location.host === \"localhost\") {\n";
  s += fmt::format("window.__QUIBEL_API_BASE_URL__ = {};\n", support::js_string_literal(g.api_origin));
  s += "window.__QUIBEL_PLATFORM__ = \"desktop\";\n";
  s += "try { window.sessionStorage.setItem(\"quibel.desktop.runtime\", \"1\"); } catch (_) {}\n";
  s += fmt::format("window.__QUIBEL_BUNDLE_VERSION__ = {};\n", support::js_string_literal(g.bundle_version));
  s += fmt::format("window.__QUIBEL_BUNDLE_SYNC_FAILED__ = {};\n", js_bool(g.bundle_sync_failed));
  s += fmt::format("window.__QUIBEL_ACCESS_TOKEN__ = {};\n", support::js_string_literal(g.access_token));
  s += fmt::format("window.__QUIBEL_WORKSPACE_SLUG__ = {};\n", support::js_string_literal(g.workspace_slug));
  s += fmt::format("window.__QUIBEL_WORKSPACE_ORIGIN__ = {};\n", support::js_string_literal(g.workspace_origin));
  s += fmt::format("window.__QUIBEL_KEYCHAIN_UNAVAILABLE__ = {};\n", js_bool(g.keychain_unavailable));
  s += "}\n";
  return s;
}

std::string init_script(const PageGlobals& g) {
  return globals_script(g) + i18n::words_script("recovery") + "\n" + blank_guard_script() + stale_picker_guard_script();
}

std::string entry_url(const PageGlobals& g) {
  // The token and the slug count as stored, untrimmed; the session item only when it has text.
  const bool signed_in = !g.access_token.empty() || g.has_session;
  return signed_in && !g.workspace_slug.empty() ? kIndexUrl : kPickerUrl;
}

host::WindowOptions main_window_options(std::string url, std::string script) {
  host::WindowOptions o;
  o.label = kLabel;
  o.url = std::move(url);
  o.title = "Quibel";
  o.width = 1280;
  o.height = 800;
  o.min_width = 1024;
  o.min_height = 640;
  o.visible = false;  // shown once the close handler and the icon are in place
  o.init_scripts = {std::move(script)};
  // Both are the shell's own pages: one web process serves the splash, then this window.
  o.share_process_with = "splash";
  return o;
}

void prepare_main_window(host::App& app) {
  // Its page is known only once the boot is over; the window and its webview can be made now.
  app.prepare_window(main_window_options({}, {}));
}

void on_boot_success(host::App& app, const boot::BootOutcome& outcome, const auth::SessionReads& reads) {
  QLOG_INFO(kTarget, "boot complete version={} fresh={} sync_failed={}", outcome.version, outcome.fresh,
            outcome.sync_failed);
  if (!reads.access_token || !reads.session_token || !reads.workspace_slug) {
    QLOG_WARN(kTarget, "keychain read failed at boot; continuing as signed out (access={} session={} slug={})",
              debug_of(reads.access_token), debug_of(reads.session_token), debug_of(reads.workspace_slug));
  }
  const PageGlobals globals = page_globals(outcome, reads);

  auto created = app.create_window(main_window_options(entry_url(globals), init_script(globals)));
  if (!created) {
    QLOG_ERROR(kTarget, "failed to open entry window: {}", created.error());
    return;
  }
  std::shared_ptr<host::Window> window = *created;
  // Handlers hold the window weakly: it owns them.
  std::weak_ptr<host::Window> weak = window;
  window->on_page_load([weak](const std::string&) {
    // The guard screens use the words of the language current at this load.
    if (auto w = weak.lock()) w->evaluate_script(i18n::words_script("recovery"));
  });

  const auto& icon = packaged::config().default_window_icon;
  if (icon.width > 0) {
    if (auto set = window->set_icon(host::Icon{icon.width, icon.height, icon.pixels}); !set) {
      QLOG_WARN(kTarget, "failed to set main window icon: {}", set.error());
    }
  }
  // The menu bar shows only on the main window, so it is installed again now that the window exists.
  if (auto menu = app_menu::install(app); !menu) QLOG_WARN(kTarget, "menu bar install failed: {}", menu.error());
  window->on_close_requested([weak] {
    // Closing only hides: the window comes back on a later launch, a reopen, the tray or a click.
    if (auto w = weak.lock()) (void)w->hide();
    return false;
  });

  (void)window->show();
  (void)window->focus();
  if (auto splash = app.window("splash")) (void)splash->close();
  start_background_loops(app);
}

}  // namespace quibel::shell
