/*
 * Builds a sign-in Env from the app's registered AuthState and Services, or nothing when either is
 * missing.
 */
#include "auth/services.hpp"

namespace quibel::auth {

std::optional<Env> managed_env(host::App& app) {
  auto state = app.state<AuthState>();
  auto services = app.state<Services>();
  if (!state || !services) return std::nullopt;
  return Env{&app, std::move(state), std::move(services)};
}

}  // namespace quibel::auth
