// The exact texts of the files a launch writes: the POSIX launcher, the Warp launch configuration
// and the Windows PowerShell launcher with its JSON sidecar and batch file.
#pragma once

#include "coding_tools/resolve.hpp"
#include "support/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibel::coding_tools {

struct PosixLauncher {
  std::string cwd;
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> path;
  bool keep_shell = true;
};

std::string render_posix_launcher(const PosixLauncher& launcher);
// The "exec:" value is a shell command line, so the launcher path is quoted for the shell too.
std::string render_warp_launch_config(std::string_view name, std::string_view cwd, std::string_view launcher_path);

struct WindowsLaunchSpec {
  std::string cwd;
  std::string kind;
  std::string program;
  std::vector<std::string> args;
  std::string command_line;

  static WindowsLaunchSpec make(std::string cwd, std::string program, std::vector<std::string> args,
                                ProgramKind kind);
};

// The JSON writer's error text when the record cannot be written (text that is not UTF-8).
Result<std::string, std::string> render_windows_launch_json(const WindowsLaunchSpec& launch);
std::string_view windows_powershell_launcher();
std::string render_windows_cmd_launcher(std::string_view cwd, std::string_view script_name);

}  // namespace quibel::coding_tools
