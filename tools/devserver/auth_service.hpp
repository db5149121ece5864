// The sign-in routes of the loopback dev service: the web origin's "/login" page, which answers
// with a redirect to the shell's callback link, and the API origin's code exchange (the verifier's
// S256 digest must equal the challenge; each code works once) and token refresh. Tests read the
// exchange counts at GET /__devserver/auth: {"exchangeRequests": N, "exchanges": N}.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace httplib {
class Server;
}

namespace quibel::devserver {

class AuthService {
 public:
  // The callback names `workspace_slug`, and the exchange offers that one workspace.
  explicit AuthService(std::string workspace_slug = "acme");

  void install(httplib::Server& server);

  // Exchanges that handed out tokens.
  int exchanges() const;
  // Exchange requests of any outcome.
  int exchange_requests() const;
  // Whether `token` is a refresh token this service issued.
  bool issued_refresh_token(const std::string& token) const;

 private:
  struct Grant {
    std::string challenge;
    bool used = false;
  };

  std::string workspace_slug_;
  mutable std::mutex mutex_;
  std::map<std::string, Grant> codes_;
  std::set<std::string> refresh_tokens_;
  int exchanges_ = 0;
  int exchange_requests_ = 0;
};

}  // namespace quibel::devserver
