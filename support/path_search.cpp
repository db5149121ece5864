/*
 * Looks up a bare program name in a colon-separated search path and returns the first candidate
 * that is a regular file the process may execute under its effective IDs. is_absolute_dir also
 * accepts Windows drive-letter and double-separator forms.
 */
#include "support/path_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace quibel::support {
namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool is_absolute_dir(PathStyle style, std::string_view dir) {
  if (style == PathStyle::Posix) return !dir.empty() && dir[0] == '/';
  if (dir.size() >= 2 && is_sep(dir[0]) && is_sep(dir[1])) return true;
  return dir.size() >= 3 && ((dir[0] >= 'a' && dir[0] <= 'z') || (dir[0] >= 'A' && dir[0] <= 'Z')) &&
         dir[1] == ':' && is_sep(dir[2]);
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::optional<std::string> find_on_path(std::string_view name, std::string_view path_text) {
  // Empty names and names with a slash are not searched for.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  // The <= lets a trailing empty entry be seen; when no colon remains, end becomes the text's
  // size.
  for (std::size_t start = 0; start <= path_text.size();) {
    const std::size_t end = std::min(path_text.find(':', start), path_text.size());
    const std::string_view dir = path_text.substr(start, end - start);
    start = end + 1;
    // Empty and relative entries are skipped rather than taken relative to the working directory.
    if (!is_absolute_dir(PathStyle::Posix, dir)) continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace quibel::support
