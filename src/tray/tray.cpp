#include "tray/tray.hpp"

#include <array>

#include <algorithm>

#include "auth/token_store.hpp"
#include "host/log.hpp"
#include "i18n/i18n.hpp"
#include "window/front.hpp"
#include "packaged/config.hpp"

namespace quibel::tray {

std::atomic<std::int64_t> UNREAD_COUNT{0};

namespace {

constexpr const char* kTarget = "quibel_desktop_lib::tray";

struct Keyed {
  std::string_view id;
  std::string_view key;
};
constexpr Keyed kOpen{"tray.open", "tray.menu.open"};
constexpr Keyed kSwitchWorkspace{"tray.switch_workspace", "tray.menu.switchWorkspace"};
constexpr Keyed kReload{"tray.reload", "tray.menu.reload"};
constexpr Keyed kSignOut{"tray.sign_out", "tray.menu.signOut"};
constexpr Keyed kQuit{"tray.quit", "tray.menu.quit"};
// The items with a text of the table, in the order they are created and relabelled.
constexpr std::array<Keyed, 5> kKeyedItems{kOpen, kSwitchWorkspace, kReload, kSignOut, kQuit};

bool present(const auth::TokenStore::Value& value) { return value && value->has_value(); }

std::optional<std::string> slug_of(const auth::TokenStore::Value& slug) { return slug ? *slug : std::nullopt; }

// Reads the slug on this thread and relabels the workspace line on the main thread.
void relabel_workspace(host::App& app, const std::shared_ptr<TrayState>& state) {
  auto slug = slug_of(state->deps.tokens.get_workspace_slug());
  on_main(app, [state, slug = std::move(slug)] {
    (void)state->refs.workspace_label->set_text(workspace_label_text(state->locale, slug));
  });
}

void sign_out(host::App& app, const std::shared_ptr<TrayState>& state) {
  app.tasks().spawn_blocking([&app, state] {
    const auth::TokenStore& tokens = state->deps.tokens;
    if (auto r = tokens.clear_access_token(); !r) QLOG_WARN(kTarget, "clear_access_token failed: {}", r.error().text());
    if (auto r = tokens.clear_session_token(); !r) QLOG_WARN(kTarget, "clear_session_token failed: {}", r.error().text());
    if (auto r = tokens.clear_workspace_slug(); !r) QLOG_WARN(kTarget, "clear_workspace_slug failed: {}", r.error().text());
    // The workspace line shows what is stored now: no workspace once the slug is gone.
    relabel_workspace(app, state);
    if (state->deps.clear_notifications) state->deps.clear_notifications();
    app.emit("auth:signed-out", host::Json());
  });
}

Result<void, std::string> create(host::App& app, Dependencies deps, bool signed_in, const std::optional<std::string>& slug) {
  const std::string_view locale = i18n::current();
  const std::int64_t unread = UNREAD_COUNT.load();
  auto menu = app.trays().create_tray_menu(menu_entries(locale, signed_in, slug, unread));
  if (!menu) return err(std::move(menu).error());

  auto state = std::make_shared<TrayState>(std::move(deps));
  state->locale = locale;
  state->refs.workspace_label = (*menu)->item("tray.workspace_label");
  state->refs.unread_label = (*menu)->item("tray.unread_label");
  for (const auto& k : kKeyedItems) state->refs.labelled_items.emplace_back(k.key, (*menu)->item(std::string(k.id)));
  state->images = tray_images();
  app.manage(state);

  host::TrayOptions options;
  options.id = std::string(TRAY_ID);
  options.icon = state->images.icon(false);
  options.tooltip = unread_tooltip(locale, unread);
  options.menu = *menu;
  options.on_menu_event = [&app](const std::string& id) { handle_menu_event(app, id); };
  auto icon = app.trays().create_tray(options);
  if (!icon) return err(std::move(icon).error());
  return {};
}

}  // namespace

std::string workspace_label_text(std::string_view locale, const std::optional<std::string>& slug) {
  if (slug && !slug->empty()) return i18n::text_with_in(locale, "tray.menu.workspace", {{"workspace", *slug}});
  return std::string(i18n::text_in(locale, "tray.menu.workspaceNone"));
}

std::string unread_label_text(std::string_view locale, std::int64_t count) {
  const std::string number = count >= 1000 ? "999+" : std::to_string(count);
  return i18n::text_with_in(locale, "tray.menu.unread", {{"unread", number}});
}

std::string unread_tooltip(std::string_view locale, std::int64_t count) {
  if (count < 1) return std::string(packaged::config().identity.product_name);
  return i18n::plural_in(locale, "tray.tooltip.unread", static_cast<std::uint64_t>(count));
}

std::vector<host::TrayMenuEntry> menu_entries(std::string_view locale, bool signed_in,
                                              const std::optional<std::string>& slug, std::int64_t unread) {
  auto keyed = [locale](const Keyed& item, bool enabled) {
    return host::TrayMenuEntry{std::string(item.id), std::string(i18n::text_in(locale, item.key)), enabled};
  };
  const host::TrayMenuEntry separator;
  return {
      keyed(kOpen, true),
      separator,
      {"tray.workspace_label", workspace_label_text(locale, slug), false},
      keyed(kSwitchWorkspace, signed_in),
      separator,
      {"tray.unread_label", unread_label_text(locale, unread), false},
      separator,
      keyed(kReload, true),
      separator,
      keyed(kSignOut, signed_in),
      keyed(kQuit, true),
  };
}

void install(host::App& app, Dependencies deps, const auth::SessionReads& at_start, Installed done) {
  // Enabled states are decided here, once: a sign-in later in the run leaves them as they are.
  const bool signed_in = present(at_start.access_token) || present(at_start.session_token);
  auto slug = slug_of(at_start.workspace_slug);
  on_main(app, [&app, deps = std::move(deps), done = std::move(done), signed_in, slug = std::move(slug)] {
    done(create(app, deps, signed_in, slug));
  });
}

void handle_menu_event(host::App& app, const std::string& item_id) {
  if (item_id == "tray.open") {
    window::bring_main_to_front(app);
  } else if (item_id == "tray.switch_workspace") {
    app.emit("tray:switch-workspace", host::Json());
  } else if (item_id == "tray.reload") {
    if (auto main = app.window("main")) {
      if (auto r = main->reload(); !r) QLOG_WARN(kTarget, "tray reload failed: {}", r.error());
    }
    window::bring_main_to_front(app);
  } else if (item_id == "tray.sign_out") {
    if (auto state = app.state<TrayState>()) sign_out(app, state);
  } else if (item_id == "tray.quit") {
    app.exit(0);
  }
}

void refresh_language(host::App& app) {
  auto state = app.state<TrayState>();
  if (!state) return;
  on_main(app, [&app, state] {
    const std::string_view locale = state->locale = i18n::current();
    for (const auto& [key, item] : state->refs.labelled_items) (void)item->set_text(std::string(i18n::text_in(locale, key)));
    set_unread_label(app, UNREAD_COUNT.load());
    if (auto icon = app.trays().tray(std::string(TRAY_ID))) (void)icon->set_tooltip(unread_tooltip(locale, UNREAD_COUNT.load()));
  });
  refresh_workspace_label(app);
}

void refresh_workspace_label(host::App& app) {
  auto state = app.state<TrayState>();
  if (!state) return;
  app.tasks().spawn_blocking([&app, state] { relabel_workspace(app, state); });
}

void set_unread_label(host::App& app, std::int64_t count) {
  auto state = app.state<TrayState>();
  if (!state) return;
  on_main(app, [state, count] { (void)state->refs.unread_label->set_text(unread_label_text(state->locale, count)); });
}

void on_main(host::App& app, std::function<void()> fn) {
  if (app.on_main_thread()) {
    fn();
  } else {
    app.post_to_main(std::move(fn));
  }
}

void set_unread(host::App& app, std::int64_t count) {
  const std::int64_t n = std::max<std::int64_t>(count, 0);
  UNREAD_COUNT.store(n);

  if (auto state = app.state<TrayState>()) {
    on_main(app, [&app, state, n] {
      auto icon = app.trays().tray(std::string(TRAY_ID));
      if (!icon) return;
      (void)icon->set_tooltip(unread_tooltip(state->locale, n));
      // Both images are drawn once; the icon changes only when it switches between them.
      const bool badged = n >= 1;
      if (badged != state->badged_shown && icon->set_icon(state->images.icon(badged))) state->badged_shown = badged;
    });
  }

  // The platform's badge is the application's; any of these windows may carry it.
  for (const char* label : {"main", "workspace-picker", "splash"}) {
    if (app.window(label)) {
      (void)app.launcher_badge().set_badge(dock_badge_label(n), n);
      break;
    }
  }
  set_unread_label(app, n);
  app.emit("unread:changed", host::Json{{"count", n}});
}

host::Json cmd_set_unread_badge(host::App& app, std::int64_t count) {
  set_unread(app, count);
  return host::Json();
}

}  // namespace quibel::tray
