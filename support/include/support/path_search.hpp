// Finding a program on a PATH text. Only absolute entries are searched: an empty or relative entry
// names a folder by the process's working folder, where a file that nobody installed could stand in
// for the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quibel::support {

enum class PathStyle { Posix, Windows };

// Whether `dir` names a folder from the root: "/..." for Posix; a drive ("C:\", "C:/") or a share
// ("\\server") for Windows.
bool is_absolute_dir(PathStyle style, std::string_view dir);

// A regular file (links followed) that this process may execute.
bool is_executable_file(const std::string& path);

// The first absolute folder of `path_text` (entries separated by ':') that holds `name` as an
// executable file, joined with it; none when no entry does, or when `name` is empty or holds a '/'.
std::optional<std::string> find_on_path(std::string_view name, std::string_view path_text);

}  // namespace quibel::support
