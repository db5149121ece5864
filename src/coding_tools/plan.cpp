/*
 * Turns a launch request into a LaunchPlan: the files to write and the single command that opens a
 * terminal in the working folder and runs the resolved program there. plan_launch checks that the
 * terminal is available, then picks the platform planner. On macOS and Linux, a POSIX launcher
 * script named from the nonce is listed first, and its path is what the terminal is given to run.
 * The terminal is started through its own program, through /usr/bin/open, or through a Warp launch
 * configuration. On Windows, a PowerShell script and a JSON sidecar built from cwd, program,
 * arguments and kind are listed, and the command starts a host on that script from the launcher
 * folder.
 */
#include "coding_tools/plan.hpp"

#include "coding_tools/launcher.hpp"
#include "support/text.hpp"

#include <fmt/format.h>

namespace quibel::coding_tools {
namespace {

using Code = CodingToolErrorCode;
using T = TerminalId;

// This is the shared stem of every launcher file name, so the files of one launch sit side by
// side; for example, nonce 7f3 gives launch-7f3.sh, launch-7f3.ps1 and launch-7f3.json.
std::string base_name(const LaunchPlanInput& in) { return fmt::format("launch-{}", in.nonce); }

// The arguments a terminal's own program takes to run L in cwd; none for terminals that are not
// started that way on the platform.
std::optional<std::vector<std::string>> terminal_args(Platform platform, TerminalId id, const std::string& cwd,
                                                      const std::string& launcher) {
  // Kitty, Alacritty and WezTerm take the same flags on every platform, so they are settled before
  // the platform split.
  switch (id) {
    case T::Kitty: return std::vector<std::string>{"--single-instance", "--directory", cwd, launcher};
    case T::Alacritty: return std::vector<std::string>{"--working-directory", cwd, "-e", launcher};
    case T::WezTerm: return std::vector<std::string>{"start", "--cwd", cwd, "--", launcher};
    default: break;
  }
  const std::string wd = fmt::format("--working-directory={}", cwd);
  // On macOS, only Ghostty is added to those three; nullopt sends callers another way, and
  // plan_macos dereferences the result only for these four ids.
  if (platform == Platform::MacOs) {
    if (id == T::Ghostty) return std::vector<std::string>{wd, "-e", launcher};
    return std::nullopt;
  }
  switch (id) {
    case T::GnomeTerminal: return std::vector<std::string>{wd, "--", launcher};
    case T::Konsole: return std::vector<std::string>{"--workdir", cwd, "-e", launcher};
    case T::Xfce4Terminal: return std::vector<std::string>{wd, "-x", launcher};
    case T::Foot: return std::vector<std::string>{wd, launcher};
    // Every other Linux terminal gets the -e form, so this switch never yields nullopt; plan_linux
    // relies on that when it dereferences the result.
    default: return std::vector<std::string>{"-e", launcher};
  }
}

PlannedCommand opener(std::vector<std::string> args) {
  return PlannedCommand{"/usr/bin/open", std::move(args), {}, std::nullopt, true, 2};
}

Result<LaunchPlan, CodingToolError> plan_macos(const LaunchPlanInput& in) {
  LaunchPlan plan;
  // The launcher goes in first because the next line reads files.front(). Every macOS branch,
  // including Warp and open -b, hands that path to the terminal.
  plan.files.push_back(posix_launcher_file(in, "command"));
  const std::string launcher = support::lossy_utf8(plan.files.front().path);
  const DetectedTerminal& t = in.terminal;
  if (t.id == T::Warp) {
    if (!in.home) return err(CodingToolError(Code::terminal_launch_failed, "the home directory is unknown"));
    const std::string name = fmt::format("quibel-{}", in.nonce);
    plan.files.push_back(PlannedFile{
        fmt::format("{}/.warp/launch_configurations/{}.yaml", *in.home, name),
        render_warp_launch_config(name, in.cwd, launcher), false, false});
    plan.command = opener({fmt::format("warp://launch/{}", name)});
    return plan;
  }
  // These four have fixed macOS arguments. Without a cli_path they fall back to open -b, like any
  // other terminal.
  const bool direct = t.id == T::Ghostty || t.id == T::Kitty || t.id == T::Alacritty || t.id == T::WezTerm;
  if (direct && t.cli_path) {
    plan.command = cli_command(*t.cli_path, *terminal_args(Platform::MacOs, t.id, in.cwd, launcher), in.login_path);
    return plan;
  }
  if (!t.bundle_id)
    return err(CodingToolError(Code::terminal_launch_failed, fmt::format("{} cannot be opened on this machine", t.label)));
  plan.command = opener({"-b", std::string(*t.bundle_id), launcher});
  return plan;
}

Result<LaunchPlan, CodingToolError> plan_linux(const LaunchPlanInput& in) {
  LaunchPlan plan;
  plan.files.push_back(posix_launcher_file(in, "sh"));
  const std::string launcher = support::lossy_utf8(plan.files.front().path);
  const DetectedTerminal& t = in.terminal;
  // Linux has no bundle fallback: the terminal's own program is the only way to start it.
  if (!t.cli_path) return err(CodingToolError(Code::terminal_launch_failed, fmt::format("{} was not found", t.label)));
  plan.command = cli_command(*t.cli_path, *terminal_args(Platform::Linux, t.id, in.cwd, launcher), in.login_path);
  return plan;
}

Result<LaunchPlan, CodingToolError> plan_windows(const LaunchPlanInput& in) {
  const DetectedTerminal& t = in.terminal;
  // Only these four ids are planned on Windows; any other id is reported as unknown_terminal by
  // its wire id.
  if (t.id != T::WindowsTerminal && t.id != T::Pwsh && t.id != T::PowerShell && t.id != T::Cmd)
    return err(CodingToolError(Code::unknown_terminal, fmt::format("'{}' is not a Windows terminal", wire_id(t.id))));
  const std::string base = base_name(in);
  const std::string script = fmt::format("{}.ps1", base), sidecar = fmt::format("{}.json", base),
                    batch = fmt::format("{}.cmd", base);
  const auto launch = WindowsLaunchSpec::make(in.cwd, support::lossy_utf8(in.resolved.program), leading_then_args(in),
                                            in.resolved.kind);
  auto json = render_windows_launch_json(launch);
  // Rendering the JSON can fail, and then no plan is returned at all.
  if (!json) return err(CodingToolError(Code::terminal_launch_failed, json.error()));
  LaunchPlan plan;
  plan.files.push_back({path_join(Platform::Windows, in.launcher_dir, script),
                        std::string(windows_powershell_launcher()), false, true});
  plan.files.push_back({path_join(Platform::Windows, in.launcher_dir, sidecar), std::move(*json), false, false});
  // -File gets the bare script name, which works because cmd.cwd is set to launcher_dir below.
  // -NoExit keeps the window open after the script ends.
  const std::vector<std::string> ps_args = {"-NoLogo", "-NoProfile", "-ExecutionPolicy", "Bypass",
                                            "-NoExit", "-File", script};
  // Only the PowerShell case uses this fallback; the cmd case uses a bare cmd.exe when system_root
  // is missing.
  const std::string root = in.system_root.value_or("C:\\Windows");
  PlannedCommand& cmd = plan.command;
  cmd.cwd = in.launcher_dir;
  cmd.wait = false;
  cmd.console = 1;
  switch (t.id) {
    case T::WindowsTerminal:
      cmd.program = t.cli_path.value_or("wt.exe");
      // Windows Terminal opens a new tab (nt), and -d . starts that tab in the launcher folder,
      // which is the process's cwd.
      cmd.args = {"-w", "0", "nt", "-d", ".", "powershell.exe"};
      cmd.args.insert(cmd.args.end(), ps_args.begin(), ps_args.end());
      // Windows Terminal reads ';' in its command line as a separator between its own subcommands.
      // Each ';' is therefore escaped as \; so it reaches powershell.exe intact.
      for (auto& a : cmd.args) {
        std::string escaped;
        for (const char c : a) escaped += c == ';' ? std::string("\\;") : std::string(1, c);
        a = std::move(escaped);
      }
      cmd.console = 2;
      break;
    case T::Pwsh:
      cmd.program = t.cli_path.value_or("pwsh.exe");
      cmd.args = ps_args;
      break;
    case T::PowerShell:
      cmd.program = windows_join(root, {"System32", "WindowsPowerShell", "v1.0", "powershell.exe"});
      cmd.args = ps_args;
      break;
    default:
      // Cmd needs a third, batch file rendered from cwd and the script name; /k keeps the console
      // open after it runs.
      plan.files.push_back({path_join(Platform::Windows, in.launcher_dir, batch),
                            render_windows_cmd_launcher(in.cwd, script), false, false});
      cmd.program = in.system_root ? windows_join(*in.system_root, {"System32", "cmd.exe"}) : "cmd.exe";
      cmd.args = {"/k", batch};
      break;
  }
  return plan;
}

}  // namespace

std::vector<std::string> leading_then_args(const LaunchPlanInput& input) {
  // Resolver-supplied leading arguments come first: leading {C:\npm\cli.js} with args {--help}
  // gives {C:\npm\cli.js, --help}.
  std::vector<std::string> out = input.resolved.leading_args;
  out.insert(out.end(), input.args.begin(), input.args.end());
  return out;
}

PlannedFile posix_launcher_file(const LaunchPlanInput& input, std::string_view extension) {
  PosixLauncher launcher{input.cwd, support::lossy_utf8(input.resolved.program), leading_then_args(input), input.login_path,
                         true};
  // The file is <launcher_dir>/launch-<nonce>.<extension>, joined with the input platform's
  // separator.
  return PlannedFile{path_join(input.platform, input.launcher_dir, fmt::format("{}.{}", base_name(input), extension)),
                     render_posix_launcher(launcher), true, false};
}

PlannedCommand cli_command(std::string program, std::vector<std::string> args,
                           const std::optional<std::string>& login_path) {
  PlannedCommand cmd{std::move(program), std::move(args), {}, std::nullopt, false, 2};
  // PATH is set only when a login PATH is known; otherwise env stays empty.
  if (login_path) cmd.env.emplace_back("PATH", *login_path);
  return cmd;
}

Result<LaunchPlan, CodingToolError> plan_launch(const LaunchPlanInput& input) {
  // Availability is checked before any platform work, so a missing terminal gets no plan and no
  // files.
  if (!input.terminal.available)
    return err(CodingToolError(Code::terminal_not_available, fmt::format("{} is not installed", input.terminal.label)));
  switch (input.platform) {
    case Platform::MacOs: return plan_macos(input);
    case Platform::Windows: return plan_windows(input);
    // Linux breaks out of the switch, so plan_linux also handles any platform value not listed.
    case Platform::Linux: break;
  }
  return plan_linux(input);
}

}  // namespace quibel::coding_tools
