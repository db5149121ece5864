/*
 * Serves the desktop sign-in flow for local testing. "/login" checks that the request is a desktop
 * S256 request, mints a one-time code bound to its challenge, and redirects to the shell's
 * callback with the code, the caller's state and the workspace slug. The exchange route spends
 * that code, compares the verifier's derived challenge, and mints an access and a refresh token.
 * The refresh route accepts only refresh tokens minted by an exchange. All handlers share the
 * codes, the issued refresh tokens and the counters under one mutex.
 */
#include "auth_service.hpp"

#include <httplib.h>
#include <openssl/rand.h>

#include <array>

#include <nlohmann/json.hpp>

#include "auth/pkce.hpp"
#include "auth/sign_in.hpp"

namespace quibel::devserver {
namespace {

using nlohmann::json;

// Returns the prefix plus 24 random bytes in base64url, which is 32 characters because 24 bytes
// fill whole groups of three. If the generator fails, it throws rather than return a token.
std::string random_token(const std::string& prefix) {
  std::array<unsigned char, 24> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("no random bytes");
  return prefix + auth::base64url(bytes);
}

void answer_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& why) {
  answer_json(res, status, {{"ok", false}, {"error", why}});
}

}  // namespace

AuthService::AuthService(std::string workspace_slug) : workspace_slug_(std::move(workspace_slug)) {}

int AuthService::exchanges() const {
  std::lock_guard lock(mutex_);
  return exchanges_;
}

int AuthService::exchange_requests() const {
  std::lock_guard lock(mutex_);
  return exchange_requests_;
}

bool AuthService::issued_refresh_token(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return refresh_tokens_.count(token) != 0;
}

void AuthService::install(httplib::Server& server) {
  server.Get("/login", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string challenge = req.get_param_value("code_challenge");
    const std::string state = req.get_param_value("state");
    // Every one of these must hold. An absent parameter reads as an empty string, fails its check
    // and gets a 400.
    if (req.get_param_value("desktop") != "1" || req.get_param_value("client_id") != auth::kClientId ||
        req.get_param_value("code_challenge_method") != "S256" ||
        req.get_param_value("redirect_uri") != auth::kRedirectUri || challenge.empty() || state.empty()) {
      res.status = 400;
      res.set_content("not a desktop sign-in request", "text/plain");
      return;
    }
    const std::string code = random_token("code-");
    {
      std::lock_guard lock(mutex_);
      // The code remembers only the challenge. The verifier that must match it is checked at
      // exchange.
      codes_[code] = Grant{challenge, false};
    }
    res.set_redirect(std::string(auth::kRedirectUri) + "?code=" + auth::url_encode(code) +
                     "&state=" + auth::url_encode(state) + "&workspace_slug=" + auth::url_encode(workspace_slug_));
  });

  server.Post("/api/v1/auth/desktop/exchange", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      // Counted before any validation, so malformed and refused requests are included.
      ++exchange_requests_;
    }
    // Parsing without exceptions yields a discarded value on bad JSON. That value fails is_object,
    // so the request gets a 400.
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("code") || !body["code"].is_string() || !body.contains("code_verifier") ||
        !body["code_verifier"].is_string())
      return refuse(res, 400, "code and code_verifier are required");
    const std::string code = body["code"];
    const std::string verifier = body["code_verifier"];
    std::string access, refresh;
    {
      std::lock_guard lock(mutex_);
      auto grant = codes_.find(code);
      if (grant == codes_.end() || grant->second.used) return refuse(res, 400, "unknown or used code");
      grant->second.used = true;  // a code is spent by its first attempt, right or wrong
      // The code is already marked used, so a wrong verifier also spends it. A second try then
      // answers "unknown or used code".
      if (auth::derive_challenge(verifier) != grant->second.challenge)
        return refuse(res, 400, "code_verifier does not match the challenge");
      access = random_token("at-");
      refresh = random_token("rt-");
      // Only refresh tokens are remembered. Access tokens are not kept anywhere.
      refresh_tokens_.insert(refresh);
      ++exchanges_;
    }
    json data = {{"access_token", access},
                 {"refresh_token", refresh},
                 {"workspaces", json::array({{{"id", "w-" + workspace_slug_}, {"slug", workspace_slug_}, {"name", "Demo workspace"}}})},
                 {"identity", {{"email", "dev@quibel.invalid"}, {"name", "Dev User"}}}};
    // The slug the client sent is echoed back as the selected workspace, and only when it is a
    // string.
    if (body.contains("workspace_slug") && body["workspace_slug"].is_string())
      data["selected_workspace_slug"] = body["workspace_slug"];
    answer_json(res, 200, {{"ok", true}, {"data", data}});
  });

  server.Post("/api/v1/auth/refresh", [this](const httplib::Request& req, httplib::Response& res) {
    // A missing header reads as empty, which was never issued, so it gets a 401. An accepted
    // refresh mints a fresh access token and leaves the same refresh token valid.
    if (!issued_refresh_token(req.get_header_value("X-Quibel-Refresh-Token")))
      return refuse(res, 401, "unknown refresh token");
    answer_json(res, 200, {{"ok", true}, {"data", {{"access_token", random_token("at-")}}}});
  });

  server.Get("/__devserver/auth", [this](const httplib::Request&, httplib::Response& res) {
    // Reads the counts through the locking accessors, each under its own lock.
    answer_json(res, 200, {{"exchangeRequests", exchange_requests()}, {"exchanges", exchanges()}});
  });
}

}  // namespace quibel::devserver
