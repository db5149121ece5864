// Moving the main window between the bundle's pages: only within the origin it already shows, only
// to a checked local path, then bringing it to the front (shown and focused, not unminimized).
#pragma once

#include <string_view>

#include "auth/error.hpp"
#include "host/app.hpp"

namespace quibel::auth {

// Not empty, starts with "/", and nowhere two dots in a row.
bool is_desktop_entry_path(std::string_view path);

Result<void, AuthCommandError> navigate_main_window(host::App& app, std::string_view path);

}  // namespace quibel::auth
