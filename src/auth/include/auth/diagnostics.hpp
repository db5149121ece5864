// Sign-in diagnostics: each record {"data", "event", "timestampMs"} goes to the queue of AuthState,
// to one line of "desktop-auth-debug.jsonl" in the log folder (private to the user) and to the pages
// as "desktop-auth:debug". None of the three depends on the others, and nothing here fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "auth/pkce.hpp"
#include "host/app.hpp"

namespace quibel::auth {

void emit_desktop_auth_debug(host::App& app, AuthState& state, const std::string& event, Record data);

// None when the platform names no log folder.
std::optional<std::filesystem::path> desktop_auth_debug_log_path(host::App& app);
// Empties the file; the queue is left alone.
void reset_desktop_auth_debug_log(host::App& app);

// A page's own record: its name trimmed, kept when 1 to 80 bytes long, otherwise dropped.
void cmd_record_desktop_auth_debug(host::App& app, AuthState& state, const std::string& event, Record data);
// The queued records, oldest first, as an array; the queue is empty afterwards.
Record cmd_take_desktop_auth_debug_events(AuthState& state);

}  // namespace quibel::auth
