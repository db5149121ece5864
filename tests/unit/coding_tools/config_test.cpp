// The configuration file and terminal detection.
#include "coding_tools/config.hpp"
#include "coding_tools/terminals.hpp"
#include "unit/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

using namespace quibel::coding_tools;
using Code = CodingToolErrorCode;
namespace fs = std::filesystem;

namespace {

// Every parse and file test here uses Linux rules, for example the absolute-path check on
// customScript.command.
const Platform P = Platform::Linux;

// Builds the 65-entry args list, one entry over the limit of 64.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Returns "ok" for accepted text and the error message otherwise. It also checks that every
// failure has the code config_invalid.
std::string parse_error(std::string_view text) {
  auto r = parse_coding_tools_config(P, text);
  if (r.ok()) return "ok";
  EXPECT_EQ(r.error().code, Code::config_invalid);
  return r.error().message;
}

TEST(ConfigParse, StrictReadingErrors) {
  // 4294967296 is one past the largest u32. A command of 1025 bytes is too long. In the last args
  // cases a 4097-byte argument with a NUL is reported as too long, so length is checked before the
  // NUL byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "coding-tools.json is not valid JSON (line 1, column 1): "},
      {"{\n  \"version\": 1.0}", "coding-tools.json is not valid JSON (line 2, column 16): invalid type"},
      {"{\"version\": -1}", "coding-tools.json is not valid JSON (line 1, column 14): invalid value"},
      {"{\"version\": 4294967296}", "invalid value: integer `4294967296`, expected u32"},
      {"{\"version\": 1, \"version\": 1}", "duplicate field `version`"},
      {"{\"customScript\": {\"label\": \"x\"}}", "missing field `command`"},
      {"{\"customScript\": {\"command\": 5}}", "invalid type: integer `5`, expected a string"},
      {"{\"customScript\": {\"command\": \"a\", \"args\": [1]}}", "expected a string"},
      {"{} x", "coding-tools.json is not valid JSON (line 1, column 4)"},
      {"[1, null, \"p\", 4]", "invalid length"},
      {"[\"x\"]", "invalid type: string \"x\", expected u32"},
      {"{\"version\": 2}", "unsupported version 2 \u2014 this build understands version 1"},
      {"{\"customScript\": {\"command\": \"   \"}}", "customScript.command is empty"},
      {"{\"customScript\": {\"command\": \"bin/x\"}}", "customScript.command: program must be an absolute path"},
      {"{\"customScript\": {\"command\": \"" + std::string(1025, 'a') + "\"}}", "customScript.command is too long"},
      {"{\"customScript\": {\"command\": \"a\", \"args\": [" + repeat("\"\",", 64) + "\"\"]}}",
       "customScript.args has more than 64 entries"},
      {"{\"customScript\": {\"command\": \"a\", \"args\": [\"\\u0000" + std::string(4096, 'x') + "\"]}}",
       "a customScript argument is too long"},
      {"{\"customScript\": {\"command\": \"a\", \"args\": [\"a\\u0000\"]}}", "a customScript argument contains a NUL byte"},
  };
  // parse_error is called a second time only to show the actual message when the search fails.
  for (const auto& [text, expected] : cases)
    EXPECT_NE(parse_error(text).find(expected), std::string::npos) << text << " -> " << parse_error(text);
}

TEST(ConfigParse, DefaultsTrimmingAndLabelCuts) {
  // Parsing "{}" gives version 1, no custom script and an empty path.
  auto empty = parse_coding_tools_config(P, "{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(to_json(*empty).dump(), R"({"version":1,"customScript":null,"path":""})");

  // The command is trimmed. A label made only of spaces and an ideographic space counts as blank
  // and falls back to "Custom script". Unknown keys are ignored, even an "extra" object that holds
  // its own version 9.
  auto full = parse_coding_tools_config(
      P, "{\"customScript\": {\"cwd\": \"/r\", \"command\": \"  my-agent  \", \"label\": \" \\u3000 \", \"x\": [{}]},"
         " \"path\": \"/elsewhere\", \"extra\": {\"version\": 9}}");
  ASSERT_TRUE(full.ok()) << full.error().message;
  EXPECT_EQ(to_json(*full).dump(),
            R"({"version":1,"customScript":{"label":"Custom script","command":"my-agent","args":[],"cwd":"/r"},"path":"/elsewhere"})");

  // In the positional form the array is [version, [label, command, args]], and the cwd stays
  // unset.
  auto positional = parse_coding_tools_config(P, "[1, [\"L\", \"/opt/a\", [\"-x\"]]]");
  ASSERT_TRUE(positional.ok()) << positional.error().message;
  EXPECT_EQ(positional->custom_script->command, "/opt/a");
  EXPECT_EQ(positional->custom_script->args, (std::vector<std::string>{"-x"}));
  EXPECT_FALSE(positional->custom_script->cwd);

  const auto label_of = [](const std::string& label) {
    return parse_coding_tools_config(P, "{\"customScript\": {\"command\": \"a\", \"label\": \"" + label + "\"}}")
        ->custom_script->label;
  };
  // Labels are cut to 64 bytes, so 70 letters become 64.
  EXPECT_EQ(label_of(std::string(70, 'a')), std::string(64, 'a'));
  // Cutting at 64 bytes would split the character in two, so the whole character is dropped and 63
  // bytes remain.
  EXPECT_EQ(label_of(std::string(63, 'a') + "\xC3\xA9"), std::string(63, 'a'));  // é spans bytes 64 and 65
  // In the JSON the escape is a tab, and tabs are trimmed along with spaces.
  EXPECT_EQ(label_of("  Agent\\t"), "Agent");
}

TEST(ConfigParse, OnlyKnownFieldsAreRefusedAsDuplicates) {
  // Duplicates are refused only for the fields the parser reads: path, customScript, command and
  // cwd. Repeated unknown keys, and repeated keys inside ignored objects, pass. Two nulls for
  // customScript still count as a duplicate.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"x\": 1, \"x\": [2], \"version\": 1}", "ok"},
      {"{\"customScript\": {\"command\": \"a\", \"note\": 1, \"note\": {}}}", "ok"},
      {"{\"extra\": {\"k\": 1, \"k\": 2}}", "ok"},
      {"{\"path\": \"/a\", \"path\": \"/b\"}", "duplicate field `path`"},
      {"{\"customScript\": null, \"customScript\": null}", "duplicate field `customScript`"},
      {"{\"customScript\": {\"command\": \"a\", \"command\": \"b\"}}", "duplicate field `command`"},
      {"{\"customScript\": {\"command\": \"a\", \"cwd\": null, \"cwd\": \"/r\"}}", "duplicate field `cwd`"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_NE(parse_error(text).find(expected), std::string::npos) << text << " -> " << parse_error(text);
}

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(home_ / ".quibel"); }
  fs::path file() const { return home_ / ".quibel" / "coding-tools.json"; }
  void write(const std::string& bytes) const { std::ofstream(file(), std::ios::binary) << bytes; }
  // Reads coding-tools.json from the temporary home with Linux rules.
  auto read() const { return read_coding_tools_config(P, home_.string()); }
  quibel::testing::TempDir tmp_;
  const fs::path home_ = tmp_.path();
};

TEST_F(ConfigFile, MissingFileOrDanglingLinkIsNone) {
  auto none = read();
  ASSERT_TRUE(none.ok());
  // A missing file gives ok with an empty result, and a dangling symlink is treated the same way.
  EXPECT_FALSE(*none);
  fs::create_symlink(home_ / "nowhere", file());
  EXPECT_FALSE(*read());
}

TEST_F(ConfigFile, SizeLimitAndRealPath) {
  std::string body = "{\"path\": \"/fake\"}";
  // A file of exactly kMaxConfigBytes is read, and its "path" value is replaced by the file's real
  // location.
  write(body + std::string(kMaxConfigBytes - body.size(), ' '));
  auto at_limit = read();
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().message;
  EXPECT_EQ((*at_limit)->path, file().string());

  // One byte over the limit is refused, and the message gives the limit of 65536.
  write(body + std::string(kMaxConfigBytes + 1 - body.size(), ' '));
  EXPECT_EQ(read().error().message, "coding-tools.json is larger than 65536 bytes");
}

TEST_F(ConfigFile, InvalidUtf8AndNonRegularFilesDoNotHang) {
  // A 0xFF byte is invalid UTF-8. It is reported as an io error of kind InvalidData, not as
  // config_invalid.
  write("{\"customScript\": {\"command\": \"a\", \"label\": \"\xFF\"}}");
  auto bad = read();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(to_json(bad.error()).dump(),
            R"({"code":"io","message":"read coding-tools.json: stream did not contain valid UTF-8","detail":{"kind":"InvalidData"}})");

  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(read().error().code, Code::io);  // returns at once instead of waiting for a writer
  fs::remove(file());
  // A symlink to /dev/zero fails as an io error instead of being read forever.
  fs::create_symlink("/dev/zero", file());
  EXPECT_EQ(read().error().code, Code::io);
}

// ---- terminals

class FakeProbe final : public TerminalProbe {
 public:
  // find_on_path records every name it is asked for, in order, so a test can check which names
  // were searched on PATH.
  std::map<std::string, std::string> on_path, env_vars;
  std::set<std::string> bundles, executables;
  mutable std::vector<std::string> looked_up;
  std::optional<std::string> find_on_path(std::string_view name) const override {
    looked_up.emplace_back(name);
    auto it = on_path.find(std::string(name));
    return it == on_path.end() ? std::nullopt : std::optional(it->second);
  }
  bool bundle_exists(const std::string& p) const override { return bundles.count(p) > 0; }
  std::optional<std::string> env(std::string_view n) const override {
    auto it = env_vars.find(std::string(n));
    return it == env_vars.end() ? std::nullopt : std::optional(it->second);
  }
  bool is_executable(const std::string& p) const override { return executables.count(p) > 0; }
};

// Lists the wire ids of available terminals in catalogue order, each followed by a space and with
// "*" on the default, for example "env-terminal* xterm ".
std::string defaults(const std::vector<DetectedTerminal>& list) {
  std::string out;
  for (const auto& d : list) {
    if (d.available) out += std::string(wire_id(d.id)) + (d.is_default ? "*" : "") + " ";
  }
  return out;
}

TEST(Terminals, WireIds) {
  EXPECT_EQ(from_wire("cmd"), TerminalId::Cmd);
  EXPECT_EQ(from_wire("xterm"), TerminalId::Xterm);
  // Wire ids must match exactly: a capital letter or a leading space gives no match.
  EXPECT_EQ(from_wire("Xterm"), std::nullopt);
  EXPECT_EQ(from_wire(" xterm"), std::nullopt);
  EXPECT_EQ(terminal_catalogue(Platform::MacOs).size(), 7u);
  EXPECT_EQ(terminal_catalogue(Platform::Windows).size(), 4u);
  EXPECT_EQ(terminal_catalogue(Platform::Linux).size(), 10u);
  // Every catalogue id on every platform converts to its wire id and back to the same id.
  for (const auto p : {Platform::MacOs, Platform::Windows, Platform::Linux})
    for (const auto& entry : terminal_catalogue(p)) EXPECT_EQ(from_wire(wire_id(entry.id)), entry.id);
}

TEST(Terminals, LinuxEnvTerminalVariants) {
  struct EnvCase {
    std::optional<std::string> terminal;
    std::string expected;
  };
  // A trimmed absolute TERMINAL must be executable, and a bare name must be found on PATH. Only
  // then does env-terminal come first and become the default. An unset, blank, stale or unknown
  // value leaves xterm as the default.
  const std::vector<EnvCase> cases = {
      {std::nullopt, "xterm* "},
      {"   ", "xterm* "},
      {"  /opt/term  ", "env-terminal* xterm "},          // trimmed path that can be started
      {"/opt/gone", "xterm* "},                          // a stale path does not take the default
      {"foot", "env-terminal* foot xterm "},             // bare name looked up
      {"nosuch", "xterm* "},
  };
  for (const auto& c : cases) {
    FakeProbe probe;
    probe.on_path = {{"xterm", "/usr/bin/xterm"}, {"foot", "/usr/bin/foot"}};
    probe.executables = {"/opt/term"};
    if (c.terminal) probe.env_vars["TERMINAL"] = *c.terminal;
    // foot is on PATH only in the case that names it, so the other cases show that foot is absent.
    probe.on_path.erase("foot");
    if (c.terminal == "foot") probe.on_path["foot"] = "/usr/bin/foot";
    const auto list = detect_terminals(Platform::Linux, probe);
    EXPECT_EQ(defaults(list), c.expected) << c.terminal.value_or("(unset)");
    if (c.terminal == "  /opt/term  ") {
      // The env-terminal entry comes first, and its cli_path is the trimmed value.
      EXPECT_EQ(list[0].cli_path, "/opt/term");
    }
  }
}

TEST(Terminals, MacBundlesAndResolveErrors) {
  FakeProbe probe;
  probe.env_vars["HOME"] = "/h";
  // iTerm is found under HOME's Applications folder and kitty under /Applications. Terminal is
  // available and is the default without any bundle listed.
  probe.bundles = {"/h/Applications/iTerm.app", "/Applications/kitty.app"};
  const auto mac = detect_terminals(Platform::MacOs, probe);
  EXPECT_EQ(defaults(mac), "terminal-app* iterm2 kitty ");
  // kitty is the fifth catalogue entry. It is available through its bundle, but its command-line
  // program is not on PATH. It was the only name looked up on PATH.
  EXPECT_FALSE(mac[4].cli_path);  // kitty available without its command-line program
  EXPECT_EQ(mac[4].bundle_id, "net.kovidgoyal.kitty");
  EXPECT_EQ(probe.looked_up, (std::vector<std::string>{"kitty"}));

  // A named terminal that is available is returned. No name gives the default. A known terminal
  // that is not installed, or one from another platform, fails with a different message.
  EXPECT_EQ(resolve_terminal(TerminalId::ITerm2, mac)->id, TerminalId::ITerm2);
  EXPECT_EQ(resolve_terminal(std::nullopt, mac)->id, TerminalId::TerminalApp);
  EXPECT_EQ(resolve_terminal(TerminalId::Warp, mac).error().message, "Warp is not installed");
  const auto other = resolve_terminal(TerminalId::WindowsTerminal, mac);
  EXPECT_EQ(other.error().code, Code::unknown_terminal);
  EXPECT_EQ(other.error().message, "'windows-terminal' is not a terminal on this platform");

  // An empty probe on Linux finds nothing, so there is no default and resolving the default fails.
  const auto linux_none = detect_terminals(Platform::Linux, FakeProbe{});
  EXPECT_EQ(defaults(linux_none), "");
  EXPECT_EQ(resolve_terminal(std::nullopt, linux_none).error().message, "no supported terminal was found");
  // The terminal info JSON carries id, label, available and isDefault.
  EXPECT_EQ(to_json(TerminalInfo(mac[0])).dump(),
            R"({"id":"terminal-app","label":"Terminal","available":true,"isDefault":true})");
}

}  // namespace
