// The terminals a coding tool can be opened in, per platform, and which of them are installed.
#pragma once

#include "coding_tools/error.hpp"
#include "coding_tools/platform.hpp"
#include "support/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibel::coding_tools {

enum class TerminalId {
  TerminalApp, ITerm2, Warp, Ghostty, Kitty, Alacritty, WezTerm,
  WindowsTerminal, Pwsh, PowerShell, Cmd,
  EnvTerminal, XTerminalEmulator, GnomeTerminal, Konsole, Xfce4Terminal, Foot, Xterm,
};

std::string_view wire_id(TerminalId id);
// Exact, case-sensitive match on any platform's wire ids.
std::optional<TerminalId> from_wire(std::string_view text);

enum class ProbeKind { Always, AppBundle, OnPath, EnvTerminal };

struct TerminalSpec {
  ProbeKind probe;
  std::optional<std::string_view> cli_name;
  std::optional<std::string_view> bundle_id;
  std::vector<std::string_view> app_paths;
  std::string_view label;
  TerminalId id;
};

const std::vector<TerminalSpec>& terminal_catalogue(Platform platform);

struct DetectedTerminal {
  std::string label;
  std::optional<std::string> cli_path;
  std::optional<std::string_view> bundle_id;
  bool available = false;
  bool is_default = false;
  TerminalId id;
};

class TerminalProbe {
 public:
  virtual ~TerminalProbe() = default;
  virtual std::optional<std::string> find_on_path(std::string_view name) const = 0;
  virtual bool bundle_exists(const std::string& path) const = 0;
  virtual std::optional<std::string> env(std::string_view name) const = 0;
  // Whether a program path (from $TERMINAL) can be started; a stale value must not become the default.
  virtual bool is_executable(const std::string& path) const = 0;
};

class RealProbe final : public TerminalProbe {
 public:
  explicit RealProbe(Platform platform) : platform_(platform) {}
  std::optional<std::string> find_on_path(std::string_view name) const override;
  bool bundle_exists(const std::string& path) const override;
  std::optional<std::string> env(std::string_view name) const override;
  bool is_executable(const std::string& path) const override;

 private:
  Platform platform_;
};

std::vector<DetectedTerminal> detect_terminals(Platform platform, const TerminalProbe& probe);
// No request means "default": the first available entry.
Result<DetectedTerminal, CodingToolError> resolve_terminal(std::optional<TerminalId> requested,
                                                           const std::vector<DetectedTerminal>& detected);

struct TerminalInfo {
  TerminalId id;
  std::string label;
  bool available;
  bool is_default;
  explicit TerminalInfo(const DetectedTerminal& d)
      : id(d.id), label(d.label), available(d.available), is_default(d.is_default) {}
};

// {id, label, available, isDefault}
Json to_json(const TerminalInfo& info);

}  // namespace quibel::coding_tools
