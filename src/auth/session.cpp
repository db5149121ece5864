/*
 * Implements the session commands the page calls: selecting, writing and clearing the stored
 * workspace and tokens, signing out, reporting whether a session exists, and building the page's
 * bootstrap globals. Each keychain call goes through the TokenStore. A failed call becomes a
 * store-kind AuthCommandError through `stored`, and the command returns at that first failure.
 * Selecting a workspace writes the slug before it announces the change, relabels the tray and
 * moves the main window. Signing out closes the secondary windows, marks sign-out on the shared
 * state, and only then clears the three keychain items.
 */
#include "auth/session.hpp"

#include "auth/navigation.hpp"
#include "text.hpp"
#include "auth/token_store.hpp"
#include "window/front.hpp"
#include "notifications/click.hpp"
#include "packaged/config.hpp"

namespace quibel::auth {
namespace {

// A failure becomes a store-kind command error carrying the store's own error; success becomes an
// empty result.
Result<void, AuthCommandError> stored(TokenStore::Done r) {
  if (!r) return err(AuthCommandError::store(std::move(r).error()));
  return {};
}

// Trimmed and written, or the item cleared when nothing is left.
Result<void, AuthCommandError> set_or_clear(const TokenStore& tokens, const std::string& value,
                                            TokenStore::Done (TokenStore::*set)(const std::string&) const,
                                            TokenStore::Done (TokenStore::*clear)() const) {
  const std::string v = trimmed(value);
  // Whitespace-only input clears the item instead of writing an empty string: "  " clears, while "
  // abc " writes "abc".
  return stored(v.empty() ? (tokens.*clear)() : (tokens.*set)(v));
}

}  // namespace

Result<void, AuthCommandError> cmd_select_workspace(const Env& env, const std::string& slug) {
  const std::string s = trimmed(slug);
  // Unlike cmd_set_workspace_slug, a blank slug is an error here.
  if (s.empty()) return err(AuthCommandError::backend("workspace slug is empty"));
  // The event, the tray relabel and the navigation happen only after the write succeeds, so a
  // refused write announces nothing.
  if (auto r = stored(env.services->tokens.set_workspace_slug(s)); !r) return r;
  env.app->emit("workspace:changed", host::Json(s));
  if (env.services->refresh_workspace_label) env.services->refresh_workspace_label();
  return navigate_main_window(*env.app, "/index.html");
}

Result<void, AuthCommandError> cmd_clear_session(const Env& env) {
  host::App& app = *env.app;
  // Every window except the main and splash windows is closed, and a failed close is ignored.
  for (const auto& label : app.window_labels()) {
    if (label == "main" || label == "splash") continue;
    if (auto w = app.window(label)) (void)w->close();
  }
  // From here on a refresh in flight writes nothing back.
  env.state->begin_sign_out();
  const TokenStore& tokens = env.services->tokens;
  // The items are cleared in this order: access token, refresh token, slug. The first failure
  // returns and leaves the later items in place.
  for (auto clear : {&TokenStore::clear_access_token, &TokenStore::clear_session_token, &TokenStore::clear_workspace_slug}) {
    if (auto r = stored((tokens.*clear)()); !r) return r;
  }
  // Notifications are cleared only when all three items were cleared.
  notifications::clear_all(app);
  return {};
}

Result<Record, AuthCommandError> cmd_current_session(const TokenStore& tokens) {
  auto access = tokens.get_access_token();
  if (!access) return err(AuthCommandError::store(std::move(access).error()));
  // A session counts as present when an access token exists. Only when there is none is the
  // refresh item read as well.
  bool has_session = access->has_value();
  if (!has_session) {
    auto refresh = tokens.get_session_token();
    // A read failure is returned as an error, never taken for "no session".
    if (!refresh) return err(AuthCommandError::store(std::move(refresh).error()));
    has_session = refresh->has_value();
  }
  auto slug = tokens.get_workspace_slug();
  if (!slug) return err(AuthCommandError::store(std::move(slug).error()));
  return Record{{"has_session", has_session}, {"workspace_slug", or_null(*slug)}};
}

Result<void, AuthCommandError> cmd_set_access_token(const TokenStore& tokens, const std::string& token) {
  return set_or_clear(tokens, token, &TokenStore::set_access_token, &TokenStore::clear_access_token);
}

Result<void, AuthCommandError> cmd_set_session_token(const TokenStore& tokens, const std::string& token) {
  return set_or_clear(tokens, token, &TokenStore::set_session_token, &TokenStore::clear_session_token);
}

Result<void, AuthCommandError> cmd_set_workspace_slug(const TokenStore& tokens, const std::string& slug) {
  const std::string s = trimmed(slug);
  // A blank slug is a successful no-op here.
  if (s.empty()) return {};
  // An unchanged slug, compared after trimming both sides, skips the keychain write. A failed read
  // falls through to the write.
  if (auto current = tokens.get_workspace_slug(); current && *current && trimmed(**current) == s) return {};
  return stored(tokens.set_workspace_slug(s));
}

void cmd_focus_main_window(host::App& app) { window::bring_main_to_front(app); }

std::string cmd_shell_version() { return std::string(packaged::config().identity.version); }

Result<void, AuthCommandError> cmd_open_workspace_picker(host::App& app) {
  return navigate_main_window(app, "/workspace-picker.html");
}

host::Json cmd_take_desktop_auth_handoff(AuthState& state) {
  auto handoff = state.take_desktop_auth_handoff();
  // Gives JSON null when there is no handoff.
  return handoff ? host::Json(*handoff) : host::Json();
}

host::Json cmd_take_pending_deep_link(DeepLinkNavState& nav) {
  auto link = nav.take();
  return link ? host::Json(*link) : host::Json();
}

host::Json cmd_desktop_bootstrap_globals(const Services& services) {
  // A failed read or an absent item both become an empty string, so the globals always carry all
  // five keys.
  auto read = [](const TokenStore::Value& v) { return v && *v ? **v : std::string(); };
  const std::string access = read(services.tokens.get_access_token());
  const std::string refresh = read(services.tokens.get_session_token());
  const std::string slug = read(services.tokens.get_workspace_slug());
  host::Json globals = host::Json::object();
  globals["accessToken"] = access;
  globals["sessionToken"] = refresh;
  globals["workspaceSlug"] = slug;
  // workspaceOrigin stays empty until a non-blank slug is stored; a stored slug of "  " still
  // gives an empty origin.
  globals["workspaceOrigin"] = trimmed(slug).empty() ? std::string() : services.origins.web;
  globals["apiOrigin"] = services.origins.api;
  return globals;
}

}  // namespace quibel::auth
