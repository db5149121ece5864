// The five page commands of the coding-tool launcher and their state.
//
// Their bodies take no host types: the declarations (commands()) fill a CommandContext per call.
//   cmd_launch_coding_tool               async (worker thread; may block up to the login-PATH limit
//                                        plus an opener's limit). "req" is read with
//                                        parse_launch_request first: its error text is the argument
//                                        error's detail. The context carries the calling window's
//                                        label, and the one CodingToolsState created in setup is passed.
//   cmd_list_terminals                   async (probes the file system); cannot fail.
//   cmd_coding_tools_capabilities        sync, on the main thread; touches nothing.
//   cmd_read_coding_tools_config         async; answers JSON null when there is no file.
//   cmd_open_coding_tools_config_folder  async; answers once the folder opener has started.
// A CodingToolError goes to the page as to_json(error) (error.hpp). Answers are ordered_json
// because their key order is part of the page contract.
#pragma once

#include "coding_tools/error.hpp"
#include "coding_tools/platform.hpp"
#include "ipc/command.hpp"
#include "support/result.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibel::coding_tools {

inline constexpr std::chrono::nanoseconds kMinLaunchInterval = std::chrono::milliseconds(1500);
inline constexpr std::chrono::seconds kLoginPathLifetime{300};
inline constexpr std::chrono::seconds kLoginPathTimeLimit{8};
inline constexpr std::chrono::seconds kLauncherMaxAge{3600};

struct CommandContext {
  std::string window_label;               // label of the calling window
  std::optional<std::string> cache_dir;   // application cache folder; none when unknown
  std::optional<std::string> home_dir;    // none when unknown
  Platform platform = kBuildPlatform;
  std::function<Instant()> now = [] { return Clock::now(); };
  std::chrono::milliseconds login_path_limit = kLoginPathTimeLimit;
  std::chrono::milliseconds opener_limit = std::chrono::seconds(10);  // of a launch's opener
  // A path, or a bare name looked up in the absolute folders of the shell's PATH.
  std::string folder_opener = "xdg-open";
};

struct LaunchRequest {
  std::string tool_id;
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  std::string terminal = "default";
};

// An object or a positional array of 4 or 5 values; the error names the key at fault.
Result<LaunchRequest, std::string> parse_launch_request(const nlohmann::json& req);
Result<LaunchRequest, std::string> parse_launch_request(const nlohmann::ordered_json& req);

struct CachedLoginPath {
  std::string path;
  Instant captured_at;
};

// Shared by every launch; each field has its own lock, never held together or across a wait.
class CodingToolsState {
 public:
  Result<void, CodingToolError> try_acquire_launch_slot(Instant now);
  std::optional<std::string> cached_login_path(Instant now);
  void store_login_path(std::string path, Instant now);

 private:
  std::mutex launch_mutex_;
  std::optional<Instant> last_launch_;
  std::mutex cache_mutex_;
  std::optional<CachedLoginPath> login_path_cache_;
};

// SHELL when set, valid UTF-8, non-empty and absolute; else the platform's fallback. None on Windows.
std::optional<std::string> login_shell(Platform platform);
std::string_view default_terminal();
// Runs `shell -l -i -c "exec /usr/bin/env"` and picks PATH from its output; warnings are logged.
std::optional<std::string> capture_login_path(const std::string& shell, std::chrono::milliseconds limit);
std::optional<std::string> login_path(const CommandContext& ctx, CodingToolsState& state);

Result<Json, CodingToolError> cmd_launch_coding_tool(const CommandContext& ctx, CodingToolsState& state,
                                                     const LaunchRequest& req);
Json cmd_list_terminals(const CommandContext& ctx);
Json cmd_coding_tools_capabilities();
Result<Json, CodingToolError> cmd_read_coding_tools_config(const CommandContext& ctx);
Result<Json, CodingToolError> cmd_open_coding_tools_config_folder(const CommandContext& ctx);

// The 203-byte example written beside the configuration.
std::string_view example_config_text();

ipc::Commands commands();

}  // namespace quibel::coding_tools
