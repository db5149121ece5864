/*
 * Serves the coding-tool commands that the IPC layer dispatches: launching a tool in a terminal,
 * listing terminals, reporting capabilities, and reading or opening the user's coding-tools
 * configuration. Each handler near the end turns an ipc::Request into a CommandContext and defers
 * the matching cmd_ function into a closure run by ipc::answer_with, with a failure answered as
 * the error's JSON record. A launch passes a fixed sequence of gates: main window, rate limit,
 * field validation, the folder on disk, the config's allowed program, the terminal name, program
 * resolution against a PATH that may include the login shell's, and terminal choice.
 * CodingToolsState holds what is kept between calls, the last launch time and a cached login PATH,
 * each under its own mutex.
 */
#include "coding_tools/commands.hpp"

#include "coding_tools/config.hpp"
#include "coding_tools/plan.hpp"
#include "coding_tools/process.hpp"
#include "coding_tools/resolve.hpp"
#include "coding_tools/spawn.hpp"
#include "coding_tools/terminals.hpp"
#include "coding_tools/validate.hpp"
#include "host/log.hpp"
#include "support/path_search.hpp"
#include "support/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace quibel::coding_tools {
namespace {

using Code = CodingToolErrorCode;
// Log targets: login-PATH capture logs under the resolve target, while launches and the folder
// opener log under the commands target.
constexpr std::string_view kResolveTarget = "quibel_desktop_lib::coding_tools::resolve";
constexpr std::string_view kCommandsTarget = "quibel_desktop_lib::coding_tools::commands";

// Stores the string into out and returns no message; on a non-string value out is left untouched
// and the returned message names the key.
template <class J>
std::optional<std::string> read_string(const J& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return fmt::format("invalid type for `{}`: expected a string", key);
  out = v.template get<std::string>();
  return std::nullopt;
}

// Clears out before reading, so a later array replaces an earlier one; an element that is not a
// string stops the read with a message naming the key.
template <class J>
std::optional<std::string> read_strings(const J& v, std::string_view key, std::vector<std::string>& out) {
  if (!v.is_array()) return fmt::format("invalid type for `{}`: expected an array of strings", key);
  out.clear();
  for (const auto& item : v) {
    if (!item.is_string()) return fmt::format("invalid type for an element of `{}`: expected a string", key);
    out.push_back(item.template get<std::string>());
  }
  return std::nullopt;
}

// Routes one value to its field by name; a known name with the wrong type yields the reader's
// message, and any other name is accepted without effect.
template <class J>
std::optional<std::string> read_field(const J& v, std::string_view key, LaunchRequest& r) {
  if (key == "toolId") return read_string(v, key, r.tool_id);
  if (key == "program") return read_string(v, key, r.program);
  if (key == "args") return read_strings(v, key, r.args);
  if (key == "cwd") return read_string(v, key, r.cwd);
  if (key == "terminal") return read_string(v, key, r.terminal);
  return std::nullopt;  // keys not in the record are ignored
}

// Positional form takes 4 or 5 values in kOrder order, so ["t", "p", [], "/repo"] leaves terminal
// at its default and a sixth value fails on length. Object form type-checks every entry first,
// then requires toolId, program and cwd; args and terminal may be left out. A wrong type is
// therefore reported before a missing field.
template <class J>
Result<LaunchRequest, std::string> parse_request(const J& req) {
  static constexpr std::string_view kOrder[] = {"toolId", "program", "args", "cwd", "terminal"};
  LaunchRequest r;
  if (req.is_array()) {
    if (req.size() < 4 || req.size() > 5)
      return err(fmt::format("invalid length {}, expected an array of 4 or 5 values", req.size()));
    // kOrder[i] is in range because the length check above caps the size at 5.
    for (std::size_t i = 0; i < req.size(); ++i)
      if (auto e = read_field(req[i], kOrder[i], r)) return err(std::move(*e));
    return r;
  }
  if (!req.is_object()) return err(std::string("invalid type: expected a launch request object"));
  for (auto it = req.begin(); it != req.end(); ++it)
    if (auto e = read_field(it.value(), it.key(), r)) return err(std::move(*e));
  for (const std::string_view key : {"toolId", "program", "cwd"})
    if (!req.contains(std::string(key))) return err(fmt::format("missing field `{}`", key));
  return r;
}

// Used whenever the context has no home directory, so every command that needs the config folder
// fails with this error.
CodingToolError unknown_home() { return CodingToolError(Code::terminal_launch_failed, "unknown path"); }

Result<std::string, CodingToolError> home_dir(const CommandContext& ctx) {
  if (!ctx.home_dir) return err(unknown_home());
  return *ctx.home_dir;
}

// Linux falls through to the final return.
std::string_view os_name(Platform platform) {
  switch (platform) {
    case Platform::MacOs: return "macos";
    case Platform::Windows: return "windows";
    case Platform::Linux: break;
  }
  return "linux";
}

}  // namespace

// Two overloads let callers holding either nlohmann flavour share one parser; ordered_json walks
// keys in their written order and json in sorted order, which decides which type error is met
// first.
Result<LaunchRequest, std::string> parse_launch_request(const nlohmann::json& req) { return parse_request(req); }
Result<LaunchRequest, std::string> parse_launch_request(const nlohmann::ordered_json& req) { return parse_request(req); }

// Only an accepted call moves last_launch_, so refused attempts do not push the next allowed time
// further out. A clock reading at or before the previous launch counts as zero elapsed and is
// refused.
Result<void, CodingToolError> CodingToolsState::try_acquire_launch_slot(Instant now) {
  std::lock_guard lock(launch_mutex_);
  if (last_launch_) {
    const auto elapsed = now > *last_launch_ ? now - *last_launch_ : Clock::duration::zero();
    if (elapsed < kMinLaunchInterval)
      return err(CodingToolError(Code::rate_limited,
                                 "another coding tool was launched a moment ago; try again in a second"));
  }
  last_launch_ = now;
  return {};
}

std::optional<std::string> CodingToolsState::cached_login_path(Instant now) {
  std::lock_guard lock(cache_mutex_);
  if (!login_path_cache_) return std::nullopt;
  const auto age = now > login_path_cache_->captured_at ? now - login_path_cache_->captured_at : Clock::duration::zero();
  if (std::chrono::duration_cast<std::chrono::seconds>(age) >= kLoginPathLifetime) return std::nullopt;
  return login_path_cache_->path;
}

// Replaces any earlier entry and stamps it with now, restarting its lifetime.
void CodingToolsState::store_login_path(std::string path, Instant now) {
  std::lock_guard lock(cache_mutex_);
  login_path_cache_ = CachedLoginPath{std::move(path), now};
}

// Uses $SHELL only when it is a non-empty absolute path, otherwise the platform's stock shell. It
// never returns none off Windows, which login_path relies on when it dereferences the result.
std::optional<std::string> login_shell(Platform platform) {
  if (platform == Platform::Windows) return std::nullopt;
  if (auto shell = process_env("SHELL"); shell && !shell->empty() && (*shell)[0] == '/') return shell;
  return std::string(platform == Platform::MacOs ? "/bin/zsh" : "/bin/bash");
}

std::string_view default_terminal() { return "default"; }

// Runs the shell as a login, interactive shell so its startup files run, then replaces it with env
// to print the resulting environment on stdout. A failure to start, or not finishing within limit,
// returns none; a non-zero exit only warns, and whatever env printed is still parsed.
std::optional<std::string> capture_login_path(const std::string& shell, std::chrono::milliseconds limit) {
  // Its own session keeps "-i" off any controlling terminal the shell was started from.
  const ProcessCommand command{shell, {"-l", "-i", "-c", "exec /usr/bin/env"}, std::nullopt, {}, Stdio::Pipe,
                               Stdio::Null};
  auto child = start_process(command);
  if (!child) {
    QLOG_WARN(kResolveTarget, "could not run {} to capture the login PATH: {}", shell, os_error_text(child.error()));
    return std::nullopt;
  }
  // Daemons left by startup files would hold the pipe: the shell's group ends with the capture.
  auto done = child->wait_with_output(limit, Child::Group::Kill);
  if (!done) {
    if (done.error().first == Child::WaitFailure::TimedOut)
      QLOG_WARN(kResolveTarget, "timed out capturing the login PATH from {}", shell);
    else
      QLOG_WARN(kResolveTarget, "could not run {} to capture the login PATH: {}", shell,
                os_error_text(done.error().second));
    return std::nullopt;
  }
  if (!exited_successfully(done->status))
    QLOG_WARN(kResolveTarget, "{} exited with {} while capturing PATH", shell, exit_status_text(done->status));
  return parse_env_output_path(support::lossy_utf8(done->out));
}

// Only a successful capture is cached: after a failure every launch runs the shell again, each
// time waiting up to login_path_limit.
std::optional<std::string> login_path(const CommandContext& ctx, CodingToolsState& state) {
  if (ctx.platform == Platform::Windows) return std::nullopt;
  if (auto cached = state.cached_login_path(ctx.now())) return cached;
  const auto shell = login_shell(ctx.platform);
  auto path = capture_login_path(*shell, ctx.login_path_limit);
  if (path) state.store_login_path(*path, ctx.now());
  return path;
}

// The rate-limit slot is taken before any field is validated, so even a request later refused for
// a bad field uses up the interval. No launcher file is written and no terminal started until both
// the program and the terminal have been resolved.
Result<Json, CodingToolError> cmd_launch_coding_tool(const CommandContext& ctx, CodingToolsState& state,
                                                     const LaunchRequest& req) {
  const Platform platform = ctx.platform;
  if (ctx.window_label != "main")
    return err(CodingToolError(Code::not_allowed, "coding tools can only be launched from the main window"));
  if (auto slot = state.try_acquire_launch_slot(ctx.now()); !slot) return err(std::move(slot).error());
  if (auto v = validate_tool_id(req.tool_id); !v) return err(std::move(v).error());
  if (auto v = validate_cwd(platform, req.cwd); !v) return err(std::move(v).error());
  if (auto v = validate_args(req.args); !v) return err(std::move(v).error());

  // stat follows links, so a link to a folder is accepted; any stat failure, not only a missing
  // path, is reported as cwd_not_found.
  struct stat st {};
  if (::stat(req.cwd.c_str(), &st) != 0)
    return err(CodingToolError(Code::cwd_not_found,
                               fmt::format("{} no longer exists \u2014 choose the repository folder again", req.cwd)));
  if (!S_ISDIR(st.st_mode))
    return err(CodingToolError(Code::invalid_cwd, fmt::format("{} is not a folder", req.cwd)));

  auto home = home_dir(ctx);
  if (!home) return err(std::move(home).error());
  auto config = read_coding_tools_config(platform, *home);
  if (!config) return err(std::move(config).error());
  // The custom script's command, when the config has one, is handed to the allow check alongside
  // the requested program.
  std::optional<std::string> custom_command;
  if (*config && (*config)->custom_script) custom_command = (*config)->custom_script->command;
  if (auto allowed = check_program_allowed(req.tool_id, req.program, custom_command); !allowed)
    return err(std::move(allowed).error());

  // "default" leaves preference empty so resolve_terminal chooses among the detected terminals;
  // any other name must map to a known terminal id.
  std::optional<TerminalId> preference;
  if (req.terminal != default_terminal()) {
    preference = from_wire(req.terminal);
    if (!preference)
      return err(CodingToolError(Code::unknown_terminal, fmt::format("'{}' is not a terminal", req.terminal)));
  }

  const std::optional<std::string> login = login_path(ctx, state);

  // effective_path_env receives both the captured login PATH, or none, and this process's own
  // PATH; the resulting string decides the directories searched.
  const EnvLookup env = process_env;
  const std::string effective = effective_path_env(platform, login, process_env("PATH"), env);
  const RealFs fs;
  const Resolver resolver{search_dirs(platform, effective, env), fs, env, platform};
  auto resolved = resolver.resolve(req.program);
  // On failure the error carries the requested program and every directory searched, each turned
  // to text with lossy_utf8, for the caller to show.
  if (!resolved) {
    Json searched = Json::array();
    for (const auto& d : resolver.dirs) searched.push_back(support::lossy_utf8(d));
    Json detail = Json::object();
    detail["program"] = req.program;
    detail["searched"] = std::move(searched);
    return err(with_detail(std::move(resolved).error(), std::move(detail)));
  }

  auto terminal = resolve_terminal(preference, detect_terminals(platform, RealProbe(platform)));
  if (!terminal) return err(std::move(terminal).error());

  auto dir = launcher_dir(ctx.cache_dir);
  if (!dir) return err(std::move(dir).error());
  // Runs on every launch, before this launch's files are written, clearing launcher files older
  // than kLauncherMaxAge.
  sweep_stale(*dir, kLauncherMaxAge);
  const auto nonce = support::random_hex(16);
  // A failing random source stops the launch with an error rather than planning without a nonce.
  if (!nonce) return err(CodingToolError(Code::terminal_launch_failed, "the random source failed"));
  const auto system_root = process_env("SystemRoot");

  // plan_launch takes the home as an optional; here it is always set, because a missing home
  // returned an error above.
  const std::optional<std::string> home_opt = *home;
  auto plan = plan_launch(LaunchPlanInput{*terminal, req.cwd, *resolved, req.args, *dir, *nonce, login, home_opt,
                                          system_root, platform});
  if (!plan) return err(std::move(plan).error());
  if (auto written = write_planned_files(plan->files); !written) return err(std::move(written).error());
  auto pid = run_planned_command(to_std_command(plan->command), plan->command, ctx.opener_limit);
  if (!pid) return err(std::move(pid).error());

  const std::string program = support::lossy_utf8(resolved->path);
  QLOG_INFO(kCommandsTarget, "coding tool launched tool={} terminal={} program={} cwd={}", req.tool_id,
            wire_id(terminal->id), program, req.cwd);
  Json out = Json::object();
  out["terminal"] = wire_id(terminal->id);
  out["program"] = program;
  // The command may run without yielding a process id; pid is then sent as JSON null.
  out["pid"] = *pid ? Json(static_cast<std::int64_t>(**pid)) : Json(nullptr);
  return out;
}

Json cmd_list_terminals(const CommandContext& ctx) {
  Json out = Json::array();
  for (const auto& d : detect_terminals(ctx.platform, RealProbe(ctx.platform))) out.push_back(to_json(TerminalInfo(d)));
  return out;
}

// Reports the platform this build was made for, not ctx.platform, together with a fixed protocol
// version and feature list.
Json cmd_coding_tools_capabilities() {
  Json out = Json::object();
  out["protocolVersion"] = std::uint32_t{1};
  out["os"] = os_name(kBuildPlatform);
  out["features"] = Json::array({"launch", "list-terminals", "custom-script"});
  return out;
}

// Answers JSON null when there is no config file, the config record when there is one, and an
// error when it exists but cannot be read or breaks the rules.
Result<Json, CodingToolError> cmd_read_coding_tools_config(const CommandContext& ctx) {
  auto home = home_dir(ctx);
  if (!home) return err(std::move(home).error());
  auto config = read_coding_tools_config(ctx.platform, *home);
  if (!config) return err(std::move(config).error());
  if (!*config) return Json(nullptr);
  return to_json(**config);
}

// Its version is 1, the only one parse_coding_tools_config accepts.
std::string_view example_config_text() {
  return "{\n  \"version\": 1,\n  \"customScript\": {\n    \"label\": \"My agent\",\n    \"command\": \"my-agent\",\n"
         "    \"args\": [\"--prompt\", \"{{prompt}}\", \"--cwd\", \"{{cwd}}\", \"--issue={{identifier}}\"],\n"
         "    \"cwd\": \"{{cwd}}\"\n  }\n}\n";
}

// Makes sure the config folder exists, leaves an example next to where coding-tools.json goes, and
// asks the folder opener to show the folder. Opening is best effort: the answer is the folder path
// whether or not an opener started.
Result<Json, CodingToolError> cmd_open_coding_tools_config_folder(const CommandContext& ctx) {
  auto home = home_dir(ctx);
  if (!home) return err(std::move(home).error());
  const std::string dir = config_dir(*home);
  if (auto made = create_private_dir(dir); !made) return err(std::move(made).error());
  // Created new and never through a link: whatever already has the name is left untouched.
  const std::string example = dir + "/coding-tools.example.json";
  // Mode 0666 is narrowed by the process umask; the folder itself was made private just before.
  UniqueFd fd(::open(example.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd && errno != EEXIST) return err(CodingToolError::io("write the example config", errno));
  if (fd) {
    std::string_view bytes = example_config_text();
    // write may take fewer bytes than asked, so the loop advances by what was written and retries
    // a call interrupted by a signal.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return err(CodingToolError::io("write the example config", errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Without a desktop the opener runs the file manager in the foreground, for as long as it is open:
  // it is left running and reaped in the background, never waited for here.
  const auto opener = ctx.folder_opener.find('/') != std::string::npos
                          ? std::optional(ctx.folder_opener)
                          : support::find_on_path(ctx.folder_opener, process_env("PATH").value_or(""));
  // An opener that is not found or fails to start is only logged at debug level; the folder path
  // is returned either way.
  if (!opener) {
    QLOG_DEBUG(kCommandsTarget, "could not start {}: it is not on the PATH", ctx.folder_opener);
  } else if (auto child = start_process({*opener, {dir}, std::nullopt, {}, Stdio::Null, Stdio::Null})) {
    child->release();
  } else {
    QLOG_DEBUG(kCommandsTarget, "could not start {}: {}", *opener, os_error_text(child.error()));
  }
  return Json(support::lossy_utf8(dir));
}

namespace {

// Fills only the window label and the cache and home folders from the request; every other field
// keeps CommandContext's defaults.
CommandContext context_of(const ipc::Request& q) {
  CommandContext c;
  c.window_label = q.window_label;
  c.cache_dir = q.app.paths().cache.string();
  c.home_dir = q.app.paths().home.string();
  return c;
}

// A coding-tool answer: the value, or the error record.
ipc::Answer answer(Result<Json, CodingToolError> r) {
  // A failure is answered as the error's JSON record rather than a bare string.
  if (!r) return err(host::Json(to_json(r.error())));
  return std::move(*r);
}

// The request is parsed and the state looked up while preparing, so a malformed req is answered as
// an argument error before any work is queued; the closure holds its own copies of the context and
// the parsed request.
ipc::Prepared launch_coding_tool_command(const ipc::Request& q) {
  QTRY(auto req, q.args.get<host::Json>("req"));
  auto request = parse_launch_request(req);
  if (!request) return err(q.args.error("req", request.error()));
  QTRY(auto state, q.state<CodingToolsState>("state"));
  return ipc::answer_with([context = context_of(q), state, request = *request] {
    return answer(cmd_launch_coding_tool(context, *state, request));
  });
}

ipc::Prepared list_terminals_command(const ipc::Request& q) {
  return ipc::answer_with([context = context_of(q)]() -> ipc::Answer { return cmd_list_terminals(context); });
}

ipc::Prepared coding_tools_capabilities_command(const ipc::Request&) {
  return ipc::answer_with([]() -> ipc::Answer { return cmd_coding_tools_capabilities(); });
}

ipc::Prepared read_coding_tools_config_command(const ipc::Request& q) {
  return ipc::answer_with([context = context_of(q)] { return answer(cmd_read_coding_tools_config(context)); });
}

ipc::Prepared open_coding_tools_config_folder_command(const ipc::Request& q) {
  return ipc::answer_with([context = context_of(q)] { return answer(cmd_open_coding_tools_config_folder(context)); });
}

}  // namespace

// Capabilities are answered as Sync; every other command is registered as Blocking.
ipc::Commands commands() {
  return {
      {"cmd_launch_coding_tool", ipc::Kind::Blocking, launch_coding_tool_command},
      {"cmd_list_terminals", ipc::Kind::Blocking, list_terminals_command},
      {"cmd_coding_tools_capabilities", ipc::Kind::Sync, coding_tools_capabilities_command},
      {"cmd_read_coding_tools_config", ipc::Kind::Blocking, read_coding_tools_config_command},
      {"cmd_open_coding_tools_config_folder", ipc::Kind::Blocking, open_coding_tools_config_folder_command},
  };
}

}  // namespace quibel::coding_tools
