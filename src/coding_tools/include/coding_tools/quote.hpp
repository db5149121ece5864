// Quoting for the languages the launcher files are written in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quibel::coding_tools {

std::string sh_single_quote(std::string_view text);
std::string yaml_double_quote(std::string_view text);
std::string windows_argv_quote(std::string_view text);
std::string windows_crt_command_line(const std::vector<std::string>& args);

}  // namespace quibel::coding_tools
