/*
 * Finds the program a coding tool is started with and builds the PATH handed to it. PATH text is
 * split into absolute, de-duplicated folders, and the platform's well-known install folders are
 * appended. find_program walks those folders in order, trying the usual executable extensions on
 * Windows. Resolver::resolve validates the name and finds the file, and on Windows decides how to
 * run it. .exe and .com run directly and .ps1 runs under a PowerShell host. A .cmd or .bat runs
 * either as an npm shim's JavaScript under node.exe or through a sibling .ps1. File and
 * environment access go through Fs and EnvLookup.
 */
#include "coding_tools/resolve.hpp"

#include "coding_tools/validate.hpp"
#include "support/path_search.hpp"
#include "support/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace quibel::coding_tools {
namespace {

using Code = CodingToolErrorCode;
using support::ascii_lower;

char list_separator(Platform platform) { return platform == Platform::Windows ? ';' : ':'; }

bool is_sep(char c) { return c == '/' || c == '\\'; }

support::PathStyle path_style(Platform platform) {
  return platform == Platform::Windows ? support::PathStyle::Windows : support::PathStyle::Posix;
}

// Splits on '/' and drops empty parts and '.' parts, except a leading '.' of a relative path. For
// example, /usr//bin/ gives {usr, bin}, a/./b gives {a, b}, and ./bin gives {., bin}; '..' is
// kept.
std::vector<std::string_view> posix_components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      const std::string_view part = p.substr(start, i - start);
      if (!part.empty() && !(part == "." && (start != 0 || p[0] == '/'))) out.push_back(part);
      start = i + 1;
    }
  }
  return out;
}

// The first occurrence is kept, so earlier folders keep their precedence in searches.
void push_unique(Platform platform, std::vector<std::string>& dirs, std::string dir) {
  for (const auto& d : dirs)
    if (same_dir(platform, d, dir)) return;
  dirs.push_back(std::move(dir));
}

}  // namespace

// Unset variables and values that are not valid UTF-8 both read as absent.
std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || !support::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Only paths that support::is_executable_file accepts count, so every search here skips the rest.
bool RealFs::is_file(const std::string& path) const { return support::is_executable_file(path); }

// Returns nullopt on open errors, read errors and text that is not valid UTF-8.
std::optional<std::string> RealFs::read_text(const std::string& path) const {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = ss.str();
  if (!support::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Adds a separator unless dir already ends in one, and '\' counts only on Windows. An empty dir
// yields /name or \name.
std::string path_join(Platform platform, std::string_view dir, std::string_view name) {
  std::string out(dir);
  const bool has_sep = !out.empty() && (out.back() == '/' || (platform == Platform::Windows && out.back() == '\\'));
  if (!has_sep) out += platform == Platform::Windows ? '\\' : '/';
  out += name;
  return out;
}

bool same_dir(Platform platform, std::string_view a, std::string_view b) {
  if (platform == Platform::Windows) {
    const std::string la = ascii_lower(support::lossy_utf8(a)), lb = ascii_lower(support::lossy_utf8(b));
    return la == lb;
  }
  const bool abs_a = !a.empty() && a[0] == '/', abs_b = !b.empty() && b[0] == '/';
  return abs_a == abs_b && posix_components(a) == posix_components(b);
}

std::vector<std::string> split_path_list(Platform platform, std::string_view path_text) {
  std::vector<std::string> dirs;
  std::size_t start = 0;
  const char sep = list_separator(platform);
  // i runs up to and including size so the piece after the last separator is handled.
  for (std::size_t i = 0; i <= path_text.size(); ++i) {
    if (i != path_text.size() && path_text[i] != sep) continue;
    const std::string_view piece = support::trim_white_space(path_text.substr(start, i - start));
    start = i + 1;
    // A relative entry would be searched from the shell's folder but run inside the repository.
    if (support::is_absolute_dir(path_style(platform), piece)) push_unique(platform, dirs, std::string(piece));
  }
  return dirs;
}

void push_home_dirs(std::vector<std::string>& dirs, std::string_view home) {
  static constexpr std::array<std::string_view, 7> kHomeDirs = {
      ".local/bin", ".claude/local", ".npm-global/bin", ".bun/bin", ".volta/bin", ".cargo/bin", ".opencode/bin"};
  // Joined with '/' on macOS too: home /home/u gives /home/u/.local/bin first.
  for (const auto d : kHomeDirs) dirs.push_back(path_join(Platform::Linux, home, d));
}

std::vector<std::string> well_known_dirs(Platform platform, const EnvLookup& env) {
  std::vector<std::string> dirs;
  const auto home = [&] {
    if (auto h = env("HOME")) push_home_dirs(dirs, *h);
  };
  switch (platform) {
    // On macOS, Homebrew folders come before home folders; on Linux, home folders come before
    // system ones.
    case Platform::MacOs:
      dirs = {"/opt/homebrew/bin", "/usr/local/bin"};
      home();
      dirs.insert(dirs.end(), {"/usr/bin", "/bin"});
      break;
    case Platform::Linux:
      home();
      dirs.insert(dirs.end(), {"/usr/local/bin", "/usr/bin", "/bin", "/snap/bin", "/var/lib/flatpak/exports/bin"});
      break;
    case Platform::Windows: {
      const auto add = [&](std::string_view var, std::vector<std::string_view> parts) {
        if (auto base = env(var)) dirs.push_back(windows_join(*base, parts));
      };
      add("APPDATA", {"npm"});
      add("USERPROFILE", {".local", "bin"});
      add("USERPROFILE", {".bun", "bin"});
      add("USERPROFILE", {"scoop", "shims"});
      add("USERPROFILE", {".cargo", "bin"});
      add("LOCALAPPDATA", {"Volta", "bin"});
      add("ProgramData", {"chocolatey", "bin"});
      break;
    }
  }
  return dirs;
}

std::vector<std::string> search_dirs(Platform platform, std::string_view path_text, const EnvLookup& env) {
  std::vector<std::string> dirs = split_path_list(platform, path_text);
  // PATH entries stay first, and well-known folders fill in only what PATH lacks.
  for (auto& d : well_known_dirs(platform, env)) push_unique(platform, dirs, std::move(d));
  return dirs;
}

std::string join_path_list(Platform platform, const std::vector<std::string>& dirs) {
  std::string out;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (i > 0) out += list_separator(platform);
    out += support::lossy_utf8(dirs[i]);
  }
  return out;
}

std::string windows_join(std::string_view base, const std::vector<std::string_view>& components) {
  while (!base.empty() && base.back() == '\\') base.remove_suffix(1);
  std::string out(base);
  for (const auto c : components) {
    out += '\\';
    out += c;
  }
  return out;
}

std::string effective_path_env(Platform platform, const std::optional<std::string>& login_path,
                               const std::optional<std::string>& process_path, const EnvLookup& env) {
  // Login entries come before process entries. Login /a:/b and process /b:rel give /a:/b and then
  // the well-known folders, since /b repeats and rel is relative.
  std::string text = login_path.value_or("");
  if (process_path) {
    if (!text.empty()) text += list_separator(platform);
    text += *process_path;
  }
  return join_path_list(platform, search_dirs(platform, text, env));
}

std::vector<std::string> windows_candidates(std::string_view dir, std::string_view name) {
  static constexpr std::array<std::string_view, 5> kExts = {"exe", "com", "cmd", "bat", "ps1"};
  std::vector<std::string> out;
  const auto dot = name.rfind('.');
  // A name already ending in a listed extension, in any case, is tried as is first: tool.CMD, then
  // tool.CMD.exe and the rest. Any other name is tried only with an extension appended.
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    const std::string ext = ascii_lower(std::string(name.substr(dot + 1)));
    if (std::find(kExts.begin(), kExts.end(), ext) != kExts.end())
      out.push_back(path_join(Platform::Windows, dir, name));
  }
  for (const auto ext : kExts) out.push_back(path_join(Platform::Windows, dir, fmt::format("{}.{}", name, ext)));
  return out;
}

std::optional<std::string> find_program(Platform platform, std::string_view name,
                                        const std::vector<std::string>& dirs, const Fs& fs) {
  // Folder order wins over extension order, so a .cmd in an earlier folder beats a .exe in a later
  // one.
  for (const auto& dir : dirs) {
    const std::vector<std::string> candidates =
        platform == Platform::Windows ? windows_candidates(dir, name)
                                      : std::vector<std::string>{path_join(platform, dir, name)};
    for (const auto& c : candidates)
      if (fs.is_file(c)) return c;
  }
  return std::nullopt;
}

std::optional<std::string> extension_lower(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = file.rfind('.');
  // Names with a leading dot, such as .profile, have no extension, and a trailing dot gives an
  // empty one; a.tar.GZ gives gz.
  if (file.empty() || file == ".." || dot == std::string_view::npos || dot == 0) return std::nullopt;
  return ascii_lower(support::lossy_utf8(file.substr(dot + 1)));
}

std::optional<std::string> unwrap_npm_cmd_shim(std::string_view shim_path, std::string_view text) {
  const auto slash = shim_path.find_last_of("/\\");
  if (slash == std::string_view::npos) return std::nullopt;
  // A shim directly under the root keeps that separator as its folder.
  const std::string_view folder = shim_path.substr(0, slash == 0 ? 1 : slash);
  std::size_t line_start = 0;
  while (line_start <= text.size()) {
    auto line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view line = text.substr(line_start, line_end - line_start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line_start = line_end + 1;
    // Only lines that forward arguments with %* are examined, and each quoted piece in them is
    // checked in turn.
    if (line.find("%*") == std::string_view::npos) continue;
    for (std::size_t open = line.find('"'); open != std::string_view::npos;) {
      const auto close = line.find('"', open + 1);
      if (close == std::string_view::npos) break;
      const std::string_view piece = line.substr(open + 1, close - open - 1);
      open = line.find('"', close + 1);
      // A piece of five characters or fewer cannot hold both the prefix and a path.
      if (piece.size() <= 5) continue;
      const std::string head = ascii_lower(std::string(piece.substr(0, 5)));
      std::string_view rest = piece.substr(5);
      const std::string rest_lower = ascii_lower(std::string(rest));
      const bool js = rest_lower.ends_with(".js") || rest_lower.ends_with(".cjs") || rest_lower.ends_with(".mjs");
      // A match starts with %dp0% or %~dp0, in any case, and ends in .js, .cjs or .mjs. For
      // example, "%dp0%\node_modules\pkg\cli.js" in C:\npm\tool.cmd gives
      // C:\npm\node_modules\pkg\cli.js.
      if ((head != "%dp0%" && head != "%~dp0") || !js) continue;
      while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
      return path_join(Platform::Windows, folder, rest);
    }
  }
  return std::nullopt;
}

std::optional<std::string> parse_env_output_path(std::string_view output) {
  std::size_t end = output.size();
  // Lines are read from the end backwards, so the last PATH= line wins. An empty value there gives
  // nullopt without looking at earlier lines.
  while (end > 0) {
    std::size_t begin = output.rfind('\n', end - 1);
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    std::string_view line = output.substr(begin, end - begin);
    end = begin == 0 ? 0 : begin - 1;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || !line.starts_with("PATH=")) continue;
    const std::string_view value = support::trim_white_space(line.substr(5));
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> Resolver::find_exe(std::string_view name) const {
  auto found = find_program(platform, name, dirs, fs);
  // A hit with another extension is rejected, not skipped: a node.cmd found before any node.exe
  // leaves the result empty.
  if (found && extension_lower(*found) == "exe") return found;
  return std::nullopt;
}

std::string Resolver::windows_powershell_host() const {
  if (auto pwsh = find_exe("pwsh")) return *pwsh;
  // Otherwise falls back to Windows PowerShell under SystemRoot, or under C:\Windows when
  // SystemRoot is unset.
  return windows_join(env("SystemRoot").value_or("C:\\Windows"),
                      {"System32", "WindowsPowerShell", "v1.0", "powershell.exe"});
}

ResolvedProgram Resolver::powershell_script(const std::string& found, const std::string& script) const {
  return ResolvedProgram{found,
                         windows_powershell_host(),
                         {"-NoLogo", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", support::lossy_utf8(script)},
                         ProgramKind::PowerShellScript};
}

Result<ResolvedProgram, CodingToolError> Resolver::resolve(std::string_view program) const {
  auto form = validate_program(platform, program);
  if (!form) return err(std::move(form).error());
  std::string found;
  // A path must itself name an existing file; a bare name is looked up in dirs.
  if (*form == ProgramForm::Path) {
    if (!fs.is_file(std::string(program)))
      return err(CodingToolError(Code::program_not_found, fmt::format("{} does not exist", program)));
    found = std::string(program);
  } else {
    auto hit = find_program(platform, program, dirs, fs);
    if (!hit) return err(CodingToolError(Code::program_not_found, fmt::format("{} was not found on PATH", program)));
    found = std::move(*hit);
  }
  const ResolvedProgram direct{found, found, {}, ProgramKind::Direct};
  // Outside Windows, the found file runs directly with no leading arguments.
  if (platform != Platform::Windows) return direct;
  const std::string ext = extension_lower(found).value_or("");
  if (ext == "exe" || ext == "com") return direct;
  if (ext == "ps1") return powershell_script(found, found);
  if (ext == "cmd" || ext == "bat") {
    const auto text = fs.read_text(found);
    // An npm shim is replaced by node.exe running its JavaScript file, preferring a node.exe
    // beside the shim over one from the search folders.
    if (auto script = text ? unwrap_npm_cmd_shim(found, *text) : std::nullopt) {
      std::optional<std::string> node;
      const auto slash = found.find_last_of("/\\");
      if (slash != std::string::npos) {
        const std::string beside = path_join(Platform::Windows, found.substr(0, slash), "node.exe");
        if (fs.is_file(beside)) node = beside;
      }
      if (!node) node = find_exe("node");
      if (!node)
        return err(CodingToolError(Code::program_not_found,
                                   fmt::format("node.exe is required to run {} but was not found on PATH", found)));
      return ResolvedProgram{found, *node, {support::lossy_utf8(*script)}, ProgramKind::NodeScript};
    }
    // Otherwise a PowerShell script with the same stem is used: C:\npm\tool.CMD gives
    // C:\npm\tool.ps1.
    const std::string ps1 = found.substr(0, found.size() - ext.size()) + "ps1";
    if (fs.is_file(ps1)) return powershell_script(found, ps1);
    return err(CodingToolError(
        Code::unsupported_program,
        fmt::format("{} is a batch file, not an npm shim; batch launchers are not supported", found)));
  }
  // Any other extension, or none, is refused on Windows.
  return err(CodingToolError(Code::unsupported_program, fmt::format("{} has an unsupported extension", found)));
}

}  // namespace quibel::coding_tools
