// Which pages are the shell's own: the bundle on app://localhost and the embedded pages on
// shell://localhost. Checked on the parsed URL, never by string prefix.
#pragma once

#include <string>
#include <string_view>

namespace host {

inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kEmbeddedScheme = "shell";

// Scheme "app", host exactly "localhost", no user info and no port.
bool is_app_origin(std::string_view url);
// The embedded page `path` ("/splash.html") on shell://localhost, ignoring query and fragment.
bool is_embedded_page(std::string_view url, std::string_view path);
// Any page of the embedded origin.
bool is_embedded_origin(std::string_view url);
// Any page of the shell's own: either origin. Events go to these pages only.
bool is_shell_origin(std::string_view url);

}  // namespace host
