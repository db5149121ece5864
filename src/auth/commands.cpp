/*
 * Exposes the sign-in and session commands to the page. Each handler first does its synchronous
 * work: it reads arguments and the managed state it needs, and QTRY returns the first failure as
 * the command's error. It then returns a deferred answer from ipc::answer_with whose lambda calls
 * the matching cmd_ function. Lambdas capture arguments, state handles or the token store by
 * value; those that take the app capture it by reference. commands() pairs each name with its
 * handler and with the Kind that decides where the answer runs.
 */
#include "auth/commands.hpp"

#include "auth/diagnostics.hpp"
#include "auth/refresh.hpp"
#include "auth/session.hpp"
#include "auth/sign_in.hpp"

namespace quibel::auth {
namespace {

using ipc::Kind;
using ipc::Prepared;
using ipc::Request;

// A failure becomes the error's text as a JSON string; success answers with an empty Json.
ipc::Answer answer(const Result<void, AuthCommandError>& r) {
  if (!r) return err(host::Json(r.error().text()));
  return host::Json();
}

// Fails with the lookup's own message when either state is not registered yet.
Result<Env, std::string> env(const Request& q) {
  QTRY(auto state, q.state<AuthState>("authState"));
  QTRY(auto services, q.state<Services>("services"));
  return Env{&q.app, state, services};
}

// The keychain commands answer once setup registered the sign-in services, like the other sign-in
// commands, and reach the keychain through their token store alone.
Result<TokenStore, std::string> tokens(const Request& q) {
  QTRY(auto services, q.state<Services>("services"));
  // Returned by value, so the answer's lambda owns its store after the request is gone.
  return services->tokens;
}

Prepared sign_in_with_browser(const Request& q) {
  // Nothing runs until the answer is produced; a missing state fails before that.
  QTRY(auto e, env(q));
  return ipc::answer_with([e] { return answer(cmd_sign_in_with_browser(e)); });
}

Prepared select_workspace(const Request& q) {
  // The argument is read before the state, so a missing or mistyped slug is reported even before
  // setup.
  QTRY(auto slug, q.args.get<std::string>("slug"));
  QTRY(auto e, env(q));
  return ipc::answer_with([e, slug] { return answer(cmd_select_workspace(e, slug)); });
}

Prepared clear_session(const Request& q) {
  QTRY(auto e, env(q));
  return ipc::answer_with([e] { return answer(cmd_clear_session(e)); });
}

// On success the current session is answered as JSON instead of an empty value.
Prepared current_session(const Request& q) {
  QTRY(auto store, tokens(q));
  return ipc::answer_with([store]() -> ipc::Answer {
    auto r = cmd_current_session(store);
    if (!r) return err(host::Json(r.error().text()));
    return host::Json(*r);
  });
}

Prepared set_access_token(const Request& q) {
  QTRY(auto token, q.args.get<std::string>("token"));
  QTRY(auto store, tokens(q));
  return ipc::answer_with([store, token] { return answer(cmd_set_access_token(store, token)); });
}

Prepared set_session_token(const Request& q) {
  QTRY(auto token, q.args.get<std::string>("token"));
  QTRY(auto store, tokens(q));
  return ipc::answer_with([store, token] { return answer(cmd_set_session_token(store, token)); });
}

Prepared refresh_access_token(const Request& q) {
  // An absent workspaceSlug passes none; a present value of another type fails.
  QTRY(auto slug, q.args.optional<std::string>("workspaceSlug"));
  QTRY(auto e, env(q));
  // On success the new access token is the answer.
  return ipc::answer_with([e, slug]() -> ipc::Answer {
    auto token = cmd_refresh_access_token(e, slug);
    if (!token) return err(host::Json(token.error().text()));
    return host::Json(*token);
  });
}

Prepared set_workspace_slug(const Request& q) {
  QTRY(auto slug, q.args.get<std::string>("slug"));
  QTRY(auto store, tokens(q));
  return ipc::answer_with([store, slug] { return answer(cmd_set_workspace_slug(store, slug)); });
}

Prepared focus_main_window(const Request& q) {
  // No managed state is read, so this works before setup; the app is captured by reference.
  return ipc::answer_with([&app = q.app]() -> ipc::Answer {
    cmd_focus_main_window(app);
    return host::Json();
  });
}

Prepared shell_version(const Request&) {
  // Needs nothing from the request, so it can always answer.
  return ipc::answer_with([]() -> ipc::Answer { return host::Json(cmd_shell_version()); });
}

Prepared open_workspace_picker(const Request& q) {
  return ipc::answer_with([&app = q.app] { return answer(cmd_open_workspace_picker(app)); });
}

Prepared take_desktop_auth_handoff(const Request& q) {
  QTRY(auto state, q.state<AuthState>("authState"));
  // The dereferenced state is only reached when the answer runs.
  return ipc::answer_with([state]() -> ipc::Answer { return cmd_take_desktop_auth_handoff(*state); });
}

Prepared take_pending_deep_link(const Request& q) {
  QTRY(auto nav, q.state<DeepLinkNavState>("nav"));
  return ipc::answer_with([nav]() -> ipc::Answer { return cmd_take_pending_deep_link(*nav); });
}

Prepared take_desktop_auth_debug_events(const Request& q) {
  QTRY(auto state, q.state<AuthState>("authState"));
  return ipc::answer_with([state]() -> ipc::Answer { return host::Json(cmd_take_desktop_auth_debug_events(*state)); });
}

Prepared record_desktop_auth_debug(const Request& q) {
  QTRY(auto event, q.args.get<std::string>("event"));
  // Any value, null included, but the key must be there.
  if (!q.args.contains("data")) return err(q.args.error("data", "missing required key data"));
  QTRY(auto state, q.state<AuthState>("authState"));
  // The data is taken out of the arguments now, while the request still exists.
  return ipc::answer_with([&app = q.app, state, event, data = q.args.any("data")]() -> ipc::Answer {
    cmd_record_desktop_auth_debug(app, *state, event, Record(data));
    return host::Json();
  });
}

Prepared desktop_bootstrap_globals(const Request& q) {
  QTRY(auto services, q.state<Services>("services"));
  return ipc::answer_with([services]() -> ipc::Answer { return cmd_desktop_bootstrap_globals(*services); });
}

}  // namespace

// The keychain and network commands are Blocking, focusing and the workspace picker are Async, and
// the take_ and record commands, which only touch in-memory state, are Sync.
ipc::Commands commands() {
  return {
      {"cmd_sign_in_with_browser", Kind::Blocking, sign_in_with_browser},
      {"cmd_select_workspace", Kind::Blocking, select_workspace},
      {"cmd_clear_session", Kind::Blocking, clear_session},
      {"cmd_current_session", Kind::Blocking, current_session},
      {"cmd_set_access_token", Kind::Blocking, set_access_token},
      {"cmd_set_session_token", Kind::Blocking, set_session_token},
      {"cmd_refresh_access_token", Kind::Blocking, refresh_access_token},
      {"cmd_set_workspace_slug", Kind::Blocking, set_workspace_slug},
      {"cmd_focus_main_window", Kind::Async, focus_main_window},
      {"cmd_shell_version", Kind::Sync, shell_version},
      {"cmd_open_workspace_picker", Kind::Async, open_workspace_picker},
      {"cmd_take_desktop_auth_handoff", Kind::Sync, take_desktop_auth_handoff},
      {"cmd_take_pending_deep_link", Kind::Sync, take_pending_deep_link},
      {"cmd_take_desktop_auth_debug_events", Kind::Sync, take_desktop_auth_debug_events},
      {"cmd_record_desktop_auth_debug", Kind::Sync, record_desktop_auth_debug},
      {"cmd_desktop_bootstrap_globals", Kind::Blocking, desktop_bootstrap_globals},
  };
}

}  // namespace quibel::auth
