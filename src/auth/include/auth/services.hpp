// What the sign-in and session code reaches outside itself: the service origins, the keychain's
// session items, the browser and the HTTP settings. Tests give loopback origins and the keychain
// double; the product gives the origins of its build (auth/origins.hpp) and the Secret Service.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/origins.hpp"
#include "auth/pkce.hpp"
#include "auth/token_store.hpp"
#include "host/app.hpp"

namespace quibel::auth {

struct Services {
  ServiceOrigins origins;
  TokenStore tokens;
  // The product speaks https only; a development build also plain http to a loopback address.
  bool https_only = true;
  // Opens a URL in the default browser without waiting for it.
  std::function<host::VoidResult(const std::string& url)> open_url;
  // Relabels the tray's workspace line from the stored slug; none while there is no tray.
  std::function<void()> refresh_workspace_label;
};

// One sign-in operation's view of the process; shared, so a task can outlive its caller.
struct Env {
  host::App* app = nullptr;
  std::shared_ptr<AuthState> state;
  std::shared_ptr<const Services> services;
};

// The registered state and services, or nothing before setup registered both.
std::optional<Env> managed_env(host::App& app);

// The product's services: `origins`, the session items in `tokens`, the browser `open_url`, and plain
// http to loopback only in a development build.
Services production_services(ServiceOrigins origins, TokenStore tokens,
                             std::function<host::VoidResult(const std::string& url)> open_url);

}  // namespace quibel::auth
