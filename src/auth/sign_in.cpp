/*
 * Runs browser sign-in in two stages. cmd_sign_in_with_browser records a pending PKCE attempt and
 * opens the login page, carrying the challenge and state, in the default browser. When the
 * callback arrives, exchange_task runs an Exchange. It posts the code and verifier to the API and
 * checks the status and the JSON envelope. It then stores the access and refresh tokens and any
 * auto-selected slug, stores a handoff record for the page, emits "auth:succeeded", and moves the
 * main window when a slug was chosen. Each step records a diagnostics event, and exchange_task
 * reports a failure as "auth:failed".
 */
#include "auth/sign_in.hpp"

#include "api_answer.hpp"
#include "auth/deep_link.hpp"
#include "auth/diagnostics.hpp"
#include "http_call.hpp"
#include "auth/navigation.hpp"
#include "text.hpp"
#include "auth/token_store.hpp"
#include "host/log.hpp"
#include "support/text.hpp"
#include "log_target.hpp"

namespace quibel::auth {
namespace {

// A successful answer carries the tokens: its text never leaves the exchange, only its length.
std::string redacted(std::string_view body) { return "<" + std::to_string(body.size()) + " bytes>"; }

// The opener's text may quote the address, whose query carries the attempt's state: the log, the
// diagnostics and the page name the sign-in page alone.
std::string opener_reason(std::string reason, const std::string& url, const std::string& state) {
  // The whole address is replaced first, by its scrubbed form. The next line then catches the
  // state wherever the reason quotes it on its own.
  support::replace_all(reason, url, scrub_query(url));
  support::replace_all(reason, state, "[state]");
  return reason;
}

// Holds only references to the env, callback and verifier, so it must not outlive its caller;
// run_exchange builds and runs it in one expression.
class Exchange {
 public:
  Exchange(const Env& env, const AuthCallback& callback, const std::string& verifier)
      : env_(env), app_(*env.app), state_(*env.state), callback_(callback), verifier_(verifier) {}

  Result<void, AuthCommandError> run() {
    record("exchange-started", {{"callbackWorkspaceSlug", or_null(callback_.workspace_slug)},
                                {"codeVerifierLength", char_count(verifier_)},
                                {"hasCode", !trimmed(callback_.code).empty()}});
    // Transport and HTTP-status failures return here unchanged, before any token is touched.
    auto answer = post();
    if (!answer) return err(std::move(answer).error());
    auto data = read(*answer);
    if (!data) return err(std::move(data).error());

    const std::string access = extract_access_token(*data);
    // Both tokens are required. A missing one records an event and fails before anything is
    // written to the keychain.
    if (access.empty()) return missing(*data, "exchange-missing-access-token", "access_token");
    const std::string refresh = extract_refresh_token(*data);
    if (refresh.empty()) return missing(*data, "exchange-missing-refresh-token", "refresh_token");
    // Tokens are written before the slug, so no slug is saved for an exchange whose tokens could
    // not be stored.
    if (auto stored = store_tokens(access, refresh); !stored) return stored;

    const auto slug = resolve_auto_selected_workspace_slug(*data, callback_.workspace_slug);
    if (slug) {
      // A refused slug write fails the exchange even though both tokens are already stored.
      if (auto r = env_.services->tokens.set_workspace_slug(*slug); !r) return err(AuthCommandError::store(std::move(r).error()));
    }
    Record workspaces = Record::array();
    for (const auto& w : data->workspaces) workspaces.push_back(w.to_record());
    // The page's handoff: the chosen slug or null, the identity or an empty record, and every
    // workspace's record.
    Record handoff = {{"auto_selected_slug", or_null(slug)},
                      {"identity", data->identity.value_or(Record())},
                      {"workspaces", std::move(workspaces)}};
    record("exchange-succeeded", {{"autoSelectedSlug", or_null(slug)},
                                  {"callbackWorkspaceSlug", or_null(callback_.workspace_slug)},
                                  {"workspacesCount", handoff["workspaces"].size()}});
    // The handoff is stored before the event, so it is already in place when "auth:succeeded"
    // fires.
    state_.store_desktop_auth_handoff(handoff);
    app_.emit("auth:succeeded", host::Json(handoff));

    // Without a slug the main window stays where it is. A failed navigation is logged and
    // recorded, but run still succeeds, since tokens and handoff are saved.
    if (slug) {
      if (auto moved = navigate_main_window(app_, "/index.html"); moved) {
        record("main-navigation-requested", Record::object());
      } else {
        QLOG_WARN(kCommandsTarget, "desktop auth succeeded but main navigation failed: {}", moved.error().text());
        record("main-navigation-failed", {{"message", moved.error().text()}});
      }
    }
    return {};
  }

 private:
  void record(const std::string& event, Record data) { emit_desktop_auth_debug(app_, state_, event, std::move(data)); }

  Result<host::http::Response, AuthCommandError> post() {
    Record body = {{"code", callback_.code}, {"code_verifier", verifier_}};
    // workspace_slug goes into the body only when the callback carried a non-blank one, and it is
    // sent untrimmed.
    if (callback_.workspace_slug && !trimmed(*callback_.workspace_slug).empty())
      body["workspace_slug"] = *callback_.workspace_slug;
    host::http::Request request;
    request.method = "POST";
    request.url = env_.services->origins.api + "/api/v1/auth/desktop/exchange";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = compact(body);
    auto answer = send_once(*env_.services, request);
    // A transport failure becomes an http-kind error carrying the failure's message.
    if (!answer) return err(AuthCommandError::http(answer.error().message));
    return std::move(*answer);
  }

  Result<ExchangeData, AuthCommandError> read(const host::http::Response& answer) {
    // Any 2xx counts as success: 204 goes on to envelope parsing, while 302 fails with a body
    // preview in both the diagnostics and the error.
    const bool success = answer.status >= 200 && answer.status <= 299;
    if (!success) {
      const std::string preview = body_preview(answer.body);
      record("exchange-http-failed", {{"bodyPreview", preview}, {"status", answer.status}});
      return err(AuthCommandError::backend("exchange failed with status " + status_text(answer.status) + ": " + preview));
    }
    auto envelope = read_exchange_envelope(answer.body);
    // A parse failure quotes only the body's length, since a 2xx body may hold tokens.
    if (!envelope)
      return err(AuthCommandError::backend("exchange response was not valid JSON: " + envelope.error() +
                                           "; body: " + redacted(answer.body)));
    // Both ok=false and a missing data part use the envelope's error text, or the fixed message
    // when there is none.
    if (!envelope->ok || !envelope->data)
      return err(AuthCommandError::backend(envelope->error_text().value_or("exchange returned ok=false with no error")));
    return std::move(*envelope->data);
  }

  Result<void, AuthCommandError> missing(const ExchangeData& data, const std::string& event, const std::string& token) {
    record(event, {{"selectedWorkspaceSlug", or_null(data.selected_workspace_slug)},
                   {"workspacesCount", data.workspaces.size()}});
    return err(AuthCommandError::backend("exchange response did not include " + token));
  }

  // When the refresh token cannot be written, the new access token goes again: it must not stay
  // beside the refresh token of an earlier session.
  Result<void, AuthCommandError> store_tokens(const std::string& access, const std::string& refresh) {
    const TokenStore& tokens = env_.services->tokens;
    if (auto r = tokens.set_access_token(access); !r) return err(AuthCommandError::store(std::move(r).error()));
    if (auto r = tokens.set_session_token(refresh); !r) {
      (void)tokens.clear_access_token();
      return err(AuthCommandError::store(std::move(r).error()));
    }
    return {};
  }

  const Env& env_;
  host::App& app_;
  AuthState& state_;
  const AuthCallback& callback_;
  const std::string& verifier_;
};

}  // namespace

// Percent-encodes byte by byte, with upper-case hex, every byte outside letters, digits and -._~.
// For example, "a b/é" gives "a%20b%2F%C3%A9".
std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string browser_sign_in_entry_url(const ServiceOrigins& origins, const PkceParams& params) {
  const std::string page = origins.web + "/login";
  // '&' is chosen only if origins.web already holds a '?'. The client id goes in as is; the
  // challenge, state and redirect URI are encoded.
  return page + (page.find('?') == std::string::npos ? "?" : "&") + "desktop=1&client_id=" + std::string(kClientId) +
         "&code_challenge=" + url_encode(params.challenge) + "&code_challenge_method=S256&state=" +
         url_encode(params.state) + "&redirect_uri=" + url_encode(kRedirectUri);
}

Result<void, AuthCommandError> cmd_sign_in_with_browser(const Env& env) {
  host::App& app = *env.app;
  // The debug log is reset and an earlier handoff discarded first, so nothing left from a previous
  // attempt is taken for this one.
  reset_desktop_auth_debug_log(app);
  (void)env.state->take_desktop_auth_handoff();
  auto params = env.state->record_pending();
  // Failing to record the pending attempt stops sign-in before any browser opens.
  if (!params) return err(AuthCommandError::shell(params.error()));
  emit_desktop_auth_debug(app, *env.state, "sign-in-started",
                          {{"clientId", kClientId}, {"redirectUri", kRedirectUri}, {"stateLength", char_count(params->state)}});
  const std::string url = browser_sign_in_entry_url(env.services->origins, *params);
  // The address carries the state, so only the scrubbed reason reaches the log, the diagnostics
  // and the error text.
  if (auto opened = env.services->open_url(url); !opened) {
    // The attempt stays pending until it expires.
    const std::string reason = opener_reason(opened.error(), url, params->state);
    QLOG_ERROR(kCommandsTarget, "browser sign-in failed: no web browser could be opened: {}", reason);
    emit_desktop_auth_debug(app, *env.state, "browser-open-failed", {{"reason", reason}});
    return err(AuthCommandError::shell("no web browser could be opened to sign in (" + reason + ")"));
  }
  return {};
}

Result<void, AuthCommandError> run_exchange(const Env& env, const AuthCallback& callback, const std::string& verifier) {
  return Exchange(env, callback, verifier).run();
}

// Reports a failure instead of returning it. Success needs no report here, since run already
// emitted "auth:succeeded".
void exchange_task(const Env& env, const AuthCallback& callback, const std::string& verifier) {
  auto done = run_exchange(env, callback, verifier);
  if (done) return;
  const AuthCommandError& e = done.error();
  QLOG_ERROR(kDeepLinkTarget, "auth exchange failed: {}", e.text());
  // A store-kind error is named "exchange-keychain-refused" and every other kind
  // "exchange-command-failed". The name goes both to diagnostics and out as the "auth:failed"
  // payload.
  const std::string name = e.kind() == AuthCommandError::Kind::Store ? "exchange-keychain-refused" : "exchange-command-failed";
  emit_desktop_auth_debug(*env.app, *env.state, name, {{"message", e.text()}});
  env.app->emit("auth:failed", host::Json(name));
}

}  // namespace quibel::auth
