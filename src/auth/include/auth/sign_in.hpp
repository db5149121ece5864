// Browser sign-in with PKCE: the command that opens the web sign-in page, and the code exchange that
// a matched callback starts, which stores the tokens, leaves the handoff record for the page and
// moves the main window into the application when a workspace was chosen.
#pragma once

#include <string>
#include <string_view>

#include "auth/deep_link.hpp"
#include "auth/error.hpp"
#include "auth/services.hpp"

namespace quibel::auth {

inline constexpr std::string_view kClientId = "quibel-desktop";
inline constexpr std::string_view kRedirectUri = "quibel://auth/callback";

// Keeps A-Z a-z 0-9 - . _ ~; every other byte becomes %XX (upper-case digits).
std::string url_encode(std::string_view text);
std::string browser_sign_in_entry_url(const ServiceOrigins& origins, const PkceParams& params);

Result<void, AuthCommandError> cmd_sign_in_with_browser(const Env& env);

Result<void, AuthCommandError> run_exchange(const Env& env, const AuthCallback& callback, const std::string& verifier);
// Runs the exchange and reports its failure (log, record, "auth:failed").
void exchange_task(const Env& env, const AuthCallback& callback, const std::string& verifier);

}  // namespace quibel::auth
