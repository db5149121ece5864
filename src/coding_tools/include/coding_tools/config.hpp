// The user's own ~/.quibel/coding-tools.json: one optional custom script next to the built-in tools.
// The shell only reads it.
#pragma once

#include "coding_tools/error.hpp"
#include "coding_tools/platform.hpp"
#include "support/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibel::coding_tools {

inline constexpr std::size_t kMaxConfigBytes = 65536;
inline constexpr std::string_view kDefaultLabel = "Custom script";

struct CustomScriptConfig {
  std::string label{kDefaultLabel};
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
};

struct CodingToolsConfig {
  std::uint32_t version = 1;
  std::optional<CustomScriptConfig> custom_script;
  std::string path;
};

std::string config_dir(std::string_view home);
std::string_view default_label();

// None when there is no file (a link to nothing included).
Result<std::optional<CodingToolsConfig>, CodingToolError> read_coding_tools_config(Platform platform,
                                                                                   std::string_view home);
Result<CodingToolsConfig, CodingToolError> parse_coding_tools_config(Platform platform, std::string_view text);

// {version, customScript: null | {label, command, args, cwd}, path}, every key always written.
Json to_json(const CodingToolsConfig& config);

}  // namespace quibel::coding_tools
