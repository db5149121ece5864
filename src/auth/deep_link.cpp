/*
 * Routes each received link either into a sign-in code exchange or into the page's navigation.
 * DeepLink parses the text once, and parse_auth_callback checks its scheme, host, path and query
 * parameters. dispatch_url then chooses: a link that is no callback is parked and announced. A
 * callback whose state is pending starts exchange_task on a spawned task, a recently used state is
 * dropped as a duplicate, and any other state fails the sign-in. Diagnostics see only the scrubbed
 * URL and the state's suffix.
 */
#include "auth/deep_link.hpp"

#include "auth/diagnostics.hpp"
#include "auth/sign_in.hpp"
#include "text.hpp"
#include "auth/url.hpp"
#include "host/log.hpp"
#include "support/text.hpp"
#include "log_target.hpp"

namespace quibel::auth {
namespace {

std::string scrubbed(const Result<Url, std::string>& parsed) {
  if (!parsed) return "<unparseable-url>";
  Url url = *parsed;
  url.username.clear();
  url.password.clear();
  url.query.reset();
  url.fragment.reset();
  return url.serialize();
}

}  // namespace

// url_ is declared after text_, so it parses the member that already holds the moved text, not the
// emptied parameter.
DeepLink::DeepLink(std::string text) : text_(std::move(text)), url_(parse_url(text_)) {}

std::string DeepLinkError::text() const {
  return kind == Kind::BadUrl ? "invalid URL: " + detail : "missing required parameter: " + detail;
}

Result<AuthCallback, DeepLinkError> parse_auth_callback(const DeepLink& link) {
  auto bad = [](std::string message) { return err(DeepLinkError{DeepLinkError::Kind::BadUrl, std::move(message)}); };
  const auto& url = link.url();
  if (!url) return bad(url.error());
  if (url->scheme != "quibel") return bad("scheme must be 'quibel', got '" + url->scheme + "'");
  const std::string host = url->host.value_or("");
  // Two forms are accepted: host "auth" with path "/callback", or path "/auth/callback" with any
  // host.
  if (!((host == "auth" && url->path == "/callback") || url->path == "/auth/callback"))
    return bad("expected quibel://auth/callback, got host=" + host + " path=" + url->path);

  std::optional<std::string> code, state, slug;
  // A repeated parameter keeps its last value. Other parameters are ignored.
  for (auto& [name, value] : parse_form(url->query.value_or(""))) {
    if (name == "code") code = std::move(value);
    else if (name == "state") state = std::move(value);
    else if (name == "workspace_slug") slug = std::move(value);
  }
  // Only absence fails; an empty code or state passes.
  if (!code) return err(DeepLinkError{DeepLinkError::Kind::MissingParameter, "code"});
  if (!state) return err(DeepLinkError{DeepLinkError::Kind::MissingParameter, "state"});
  AuthCallback callback{std::move(*code), std::move(*state), std::nullopt};
  if (slug) {
    // " Acme " becomes "acme"; a slug that is blank after trimming is treated as absent.
    if (std::string s = lower_case(trimmed(*slug)); !s.empty()) callback.workspace_slug = std::move(s);
  }
  return callback;
}

std::string scrub_query(const DeepLink& link) { return scrubbed(link.url()); }

std::string scrub_query(std::string_view url) { return scrubbed(parse_url(url)); }

// Stray bytes count as one character each (U+FFFD), so the suffix stays six characters and valid
// UTF-8 for the diagnostics record whatever the state holds.
std::string state_suffix(std::string_view state) { return last_chars(support::lossy_utf8(trimmed(state)), 6); }

void DeepLinkNavState::remember(std::string link) {
  std::lock_guard lock(mutex_);
  link_ = std::move(link);
}

std::optional<std::string> DeepLinkNavState::take() {
  std::lock_guard lock(mutex_);
  // Taking leaves nothing parked, so each link is handed out at most once.
  return std::exchange(link_, std::nullopt);
}

void dispatch_url(const Env& env, DeepLinkNavState* nav, const DeepLink& link) {
  host::App& app = *env.app;
  auto callback = parse_auth_callback(link);
  if (!callback) {
    QLOG_DEBUG(kDeepLinkTarget, "non-auth deep link {}: {}", scrub_query(link), callback.error().text());
    // The link is parked before the event, so a page that reacts by taking finds it.
    if (nav != nullptr) nav->remember(link.text());
    app.emit("deep-link", host::Json(link.text()));
    return;
  }
  AuthState& state = *env.state;
  const std::string suffix = state_suffix(callback->state);
  emit_desktop_auth_debug(app, state, "callback-received",
                          {{"stateSuffix", suffix},
                           {"url", scrub_query(link)},
                           {"workspaceSlug", or_null(callback->workspace_slug)}});
  // Only a pending state yields a verifier. The task owns copies of env, callback and verifier, so
  // it outlives this call.
  if (auto verifier = state.consume(callback->state)) {
    app.tasks().spawn([env, callback = std::move(*callback), verifier = std::move(*verifier)] {
      exchange_task(env, callback, verifier);
    });
    return;
  }
  // Checked only after consume failed, so a second delivery of a used link is told apart from an
  // unknown state.
  if (state.was_recently_consumed(callback->state)) {
    QLOG_DEBUG(kDeepLinkTarget, "ignoring duplicate deep-link callback");
    emit_desktop_auth_debug(app, state, "callback-duplicate", {{"stateSuffix", suffix}});
    return;
  }
  QLOG_WARN(kDeepLinkTarget, "deep-link callback for unknown/expired state");
  emit_desktop_auth_debug(app, state, "callback-state-miss",
                          {{"stateSuffix", suffix}, {"workspaceSlug", or_null(callback->workspace_slug)}});
  // Unlike the duplicate case, the page is told that this sign-in failed.
  app.emit("auth:failed", host::Json("callback-state-miss"));
}

void dispatch_url(host::App& app, const DeepLink& link) {
  auto env = managed_env(app);
  // Before setup registered the state, the link is dropped silently.
  if (!env) return;
  dispatch_url(*env, app.state<DeepLinkNavState>().get(), link);
}

void dispatch_startup_urls(host::App& app, const std::vector<std::string>& links) {
  // Each link gets its own parse and dispatch, in the order given.
  for (const auto& link : links) dispatch_url(app, DeepLink(link));
}

}  // namespace quibel::auth
