// Decides, without touching the system, which files a launch writes and which one command it runs.
#pragma once

#include "coding_tools/error.hpp"
#include "coding_tools/platform.hpp"
#include "coding_tools/resolve.hpp"
#include "coding_tools/terminals.hpp"
#include "support/result.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quibel::coding_tools {

// Holds only references, so every referenced value must outlive the input while planning runs.
struct LaunchPlanInput {
  const DetectedTerminal& terminal;
  const std::string& cwd;
  const ResolvedProgram& resolved;
  const std::vector<std::string>& args;
  const std::string& launcher_dir;
  const std::string& nonce;
  const std::optional<std::string>& login_path;
  const std::optional<std::string>& home;
  const std::optional<std::string>& system_root;
  Platform platform;
};

// A file the plan wants written; the executable and utf8_bom flags both default to off.
struct PlannedFile {
  std::string path;
  std::string contents;
  bool executable = false;
  bool utf8_bom = false;
};

// env pairs are applied on top of the inherited environment. wait chooses between an opener that
// is waited for with piped output and a terminal that is released with null output.
struct PlannedCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;
  bool wait = false;
  int console = 2;  // a Windows console choice; not read elsewhere
};

struct LaunchPlan {
  std::vector<PlannedFile> files;
  PlannedCommand command;
};

Result<LaunchPlan, CodingToolError> plan_launch(const LaunchPlanInput& input);
// The extension parameter is the suffix given to the written launcher's file name.
PlannedFile posix_launcher_file(const LaunchPlanInput& input, std::string_view extension);
std::vector<std::string> leading_then_args(const LaunchPlanInput& input);
PlannedCommand cli_command(std::string program, std::vector<std::string> args,
                           const std::optional<std::string>& login_path);

}  // namespace quibel::coding_tools
