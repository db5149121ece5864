/*
 * Renews the access token: reads the stored refresh token and a workspace slug, posts them as
 * headers to the API's refresh endpoint, checks the answer's envelope, and stores the new access
 * token, any rotated refresh token and a page-given slug, but only if no sign-out began since the
 * start.
 */
#include "auth/refresh.hpp"

#include "api_answer.hpp"
#include "http_call.hpp"
#include "text.hpp"
#include "auth/token_store.hpp"
#include "support/text.hpp"

namespace quibel::auth {

Result<std::string, AuthCommandError> cmd_refresh_access_token(const Env& env,
                                                               const std::optional<std::string>& workspace_slug) {
  // Read before any keychain call, so a sign-out that begins during the reads or the request
  // cancels the writes below.
  const std::uint64_t generation = env.state->session_generation();
  const TokenStore& tokens = env.services->tokens;
  auto token = tokens.get_session_token();
  if (!token) return err(AuthCommandError::store(std::move(token).error()));
  // An absent or blank refresh token means there is no session to renew.
  if (!*token || trimmed(**token).empty()) return err(AuthCommandError::missing_auth_state());
  const std::string& refresh_token = **token;

  std::string slug = workspace_slug ? trimmed(*workspace_slug) : std::string();
  const bool slug_from_page = !slug.empty();
  if (!slug_from_page) {
    // The stored slug is only a fallback: a failed or empty keychain read leaves the slug empty
    // and the header out.
    if (auto stored = tokens.get_workspace_slug(); stored && *stored) slug = trimmed(**stored);
  }
  // Both go out as header lines: a line break in either would forge further headers.
  if (support::has_control_chars(refresh_token))
    return err(AuthCommandError::http("the stored refresh token holds control characters"));
  if (support::has_control_chars(slug))
    return err(AuthCommandError::http("the workspace slug holds control characters"));

  host::http::Request request;
  request.method = "POST";
  request.url = env.services->origins.api + "/api/v1/auth/refresh";
  // An empty "Content-Type" keeps the client from adding its form type to the empty body.
  request.headers = {{"X-Quibel-Refresh-Token", refresh_token}, {"Content-Type", ""}};
  if (!slug.empty()) request.headers.emplace_back("X-Workspace-Slug", slug);
  auto answer = send_once(*env.services, request);
  if (!answer) return err(AuthCommandError::http(answer.error().message));
  if (answer->status < 200 || answer->status > 299)
    return err(AuthCommandError::http("the server answered " + status_text(answer->status) + " for " + request.url));
  auto envelope = read_exchange_envelope(answer->body);
  if (!envelope) return err(AuthCommandError::http("error decoding response body: " + envelope.error()));
  if (!envelope->ok || !envelope->data)
    return err(AuthCommandError::backend(envelope->error_text().value_or("refresh returned ok=false with no error")));
  const std::string access = extract_access_token(*envelope->data);
  if (access.empty()) return err(AuthCommandError::backend("refresh response did not include access_token"));
  // May be empty, in which case the stored refresh token is kept.
  const std::string rotated = extract_refresh_token(*envelope->data);

  std::optional<AuthCommandError> failed;
  const bool current = env.state->write_session_if_current(generation, [&] {
    // The access token is written first; a failure there skips the refresh token, and a failed
    // slug write is ignored.
    if (auto r = tokens.set_access_token(access); !r) {
      failed = AuthCommandError::store(std::move(r).error());
      return;
    }
    if (!rotated.empty()) {
      if (auto r = tokens.set_session_token(rotated); !r) {
        failed = AuthCommandError::store(std::move(r).error());
        return;
      }
    }
    if (slug_from_page) (void)tokens.set_workspace_slug(slug);
  });
  // A sign-out began after the generation was read: nothing was written, and the caller sees no
  // session.
  if (!current) return err(AuthCommandError::missing_auth_state());
  if (failed) return err(std::move(*failed));
  return access;
}

}  // namespace quibel::auth
