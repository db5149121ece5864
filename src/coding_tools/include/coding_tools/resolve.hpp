// Turns the program of a launch request into the file that will run, searching the login shell's
// PATH, then the process PATH, then well-known install folders.
#pragma once

#include "coding_tools/error.hpp"
#include "coding_tools/platform.hpp"
#include "support/result.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibel::coding_tools {

// Value of an environment variable, none when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_env(std::string_view name);

class Fs {
 public:
  virtual ~Fs() = default;
  virtual bool is_file(const std::string& path) const = 0;
  virtual std::optional<std::string> read_text(const std::string& path) const = 0;
};

// The real file system. A file counts only when it is a regular file (links followed) that this
// process may execute: a dangling link or a stale install must not shadow a working one.
class RealFs final : public Fs {
 public:
  bool is_file(const std::string& path) const override;
  std::optional<std::string> read_text(const std::string& path) const override;
};

enum class ProgramKind { Direct, NodeScript, PowerShellScript };

struct ResolvedProgram {
  std::string path;
  std::string program;
  std::vector<std::string> leading_args;
  ProgramKind kind = ProgramKind::Direct;
};

struct Resolver {
  std::vector<std::string> dirs;
  const Fs& fs;
  EnvLookup env;
  Platform platform;

  Result<ResolvedProgram, CodingToolError> resolve(std::string_view program) const;
  std::optional<std::string> find_exe(std::string_view name) const;
  ResolvedProgram powershell_script(const std::string& found, const std::string& script) const;
  std::string windows_powershell_host() const;
};

std::vector<std::string> split_path_list(Platform platform, std::string_view path_text);
std::vector<std::string> search_dirs(Platform platform, std::string_view path_text, const EnvLookup& env);
std::vector<std::string> well_known_dirs(Platform platform, const EnvLookup& env);
void push_home_dirs(std::vector<std::string>& dirs, std::string_view home);
std::optional<std::string> find_program(Platform platform, std::string_view name,
                                        const std::vector<std::string>& dirs, const Fs& fs);
std::vector<std::string> windows_candidates(std::string_view dir, std::string_view name);
std::optional<std::string> extension_lower(std::string_view path);
bool same_dir(Platform platform, std::string_view a, std::string_view b);
std::string join_path_list(Platform platform, const std::vector<std::string>& dirs);
std::string windows_join(std::string_view base, const std::vector<std::string_view>& components);
std::string effective_path_env(Platform platform, const std::optional<std::string>& login_path,
                               const std::optional<std::string>& process_path, const EnvLookup& env);
std::optional<std::string> unwrap_npm_cmd_shim(std::string_view shim_path, std::string_view text);
std::optional<std::string> parse_env_output_path(std::string_view output);

// The folder joined with a name, with the platform's separator.
std::string path_join(Platform platform, std::string_view dir, std::string_view name);

}  // namespace quibel::coding_tools
