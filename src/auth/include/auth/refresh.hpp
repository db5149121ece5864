// Renewing the access token with the stored refresh token. No diagnostics, events or logs: the
// outcome is only the answer. A refresh that finishes after a sign-out began stores nothing and fails.
#pragma once

#include <optional>
#include <string>

#include "auth/error.hpp"
#include "auth/services.hpp"

namespace quibel::auth {

Result<std::string, AuthCommandError> cmd_refresh_access_token(const Env& env,
                                                               const std::optional<std::string>& workspace_slug);

}  // namespace quibel::auth
