// Rules a launch request meets before anything is looked up or started. Pure functions.
#pragma once

#include "coding_tools/error.hpp"
#include "coding_tools/platform.hpp"
#include "support/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibel::coding_tools {

enum class ProgramForm { BareName, Path };

inline constexpr std::size_t kMaxArgs = 64;
inline constexpr std::size_t kMaxArgBytes = 32768;
inline constexpr std::size_t kMaxArgsTotalBytes = 65536;
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxProgramBytes = 1024;
inline constexpr std::string_view kCustomScriptToolId = "custom-script";

Result<void, CodingToolError> validate_tool_id(std::string_view tool_id);
Result<void, CodingToolError> validate_cwd(Platform platform, std::string_view cwd);
Result<void, CodingToolError> validate_args(const std::vector<std::string>& args);
Result<ProgramForm, CodingToolError> validate_program(Platform platform, std::string_view program);
// The message of the first rule the path breaks, with the label at its start; none when it passes.
std::optional<std::string> check_path_syntax(Platform platform, std::string_view path, std::string_view label);
Result<void, CodingToolError> check_program_allowed(std::string_view tool_id, std::string_view program,
                                                    const std::optional<std::string>& custom_command);
bool is_windows_reserved(char c);

}  // namespace quibel::coding_tools
