/*
 * Declares the sign-in, session and notification commands on the dispatcher. A preparation reads
 * its arguments first and the app state it needs second, so an argument error is reported before a
 * missing state. It returns a body that answers through answer_with, or through on_blocking_pool
 * when the body waits on the keychain, a service or a program. Errors from the auth layer reach
 * the page as their text. A command that succeeds with nothing to return answers a default JSON
 * value.
 */
#include "main/auth_commands.hpp"

#include <cstdlib>

#include "auth/diagnostics.hpp"
#include "auth/refresh.hpp"
#include "auth/session.hpp"
#include "auth/sign_in.hpp"
#include "host/log.hpp"
#include "notifications/commands.hpp"

namespace quibel::shell {
namespace {

using Prepared = Result<ipc::Work, std::string>;

// Success gives a default JSON value; failure gives the error's text.
ipc::Answer answer(Result<void, auth::AuthCommandError> r) {
  if (!r) return err(host::Json(r.error().text()));
  return host::Json();
}

// Gathers the app, the auth state and the sign-in services. The first missing state (authState is
// checked before services) becomes the error text naming that field.
Result<auth::Env, std::string> env(const ipc::Request& q) {
  auto state = q.state<auth::AuthState>("authState");
  if (!state) return err(state.error());
  auto services = q.state<auth::Services>("services");
  if (!services) return err(services.error());
  return auth::Env{&q.app, *state, *services};
}

// A sync command whose body blocks (keychain, D-Bus, opener) runs on the blocking pool and answers
// through the page's promise later: the main thread, where page calls arrive, never waits for it.
ipc::Work on_blocking_pool(const ipc::Request& q, std::function<ipc::Answer()> body) {
  host::App& app = q.app;
  // The returned body ignores the responder it is handed. It answers later through the request's
  // shared responder, which the spawned task keeps alive. app is captured by reference, so it must
  // outlive the task.
  return [&app, responder = q.responder, name = q.args.command(), body = std::move(body)](host::Responder&) {
    app.tasks().spawn_blocking([responder, name, body] {
      // The dispatcher's guard covers only the outer body, which returns as soon as it has spawned
      // the task. An exception from the task itself is caught here, logged with the command name
      // and sent back as its message.
      try {
        ipc::answer_with(body)(*responder);
      } catch (const std::exception& e) {
        QLOG_ERROR("quibel_desktop", "command {} failed: {}", name, e.what());
        responder->reject(std::string(e.what()));
      }
    });
  };
}

// A keychain command: it answers once setup registered the sign-in services, like the other
// sign-in commands, and reaches the keychain through their token store alone.
template <class F>
Prepared once_set_up(const ipc::Request& q, F body) {
  // Before setup has registered the services, the call is rejected with the missing-state text for
  // "services". After that, the body receives only their token store.
  auto services = q.state<auth::Services>("services");
  if (!services) return err(services.error());
  return ipc::answer_with([tokens = (*services)->tokens, body = std::move(body)] { return body(tokens); });
}

void define_session(ipc::Dispatcher& d) {
  // Needs both the slug and the full auth environment; a missing slug rejects the call before any
  // state is looked up.
  d.define("cmd_select_workspace", [](const ipc::Request& q) -> Prepared {
    auto slug = q.args.get<std::string>("slug");
    if (!slug) return err(slug.error());
    auto e = env(q);
    if (!e) return err(e.error());
    return ipc::answer_with([e = *e, slug = *slug] { return answer(auth::cmd_select_workspace(e, slug)); });
  });
  d.define("cmd_clear_session", [](const ipc::Request& q) -> Prepared {
    auto e = env(q);
    if (!e) return err(e.error());
    return ipc::answer_with([e = *e] { return answer(auth::cmd_clear_session(e)); });
  });
  d.define("cmd_current_session", [](const ipc::Request& q) -> Prepared {
    return once_set_up(q, [](const auth::TokenStore& tokens) -> ipc::Answer {
      auto r = auth::cmd_current_session(tokens);
      if (!r) return err(host::Json(r.error().text()));
      return host::Json(*r);
    });
  });
  // Both token setters share one preparation. access is true only for "cmd_set_access_token", so
  // "cmd_set_session_token" stores the session token instead.
  for (const char* name : {"cmd_set_access_token", "cmd_set_session_token"}) {
    const bool access = std::string_view(name) == "cmd_set_access_token";
    d.define(name, [access](const ipc::Request& q) -> Prepared {
      auto token = q.args.get<std::string>("token");
      if (!token) return err(token.error());
      return once_set_up(q, [access, token = *token](const auth::TokenStore& tokens) {
        return answer(access ? auth::cmd_set_access_token(tokens, token) : auth::cmd_set_session_token(tokens, token));
      });
    });
  }
  d.define("cmd_set_workspace_slug", [](const ipc::Request& q) -> Prepared {
    auto slug = q.args.get<std::string>("slug");
    if (!slug) return err(slug.error());
    return once_set_up(q, [slug = *slug](const auth::TokenStore& tokens) {
      return answer(auth::cmd_set_workspace_slug(tokens, slug));
    });
  });
  d.define("cmd_refresh_access_token", [](const ipc::Request& q) -> Prepared {
    // workspaceSlug may be absent; only a failed read of the key rejects the call. The body
    // answers with the refreshed token as JSON, or with the error text.
    auto slug = q.args.optional<std::string>("workspaceSlug");
    if (!slug) return err(slug.error());
    auto e = env(q);
    if (!e) return err(e.error());
    return ipc::answer_with([e = *e, slug = *slug]() -> ipc::Answer {
      auto token = auth::cmd_refresh_access_token(e, slug);
      if (!token) return err(host::Json(token.error().text()));
      return host::Json(*token);
    });
  });
  d.define("cmd_focus_main_window", [](const ipc::Request& q) -> Prepared {
    host::App& app = q.app;
    // Focusing reports no failure, so the answer is a default JSON value unless the call throws.
    return ipc::answer_with([&app]() -> ipc::Answer {
      auth::cmd_focus_main_window(app);
      return host::Json();
    });
  });
  d.define("cmd_open_workspace_picker", [](const ipc::Request& q) -> Prepared {
    host::App& app = q.app;
    return ipc::answer_with([&app] { return answer(auth::cmd_open_workspace_picker(app)); });
  });
  // Needs neither arguments nor state, so it can answer even before setup.
  d.define("cmd_shell_version", [](const ipc::Request&) -> Prepared {
    return ipc::answer_with([]() -> ipc::Answer { return host::Json(auth::cmd_shell_version()); });
  });
  d.define("cmd_desktop_bootstrap_globals", [](const ipc::Request& q) -> Prepared {
    auto services = q.state<auth::Services>("services");
    if (!services) return err(services.error());
    return on_blocking_pool(q, [services = *services]() -> ipc::Answer {
      return auth::cmd_desktop_bootstrap_globals(*services);
    });
  });
}

void define_sign_in(ipc::Dispatcher& d) {
  d.define("cmd_sign_in_with_browser", [](const ipc::Request& q) -> Prepared {
    auto e = env(q);
    if (!e) return err(e.error());
    return ipc::answer_with([e = *e] { return answer(auth::cmd_sign_in_with_browser(e)); });
  });
  d.define("cmd_take_desktop_auth_handoff", [](const ipc::Request& q) -> Prepared {
    auto state = q.state<auth::AuthState>("authState");
    if (!state) return err(state.error());
    // The take commands hand their state straight to the auth layer, whose result is already an
    // answer.
    return ipc::answer_with([state = *state]() -> ipc::Answer { return auth::cmd_take_desktop_auth_handoff(*state); });
  });
  d.define("cmd_take_pending_deep_link", [](const ipc::Request& q) -> Prepared {
    auto nav = q.state<auth::DeepLinkNavState>("nav");
    if (!nav) return err(nav.error());
    return ipc::answer_with([nav = *nav]() -> ipc::Answer { return auth::cmd_take_pending_deep_link(*nav); });
  });
  d.define("cmd_take_desktop_auth_debug_events", [](const ipc::Request& q) -> Prepared {
    auto state = q.state<auth::AuthState>("authState");
    if (!state) return err(state.error());
    return ipc::answer_with([state = *state]() -> ipc::Answer {
      return host::Json(auth::cmd_take_desktop_auth_debug_events(*state));
    });
  });
  d.define("cmd_record_desktop_auth_debug", [](const ipc::Request& q) -> Prepared {
    auto event = q.args.get<std::string>("event");
    if (!event) return err(event.error());
    // Any value, null included, but the key must be there.
    if (!q.args.contains("data"))
      return err(q.args.error("data", "missing required key data"));
    auto state = q.state<auth::AuthState>("authState");
    if (!state) return err(state.error());
    host::App& app = q.app;
    // data is read as whatever JSON value it holds and wrapped in an auth::Record. Recording
    // reports no failure, so the answer is a default JSON value.
    return ipc::answer_with([&app, state = *state, event = *event, data = q.args.any("data")]() -> ipc::Answer {
      auth::cmd_record_desktop_auth_debug(app, *state, event, auth::Record(data));
      return host::Json();
    });
  });
}

}  // namespace

void define_auth(ipc::Dispatcher& d) {
  define_sign_in(d);
  define_session(d);
}

void define_notifications(ipc::Dispatcher& d) {
  d.define("cmd_show_native_notification", [](const ipc::Request& q) -> Prepared {
    auto id = q.args.get<std::string>("id");
    if (!id) return err(id.error());
    auto title = q.args.get<std::string>("title");
    if (!title) return err(title.error());
    auto body = q.args.get<std::string>("body");
    if (!body) return err(body.error());
    auto url = q.args.optional<std::string>("url");
    if (!url) return err(url.error());
    auto tag = q.args.optional<std::string>("tag");
    // All five arguments are read and checked before a path is chosen, so a bad url or tag rejects
    // the call on either path.
    if (!tag) return err(tag.error());
    // The native path answers before the service does; the plain one waits for it.
    if (auto center = notifications::native::center(q.app)) {
      // With the native center, the body shows id, title, body, url and tag itself and answers at
      // once.
      return ipc::answer_with([center, id = *id, title = *title, body = *body, url = *url, tag = *tag]() -> ipc::Answer {
        notifications::native::show(*center, id, title, body, url, tag);
        return host::Json();
      });
    }
    // Without the native center the notification plugin state is required. Only title and body are
    // passed on, and its error text rejects the call.
    auto plugin = q.state<host::Notifications>("notification");
    if (!plugin) return err(plugin.error());
    return on_blocking_pool(q, [plugin = *plugin, title = *title, body = *body]() -> ipc::Answer {
      auto shown = notifications::cmd_show_native_notification(*plugin, title, body);
      if (!shown) return err(host::Json(shown.error()));
      return host::Json();
    });
  });
  d.define("cmd_take_pending_notification_click", [](const ipc::Request& q) -> Prepared {
    auto pending = q.state<notifications::PendingNotificationClick>("pending");
    if (!pending) return err(pending.error());
    return ipc::answer_with([pending = *pending]() -> ipc::Answer {
      return notifications::cmd_take_pending_notification_click(*pending);
    });
  });
  d.define("cmd_request_notification_authorization", [](const ipc::Request& q) -> Prepared {
    // The authorization request returns nothing here, so the answer is a default JSON value.
    return ipc::answer_with([&app = q.app]() -> ipc::Answer {
      notifications::cmd_request_notification_authorization(app);
      return host::Json();
    });
  });
  d.define("cmd_clear_native_notification", [](const ipc::Request& q) -> Prepared {
    auto tag = q.args.get<std::string>("tag");
    if (!tag) return err(tag.error());
    // Needs only the tag; the body clears by that tag and answers a default JSON value.
    return ipc::answer_with([&app = q.app, tag = *tag]() -> ipc::Answer {
      notifications::cmd_clear_native_notification(app, tag);
      return host::Json();
    });
  });
  // Its wait for the service runs on the blocking pool.
  d.define("cmd_notification_authorization", [](const ipc::Request& q) -> Prepared {
    return on_blocking_pool(q, [&app = q.app]() -> ipc::Answer {
      return host::Json(notifications::cmd_notification_authorization(app));
    });
  });
  d.define("cmd_open_notification_settings", [](const ipc::Request& q) -> Prepared {
    auto programs = q.state<notifications::Programs>("programs");
    if (!programs) return err(programs.error());
    return on_blocking_pool(q, [programs = *programs]() -> ipc::Answer {
      // An unset XDG_CURRENT_DESKTOP is passed on as an empty string rather than a null pointer.
      const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
      auto opened = notifications::cmd_open_notification_settings(desktop != nullptr ? desktop : "", *programs);
      if (!opened) return err(host::Json(opened.error()));
      return host::Json();
    });
  });
}

}  // namespace quibel::shell
