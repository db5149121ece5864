/*
 * Lists the terminals known on each platform, probes which are installed, and picks one to launch.
 * terminal_catalogue holds one fixed, ordered list per platform. detect_terminals walks that order
 * through a TerminalProbe, records availability and any command-line path, and marks the first
 * available entry as the default. resolve_terminal then returns the first available entry, or the
 * requested one. kWireIds maps each TerminalId to its wire string in both directions, and
 * RealProbe answers the probe from the process environment, a PATH search and the file system.
 */
#include "coding_tools/terminals.hpp"

#include "coding_tools/resolve.hpp"
#include "support/text.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <utility>

namespace quibel::coding_tools {
namespace {

using Code = CodingToolErrorCode;

// wire_id reads position static_cast<size_t>(id) and never checks the pair's first member, so
// entry i must hold the TerminalId whose value is i, and this order has to follow the enum.
constexpr std::array<std::pair<TerminalId, std::string_view>, 18> kWireIds = {{
    {TerminalId::TerminalApp, "terminal-app"},
    {TerminalId::ITerm2, "iterm2"},
    {TerminalId::Warp, "warp"},
    {TerminalId::Ghostty, "ghostty"},
    {TerminalId::Kitty, "kitty"},
    {TerminalId::Alacritty, "alacritty"},
    {TerminalId::WezTerm, "wezterm"},
    {TerminalId::WindowsTerminal, "windows-terminal"},
    {TerminalId::Pwsh, "pwsh"},
    {TerminalId::PowerShell, "powershell"},
    {TerminalId::Cmd, "cmd"},
    {TerminalId::EnvTerminal, "env-terminal"},
    {TerminalId::XTerminalEmulator, "x-terminal-emulator"},
    {TerminalId::GnomeTerminal, "gnome-terminal"},
    {TerminalId::Konsole, "konsole"},
    {TerminalId::Xfce4Terminal, "xfce4-terminal"},
    {TerminalId::Foot, "foot"},
    {TerminalId::Xterm, "xterm"},
}};

// An AppBundle entry is available when any of paths exists; cli is an optional command that is
// searched for only in that case.
TerminalSpec mac_app(TerminalId id, std::optional<std::string_view> cli, std::string_view bundle,
                     std::vector<std::string_view> paths, std::string_view label) {
  return {ProbeKind::AppBundle, cli, bundle, std::move(paths), label, id};
}

// An OnPath entry is available only when cli is found on PATH.
TerminalSpec on_path(TerminalId id, std::string_view cli, std::string_view label) {
  return {ProbeKind::OnPath, cli, std::nullopt, {}, label, id};
}

}  // namespace

// at throws std::out_of_range for a value past the 18 entries.
std::string_view wire_id(TerminalId id) { return kWireIds.at(static_cast<std::size_t>(id)).second; }

// The match is exact and case-sensitive; unknown text gives nullopt.
std::optional<TerminalId> from_wire(std::string_view text) {
  for (const auto& [id, wire] : kWireIds)
    if (wire == text) return id;
  return std::nullopt;
}

// The order of each list is the order of preference: the first available entry becomes the default
// and is chosen when nothing is requested. Each list is built once, on the first call, and the
// returned references stay valid.
const std::vector<TerminalSpec>& terminal_catalogue(Platform platform) {
  using T = TerminalId;
  // The built-in macOS terminal is probed as Always, so on macOS an available default always
  // exists.
  static const std::vector<TerminalSpec> mac = {
      {ProbeKind::Always, std::nullopt, "com.apple.Terminal", {}, "Terminal", T::TerminalApp},
      mac_app(T::ITerm2, std::nullopt, "com.googlecode.iterm2", {"/Applications/iTerm.app", "~/Applications/iTerm.app"}, "iTerm2"),
      mac_app(T::Warp, std::nullopt, "dev.warp.Warp-Stable", {"/Applications/Warp.app", "~/Applications/Warp.app"}, "Warp"),
      mac_app(T::Ghostty, "ghostty", "com.mitchellh.ghostty", {"/Applications/Ghostty.app", "~/Applications/Ghostty.app"}, "Ghostty"),
      mac_app(T::Kitty, "kitty", "net.kovidgoyal.kitty", {"/Applications/kitty.app", "~/Applications/kitty.app"}, "kitty"),
      mac_app(T::Alacritty, "alacritty", "org.alacritty", {"/Applications/Alacritty.app", "~/Applications/Alacritty.app"}, "Alacritty"),
      mac_app(T::WezTerm, "wezterm", "com.github.wez.wezterm", {"/Applications/WezTerm.app", "~/Applications/WezTerm.app"}, "WezTerm"),
  };
  // The last two entries are Always, so on Windows an available terminal is always found.
  static const std::vector<TerminalSpec> windows = {
      on_path(T::WindowsTerminal, "wt.exe", "Windows Terminal"),
      on_path(T::Pwsh, "pwsh.exe", "PowerShell 7"),
      {ProbeKind::Always, std::nullopt, std::nullopt, {}, "Windows PowerShell", T::PowerShell},
      {ProbeKind::Always, std::nullopt, std::nullopt, {}, "Command Prompt", T::Cmd},
  };
  // Linux has no Always entry, so detection can find nothing. $TERMINAL comes first, so when it
  // resolves it is preferred over the rest.
  static const std::vector<TerminalSpec> linux_list = {
      {ProbeKind::EnvTerminal, std::nullopt, std::nullopt, {}, "$TERMINAL", T::EnvTerminal},
      on_path(T::XTerminalEmulator, "x-terminal-emulator", "System default"),
      on_path(T::GnomeTerminal, "gnome-terminal", "GNOME Terminal"),
      on_path(T::Konsole, "konsole", "Konsole"),
      on_path(T::Xfce4Terminal, "xfce4-terminal", "Xfce Terminal"),
      on_path(T::Kitty, "kitty", "kitty"),
      on_path(T::Alacritty, "alacritty", "Alacritty"),
      on_path(T::WezTerm, "wezterm", "WezTerm"),
      on_path(T::Foot, "foot", "foot"),
      on_path(T::Xterm, "xterm", "xterm"),
  };
  // Linux also serves as the fallback for any Platform value not listed.
  switch (platform) {
    case Platform::MacOs: return mac;
    case Platform::Windows: return windows;
    case Platform::Linux: break;
  }
  return linux_list;
}

// Builds the search folders from the process PATH (empty when unset) and this probe's env, then
// lets find_program look for name in them.
std::optional<std::string> RealProbe::find_on_path(std::string_view name) const {
  const RealFs fs;
  const std::string path = process_env("PATH").value_or("");
  const EnvLookup lookup = [this](std::string_view n) { return env(n); };
  return find_program(platform_, name, search_dirs(platform_, path, lookup), fs);
}

// Any stat success counts, whether the path is a file or a folder; stat follows links.
bool RealProbe::bundle_exists(const std::string& path) const {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> RealProbe::env(std::string_view name) const { return process_env(name); }

bool RealProbe::is_executable(const std::string& path) const { return RealFs().is_file(path); }

// Returns one entry per catalogue row, in catalogue order, including the unavailable ones.
std::vector<DetectedTerminal> detect_terminals(Platform platform, const TerminalProbe& probe) {
  std::vector<DetectedTerminal> out;
  for (const TerminalSpec& entry : terminal_catalogue(platform)) {
    // Each entry starts unavailable, with no CLI path or bundle id, and not the default.
    DetectedTerminal d{std::string(entry.label), std::nullopt, std::nullopt, false, false, entry.id};
    switch (entry.probe) {
      case ProbeKind::Always:
        d.available = true;
        d.bundle_id = entry.bundle_id;
        break;
      case ProbeKind::AppBundle: {
        d.bundle_id = entry.bundle_id;
        // A path starting with ~/ is joined to HOME, so HOME=/Users/u turns "~/Applications/X.app"
        // into "/Users/u/Applications/X.app". When HOME is unset, the path is tried literally.
        const auto home = probe.env("HOME");
        for (const auto app : entry.app_paths) {
          const std::string path = app.starts_with("~/") && home
                                       ? fmt::format("{}/{}", *home, app.substr(2))
                                       : std::string(app);
          if (probe.bundle_exists(path)) {
            d.available = true;
            break;
          }
        }
        // The CLI is looked up only for an installed bundle, and a missing CLI leaves the bundle
        // available.
        if (d.available && entry.cli_name) d.cli_path = probe.find_on_path(*entry.cli_name);
        break;
      }
      case ProbeKind::OnPath:
        // on_path always sets cli_name, so dereferencing it here holds for OnPath entries built
        // that way.
        d.cli_path = probe.find_on_path(*entry.cli_name);
        d.available = d.cli_path.has_value();
        break;
      case ProbeKind::EnvTerminal: {
        // $TERMINAL is trimmed, and an unset or blank value leaves the entry unavailable. A value
        // containing '/' is taken as a path and must pass is_executable; any other value is
        // searched on PATH, so "  myterm " is looked up as "myterm".
        const auto value = probe.env("TERMINAL");
        const std::string_view trimmed = value ? support::trim_white_space(*value) : std::string_view{};
        if (trimmed.empty()) break;
        if (trimmed.find('/') != std::string_view::npos) {
          if (probe.is_executable(std::string(trimmed))) d.cli_path = std::string(trimmed);
        } else {
          d.cli_path = probe.find_on_path(trimmed);
        }
        d.available = d.cli_path.has_value();
        break;
      }
    }
    out.push_back(std::move(d));
  }
  // Only the first available entry becomes the default; when nothing is available, no entry is
  // marked.
  for (auto& d : out) {
    if (d.available) {
      d.is_default = true;
      break;
    }
  }
  return out;
}

// With no request, returns the first available entry. With a request, the first entry with that id
// decides: available returns it, otherwise "not installed". An id missing from this platform's
// list is unknown_terminal.
Result<DetectedTerminal, CodingToolError> resolve_terminal(std::optional<TerminalId> requested,
                                                           const std::vector<DetectedTerminal>& detected) {
  if (!requested) {
    for (const auto& d : detected)
      if (d.available) return d;
    return err(CodingToolError(Code::terminal_not_available, "no supported terminal was found"));
  }
  for (const auto& d : detected) {
    if (d.id != *requested) continue;
    if (d.available) return d;
    return err(CodingToolError(Code::terminal_not_available, fmt::format("{} is not installed", d.label)));
  }
  return err(CodingToolError(Code::unknown_terminal,
                             fmt::format("'{}' is not a terminal on this platform", wire_id(*requested))));
}

// Emits the wire string as id, not the enum's number, and uses the key isDefault.
Json to_json(const TerminalInfo& info) {
  Json out = Json::object();
  out["id"] = wire_id(info.id);
  out["label"] = info.label;
  out["available"] = info.available;
  out["isDefault"] = info.is_default;
  return out;
}

}  // namespace quibel::coding_tools
