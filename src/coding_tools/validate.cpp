/*
 * Checks the inputs of a coding-tool launch before anything runs: the tool id, the argument list,
 * the working folder and the program, and whether that program is allowed for the tool. Each check
 * reports the first rule broken as a CodingToolError whose code names the kind of input.
 * check_path_syntax is shared by validate_cwd and by validate_program for programs given as paths.
 * Windows gets its own rules for drive letters, backslashes, double-slash prefixes and reserved
 * characters.
 */
#include "coding_tools/validate.hpp"

#include "support/text.hpp"

#include <fmt/format.h>

#include <array>

namespace quibel::coding_tools {
namespace {

using Code = CodingToolErrorCode;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Backslash is a separator only on Windows; elsewhere it is an ordinary name character.
bool is_separator(Platform platform, char c) { return c == '/' || (platform == Platform::Windows && c == '\\'); }

// Needs a letter, a colon and a separator, as in "C:\x" or "c:/x". A string shorter than three
// bytes never passes, and the && chain stops before p[1] is read.
bool is_windows_absolute(std::string_view p) {
  const char c = p.size() > 2 ? p[0] : '\0';
  return ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

}  // namespace

// Characters Windows forbids in names. The colon and the separators are handled by the other
// checks.
bool is_windows_reserved(char c) {
  return c == '"' || c == '*' || c == '<' || c == '>' || c == '?' || c == '|';
}

// Example: "my-tool2" passes; "My_Tool" fails on the capital letters and the underscore; an empty
// id or a 65-byte id fails.
Result<void, CodingToolError> validate_tool_id(std::string_view tool_id) {
  bool ok = !tool_id.empty() && tool_id.size() <= 64;
  for (const char c : tool_id) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  if (!ok) return err(CodingToolError(Code::invalid_request, "toolId must match ^[a-z0-9-]{1,64}$"));
  return {};
}

// Arguments are checked in order, and the first failure's message gives that argument's index. The
// total length is checked only after every single argument passes. A NUL byte is refused because a
// C-string argument would end there.
Result<void, CodingToolError> validate_args(const std::vector<std::string>& args) {
  if (args.size() > kMaxArgs)
    return err(CodingToolError(Code::invalid_request, fmt::format("too many arguments (max {})", kMaxArgs)));
  std::size_t total = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].find('\0') != std::string::npos)
      return err(CodingToolError(Code::invalid_request, fmt::format("argument {} contains a NUL byte", i)));
    if (args[i].size() > kMaxArgBytes)
      return err(CodingToolError(Code::invalid_request,
                                 fmt::format("argument {} is longer than {} bytes", i, kMaxArgBytes)));
    total += args[i].size();
  }
  if (total > kMaxArgsTotalBytes)
    return err(CodingToolError(Code::invalid_request,
                               fmt::format("arguments exceed {} bytes in total", kMaxArgsTotalBytes)));
  return {};
}

// Returns the message for the first rule broken, or nullopt when the path passes; label names the
// field in the message.
std::optional<std::string> check_path_syntax(Platform platform, std::string_view path, std::string_view label) {
  if (path.empty()) return fmt::format("{} is empty", label);
  if (path.size() > kMaxPathBytes) return fmt::format("{} is longer than {} bytes", label, kMaxPathBytes);
  if (support::has_control_chars(path)) return fmt::format("{} contains control characters", label);
  if (platform == Platform::Windows) {
    if (path.size() > 1 && ((path[0] == '\\' && path[1] == '\\') || (path[0] == '/' && path[1] == '/')))
      return fmt::format("{} must not be a UNC or \\\\?\\ path", label);
    for (const char c : path)
      if (is_windows_reserved(c)) return fmt::format("{} contains characters Windows does not allow", label);
    if (!is_windows_absolute(path)) return fmt::format("{} must be an absolute path", label);
  } else if (path[0] != '/') {
    return fmt::format("{} must be an absolute path", label);
  }
  // Splits on separators and refuses any component that is exactly "..". So "/a/../b" fails, while
  // "/a/..b" and "/a/b.." pass; empty components from doubled slashes are ignored.
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(platform, path[i])) {
      if (path.substr(start, i - start) == "..") return fmt::format("{} must not contain '..' components", label);
      start = i + 1;
    }
  }
  return std::nullopt;
}

Result<void, CodingToolError> validate_cwd(Platform platform, std::string_view cwd) {
  if (auto message = check_path_syntax(platform, cwd, "cwd")) return err(CodingToolError(Code::invalid_cwd, *message));
  return {};
}

// A program with no path character is a bare name: it must start with an ASCII letter or digit and
// then use only letters, digits, +, -, . and _. Anything else must pass check_path_syntax and must
// not end in a separator. Example: "claude" is BareName, "/usr/bin/x" is Path, and "./x" fails as
// not absolute.
Result<ProgramForm, CodingToolError> validate_program(Platform platform, std::string_view program) {
  const auto fail = [](std::string message) { return err(CodingToolError(Code::invalid_program, std::move(message))); };
  if (program.empty()) return fail("program is empty");
  if (program.size() > kMaxProgramBytes) return fail(fmt::format("program is longer than {} bytes", kMaxProgramBytes));
  if (support::has_control_chars(program)) return fail("program contains control characters");
  // Backslash counts as a path character on every platform, so a bare name never contains one. On
  // Windows the colon counts too, which sends "C:x" to the path checks.
  const bool has_path_char = program.find_first_of(platform == Platform::Windows ? "/\\:" : "/\\") != std::string_view::npos;
  if (!has_path_char) {
    bool ok = is_ascii_alnum(program[0]);
    for (const char c : program.substr(1)) ok = ok && (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_');
    if (!ok) return fail("program must be a bare command name or an absolute path");
    return ProgramForm::BareName;
  }
  if (auto message = check_path_syntax(platform, program, "program")) return fail(*message);
  if (program.back() == '/' || program.back() == '\\') return fail("program must name a file, not a folder");
  return ProgramForm::Path;
}

// The custom-script tool accepts only the configured command, compared byte for byte. Every other
// tool id accepts any of the four built-in names, and only as bare names, so a path to one of them
// is refused.
Result<void, CodingToolError> check_program_allowed(std::string_view tool_id, std::string_view program,
                                                    const std::optional<std::string>& custom_command) {
  if (tool_id == kCustomScriptToolId) {
    if (!custom_command)
      return err(CodingToolError(Code::program_not_allowed,
                                 "no custom script is configured in ~/.quibel/coding-tools.json"));
    if (program != *custom_command)
      return err(CodingToolError(Code::program_not_allowed,
                                 "program does not match the custom script command in coding-tools.json"));
    return {};
  }
  static constexpr std::array<std::string_view, 4> kBuiltIn = {"amp", "codex", "claude", "opencode"};
  for (const auto name : kBuiltIn)
    if (program == name) return {};
  return err(CodingToolError(Code::program_not_allowed,
                             fmt::format("program '{}' is not one of the built-in coding tools", program)));
}

}  // namespace quibel::coding_tools
