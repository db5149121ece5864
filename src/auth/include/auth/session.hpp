// The session commands the page calls: the keychain items of the session, workspace selection, the
// main window, sign-out, and what a sign-in leaves for the page. Every command that touches the
// keychain blocks its thread for the keychain calls: none runs on the main thread.
#pragma once

#include <optional>
#include <string>

#include "auth/deep_link.hpp"
#include "auth/error.hpp"
#include "auth/services.hpp"
#include "host/json.hpp"

namespace quibel::auth {

Result<void, AuthCommandError> cmd_select_workspace(const Env& env, const std::string& slug);
Result<void, AuthCommandError> cmd_clear_session(const Env& env);
// {"has_session", "workspace_slug"}
Result<Record, AuthCommandError> cmd_current_session(const TokenStore& tokens);
Result<void, AuthCommandError> cmd_set_access_token(const TokenStore& tokens, const std::string& token);
Result<void, AuthCommandError> cmd_set_session_token(const TokenStore& tokens, const std::string& token);
Result<void, AuthCommandError> cmd_set_workspace_slug(const TokenStore& tokens, const std::string& slug);
void cmd_focus_main_window(host::App& app);
// The shell's version, the packaged one.
std::string cmd_shell_version();
Result<void, AuthCommandError> cmd_open_workspace_picker(host::App& app);
// The handoff record or null, once.
host::Json cmd_take_desktop_auth_handoff(AuthState& state);
// The parked link or null, once.
host::Json cmd_take_pending_deep_link(DeepLinkNavState& nav);
// {"accessToken", "sessionToken", "workspaceSlug", "workspaceOrigin", "apiOrigin"}, in this order;
// never fails.
host::Json cmd_desktop_bootstrap_globals(const Services& services);

}  // namespace quibel::auth
