// Error records, request validation and program resolution.
#include "coding_tools/error.hpp"
#include "coding_tools/resolve.hpp"
#include "coding_tools/validate.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <set>

using namespace quibel::coding_tools;
using Code = CodingToolErrorCode;

namespace {

// ---- error records

TEST(ErrorRecord, SerializesWithoutDetailKeyAndWithReplacedDetail) {
  // Without a detail, the JSON has only code and message, not a null detail key.
  const CodingToolError plain(Code::rate_limited, "slow down");
  EXPECT_EQ(to_json(plain).dump(), R"({"code":"rate_limited","message":"slow down"})");
  EXPECT_EQ(to_json(CodingToolError(Code::unsupported_platform, "x"))["code"], "unsupported_platform");

  // with_detail replaces the earlier detail instead of merging with it, so the "old" key is gone.
  auto e = with_detail(CodingToolError(Code::program_not_found, "m"), Json{{"old", 1}});
  e = with_detail(std::move(e), Json{{"program", "p"}});
  EXPECT_EQ(to_json(e).dump(), R"({"code":"program_not_found","message":"m","detail":{"program":"p"}})");
}

TEST(ErrorRecord, IoCarriesSystemTextNumberAndKind) {
  // The message is the context, then the system text, then "(os error N)". The detail holds the
  // kind name, and EACCES is 13 here.
  const auto e = CodingToolError::io("read coding-tools.json", EACCES);
  EXPECT_EQ(e.code, Code::io);
  EXPECT_EQ(e.message, "read coding-tools.json: Permission denied (os error 13)");
  EXPECT_EQ(e.detail->dump(), R"({"kind":"PermissionDenied"})");
}

TEST(ErrorRecord, KindsFollowThisSystemsNumbers) {
  // When two names share a number, as EAGAIN and EWOULDBLOCK can, the map keeps one entry, so both
  // pair with the same kind. ENOEXEC has no named kind and falls back to Uncategorized.
  const std::map<int, std::string> table = {
      {ENOENT, "NotFound"},          {EPERM, "PermissionDenied"},   {ENOTEMPTY, "DirectoryNotEmpty"},
      {ELOOP, "FilesystemLoop"},     {EAGAIN, "WouldBlock"},        {EWOULDBLOCK, "WouldBlock"},
      {EDEADLK, "Deadlock"},         {ENAMETOOLONG, "InvalidFilename"}, {ENOSYS, "Unsupported"},
      {ENOTSUP, "Unsupported"},      {ETIMEDOUT, "TimedOut"},       {ESTALE, "StaleNetworkFileHandle"},
      {EDQUOT, "QuotaExceeded"},     {EMFILE, "TooManyOpenFiles"},  {ECONNRESET, "ConnectionReset"},
      {ENETDOWN, "NetworkDown"},     {EXDEV, "CrossesDevices"},     {ENOEXEC, "Uncategorized"},
  };
  for (const auto& [number, kind] : table) EXPECT_EQ(io_kind_name(number), kind) << number;
}

// ---- validation

struct Case {
  std::string input;
  std::optional<std::string> message;  // none: passes
};

TEST(Validate, ToolId) {
  // toolId takes 1 to 64 lowercase letters, digits or hyphens. 64 letters pass and 65 fail.
  const std::vector<Case> cases = {
      {"a", {}}, {std::string(64, 'a'), {}}, {"claude-code-2", {}},
      {"", "toolId must match ^[a-z0-9-]{1,64}$"}, {std::string(65, 'a'), "toolId must match ^[a-z0-9-]{1,64}$"},
      {"Claude", "toolId must match ^[a-z0-9-]{1,64}$"}, {"a_b", "toolId must match ^[a-z0-9-]{1,64}$"},
      {"a b", "toolId must match ^[a-z0-9-]{1,64}$"},
  };
  for (const auto& c : cases) {
    const auto r = validate_tool_id(c.input);
    ASSERT_EQ(r.ok(), !c.message) << c.input;
    if (c.message) {
      EXPECT_EQ(r.error().code, Code::invalid_request);
      EXPECT_EQ(r.error().message, *c.message);
    }
  }
}

TEST(Validate, Args) {
  struct ArgsCase {
    std::vector<std::string> args;
    std::optional<std::string> message;
  };
  const std::string nul("b\0c", 3);
  // There can be at most 64 arguments, each up to 32768 bytes, and 65536 bytes in total. Two
  // arguments of 32768 bytes reach exactly 65536 and pass, while three of 30000 bytes make 90000
  // and fail. Arguments are checked in index order, and within one argument the NUL check comes
  // before the length check.
  const std::vector<ArgsCase> cases = {
      {{}, {}},
      {std::vector<std::string>(64, ""), {}},
      {std::vector<std::string>(65, ""), "too many arguments (max 64)"},
      {{"a", nul}, "argument 1 contains a NUL byte"},
      {{nul + std::string(32769, 'x')}, "argument 0 contains a NUL byte"},
      {{std::string(32769, 'x'), nul}, "argument 0 is longer than 32768 bytes"},
      {{std::string(32768, 'x'), std::string(32768, 'y')}, {}},
      {{std::string(30000, 'x'), std::string(30000, 'y'), std::string(30000, 'z')},
       "arguments exceed 65536 bytes in total"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto r = validate_args(cases[i].args);
    // The index is printed instead of the input, because the inputs are too long to print.
    ASSERT_EQ(r.ok(), !cases[i].message) << i;
    if (cases[i].message) {
      EXPECT_EQ(r.error().message, *cases[i].message) << i;
    }
  }
}

TEST(Validate, PathSyntax) {
  struct PathCase {
    Platform platform;
    std::string path;
    std::optional<std::string> message;
  };
  const auto P = Platform::Linux, W = Platform::Windows;
  // Only an exact ".." component is refused, so "..x", "x.." and "." pass. C2 85 is a C1 control
  // character and is refused, while é passes. At most 4096 bytes: a slash plus 4095 letters
  // passes. On Windows, a drive-relative path such as "C:repo" is not absolute.
  const std::vector<PathCase> cases = {
      {P, "/home/u/repo", {}},
      {P, "/a/./b/..x/x..", {}},
      {P, "", "cwd is empty"},
      {P, "repo", "cwd must be an absolute path"},
      {P, "/a/../b", "cwd must not contain '..' components"},
      {P, "/a/..", "cwd must not contain '..' components"},
      {P, "/a\tb", "cwd contains control characters"},
      {P, "/a\xC2\x85", "cwd contains control characters"},
      {P, "/caf\xC3\xA9", {}},
      {P, "/" + std::string(4096, 'a'), "cwd is longer than 4096 bytes"},
      {P, "/" + std::string(4095, 'a'), {}},
      {P, std::string("/a\0b", 4), "cwd contains control characters"},
      {W, "C:\\repo", {}},
      {W, "c:/repo", {}},
      {W, "\\\\server\\share", "cwd must not be a UNC or \\\\?\\ path"},
      {W, "C:\\a|b", "cwd contains characters Windows does not allow"},
      {W, "C:repo", "cwd must be an absolute path"},
      {W, "C:\\a\\..\\b", "cwd must not contain '..' components"},
  };
  for (const auto& c : cases) {
    const auto r = validate_cwd(c.platform, c.path);
    ASSERT_EQ(r.ok(), !c.message) << c.path;
    if (c.message) {
      EXPECT_EQ(r.error().code, Code::invalid_cwd);
      EXPECT_EQ(r.error().message, *c.message);
    }
  }
}

TEST(Validate, Program) {
  struct ProgramCase {
    Platform platform;
    std::string program;
    std::optional<ProgramForm> form;
    std::string message;
  };
  const auto P = Platform::Linux, W = Platform::Windows;
  // A bare name may hold "+", "_" and ".", but must not start with "-" or ".". Spaces and
  // non-ASCII letters are refused. Any slash makes the program a path, which must be absolute and
  // must not end in a folder.
  const std::vector<ProgramCase> cases = {
      {P, "claude", ProgramForm::BareName, ""},
      {P, "g++", ProgramForm::BareName, ""},
      {P, "my_agent.v2", ProgramForm::BareName, ""},
      {P, "/usr/bin/claude", ProgramForm::Path, ""},
      {P, "", {}, "program is empty"},
      {P, std::string(1025, 'a'), {}, "program is longer than 1024 bytes"},
      {P, "-rf", {}, "program must be a bare command name or an absolute path"},
      {P, ".hidden", {}, "program must be a bare command name or an absolute path"},
      {P, "my agent", {}, "program must be a bare command name or an absolute path"},
      {P, "caf\xC3\xA9", {}, "program must be a bare command name or an absolute path"},
      {P, "a\xC2\x85", {}, "program contains control characters"},
      {P, "/usr/bin/", {}, "program must name a file, not a folder"},
      {P, "bin/claude", {}, "program must be an absolute path"},
      {W, "C:\\tools\\a.exe", ProgramForm::Path, ""},
      {W, "C:a.exe", {}, "program must be an absolute path"},
  };
  for (const auto& c : cases) {
    const auto r = validate_program(c.platform, c.program);
    ASSERT_EQ(r.ok(), c.form.has_value()) << c.program;
    if (c.form) {
      EXPECT_EQ(*r, *c.form);
    } else {
      EXPECT_EQ(r.error().code, Code::invalid_program);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(Validate, AllowList) {
  const std::optional<std::string> none, custom = "my-agent";
  // A built-in toolId accepts only its own exact, bare program names, and "amp" accepts
  // "opencode". A custom script must equal the configured command with no trimming.
  EXPECT_TRUE(check_program_allowed("amp", "opencode", none).ok());
  EXPECT_TRUE(check_program_allowed("custom-script", "my-agent", custom).ok());
  EXPECT_EQ(check_program_allowed("custom-script", " my-agent", custom).error().message,
            "program does not match the custom script command in coding-tools.json");
  EXPECT_EQ(check_program_allowed("custom-script", "amp", custom).error().code, Code::program_not_allowed);
  EXPECT_EQ(check_program_allowed("custom-script", "amp", none).error().message,
            "no custom script is configured in ~/.quibel/coding-tools.json");
  EXPECT_EQ(check_program_allowed("claude", "Claude", none).error().message,
            "program 'Claude' is not one of the built-in coding tools");
  EXPECT_EQ(check_program_allowed("claude", "/usr/bin/claude", none).error().code, Code::program_not_allowed);
}

// ---- resolution

class FakeFs final : public Fs {
 public:
  std::set<std::string> files;
  std::map<std::string, std::string> texts;
  // A path is a file only if it was listed, and text can be read only for paths placed in texts.
  bool is_file(const std::string& p) const override { return files.count(p) > 0; }
  std::optional<std::string> read_text(const std::string& p) const override {
    auto it = texts.find(p);
    return it == texts.end() ? std::nullopt : std::optional(it->second);
  }
};

// Wraps a map as an EnvLookup. Any name not in the map gives nullopt.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view n) -> std::optional<std::string> {
    auto it = vars.find(std::string(n));
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
}

TEST(Resolve, SplitsDeduplicatesAndDropsRelativeEntries) {
  // Empty and relative entries are dropped and entries are trimmed. Entries that are the same
  // after normalizing slashes and "." are dropped, and the first spelling is kept. Windows uses
  // ";" and compares without case, so "C:\\Bin" is kept over "c:\\bin".
  EXPECT_EQ(split_path_list(Platform::MacOs, "::/usr/bin: /opt/x :/usr/bin/:/usr//bin/./:.:node_modules/.bin"),
            (std::vector<std::string>{"/usr/bin", "/opt/x"}));
  EXPECT_EQ(split_path_list(Platform::Windows, "C:\\Bin;c:\\bin;D:\\x;rel"),
            (std::vector<std::string>{"C:\\Bin", "D:\\x"}));
  EXPECT_TRUE(same_dir(Platform::Linux, "/a//b/", "/a/./b"));
  EXPECT_FALSE(same_dir(Platform::Linux, "/A", "/a"));
  EXPECT_TRUE(same_dir(Platform::Windows, "C:\\A", "c:\\a"));
}

TEST(Resolve, WellKnownFoldersAndEffectivePathOrder) {
  const auto env = env_of({{"HOME", "/h"}});
  const std::vector<std::string> linux_dirs = {
      "/h/.local/bin", "/h/.claude/local", "/h/.npm-global/bin", "/h/.bun/bin", "/h/.volta/bin", "/h/.cargo/bin",
      "/h/.opencode/bin", "/usr/local/bin", "/usr/bin", "/bin", "/snap/bin", "/var/lib/flatpak/exports/bin"};
  // On Linux the list has seven folders under HOME, then five system folders. Without HOME only
  // the five system folders remain.
  EXPECT_EQ(well_known_dirs(Platform::Linux, env), linux_dirs);
  EXPECT_EQ(well_known_dirs(Platform::Linux, env_of({})),
            (std::vector<std::string>(linux_dirs.begin() + 7, linux_dirs.end())));
  const auto mac = well_known_dirs(Platform::MacOs, env);
  EXPECT_EQ(mac.front(), "/opt/homebrew/bin");
  EXPECT_EQ(mac[2], "/h/.local/bin");
  EXPECT_EQ(mac.back(), "/bin");
  // The trailing backslash of APPDATA is not doubled when "npm" is appended.
  EXPECT_EQ(well_known_dirs(Platform::Windows, env_of({{"APPDATA", "C:\\U\\AppData\\"}, {"ProgramData", "C:\\PD"}})),
            (std::vector<std::string>{"C:\\U\\AppData\\npm", "C:\\PD\\chocolatey\\bin"}));

  const auto no_home = env_of({});
  // The order is the login PATH, then the process PATH, then the well-known folders, each folder
  // once. /usr/bin appears only once, and /proc keeps its place from the process PATH.
  EXPECT_EQ(effective_path_env(Platform::Linux, "/login:/usr/bin", "/usr/bin:/proc", no_home),
            "/login:/usr/bin:/proc:/usr/local/bin:/bin:/snap/bin:/var/lib/flatpak/exports/bin");
  EXPECT_EQ(effective_path_env(Platform::Linux, std::nullopt, std::nullopt, no_home),
            "/usr/local/bin:/usr/bin:/bin:/snap/bin:/var/lib/flatpak/exports/bin");
}

TEST(Resolve, LooksUpBareNamesAndAbsolutePaths) {
  FakeFs fs;
  fs.files = {"/b/claude", "/c/claude"};
  const Resolver r{{"/a", "/b", "/c"}, fs, env_of({}), Platform::Linux};
  // Folders are searched in order, so /b wins over /c and /a, where nothing is found, is skipped.
  // For a direct hit, path and program are the same.
  auto hit = r.resolve("claude");
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(hit->path, "/b/claude");
  EXPECT_EQ(hit->program, "/b/claude");
  EXPECT_EQ(hit->kind, ProgramKind::Direct);
  EXPECT_EQ(r.resolve("codex").error().message, "codex was not found on PATH");
  EXPECT_EQ(r.resolve("/c/claude")->path, "/c/claude");
  // An absolute path is checked as given. If it is missing, the error is program_not_found. A
  // relative path with a slash is invalid_program.
  EXPECT_EQ(r.resolve("/x/claude").error().message, "/x/claude does not exist");
  EXPECT_EQ(r.resolve("/x/claude").error().code, Code::program_not_found);
  EXPECT_EQ(r.resolve("bin/claude").error().code, Code::invalid_program);
}

TEST(Resolve, WindowsCandidatesShimsAndScripts) {
  // The name is tried as given, then with .exe, .com, .cmd, .bat and .ps1 appended, even when it
  // already has an extension. A name with no extension skips the first try, which leaves 5
  // candidates.
  EXPECT_EQ(windows_candidates("C:\\b", "x.CMD"),
            (std::vector<std::string>{"C:\\b\\x.CMD", "C:\\b\\x.CMD.exe", "C:\\b\\x.CMD.com", "C:\\b\\x.CMD.cmd",
                                      "C:\\b\\x.CMD.bat", "C:\\b\\x.CMD.ps1"}));
  EXPECT_EQ(windows_candidates("C:\\b", "x").size(), 5u);
  EXPECT_EQ(extension_lower("C:\\a\\B.PS1"), "ps1");
  // A file name starting with a dot and having no other dot has no extension.
  EXPECT_EQ(extension_lower("/a/.bashrc"), std::nullopt);
  EXPECT_EQ(extension_lower("/a/b"), std::nullopt);

  const std::string shim =
      "@ECHO off\r\nGOTO start\r\n:start\r\n\"%_prog%\"  \"%dp0%\\node_modules\\pkg\\cli.js\" %*\r\n";
  // The "%dp0%" in the shim is replaced by the shim's own folder. A shim given by a relative path,
  // or a line without "%*", is not unwrapped.
  EXPECT_EQ(unwrap_npm_cmd_shim("C:\\npm\\claude.cmd", shim), "C:\\npm\\node_modules\\pkg\\cli.js");
  EXPECT_EQ(unwrap_npm_cmd_shim("claude.cmd", shim), std::nullopt);
  EXPECT_EQ(unwrap_npm_cmd_shim("C:\\npm\\x.cmd", "\"%dp0%\\a.js\"\r\n"), std::nullopt);  // no %*

  FakeFs fs;
  fs.files = {"C:\\npm\\claude.cmd", "C:\\npm\\claude.ps1", "C:\\npm\\node.exe", "C:\\t\\tool.bat",
              "C:\\t\\run.ps1", "C:\\t\\odd.txt.exe"};
  fs.texts = {{"C:\\npm\\claude.cmd", shim}};
  const Resolver r{{"C:\\npm", "C:\\t"}, fs, env_of({{"SystemRoot", "D:\\Win"}}), Platform::Windows};
  // claude.cmd comes before claude.ps1 among the candidates. Its shim is unwrapped into a node
  // script run by the node.exe found in C:\\npm.
  auto node = r.resolve("claude");
  ASSERT_TRUE(node.ok()) << node.error().message;
  EXPECT_EQ(node->kind, ProgramKind::NodeScript);
  EXPECT_EQ(node->program, "C:\\npm\\node.exe");
  EXPECT_EQ(node->leading_args, (std::vector<std::string>{"C:\\npm\\node_modules\\pkg\\cli.js"}));
  auto ps = r.resolve("run");
  ASSERT_TRUE(ps.ok());
  EXPECT_EQ(ps->kind, ProgramKind::PowerShellScript);
  // PowerShell is taken from SystemRoot, and the script path is the last leading argument.
  EXPECT_EQ(ps->program, "D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(ps->leading_args.back(), "C:\\t\\run.ps1");
  // A .bat file with no readable shim text is refused as unsupported_program.
  EXPECT_EQ(r.resolve("tool").error().message,
            "C:\\t\\tool.bat is a batch file, not an npm shim; batch launchers are not supported");
  EXPECT_EQ(r.resolve("tool").error().code, Code::unsupported_program);
}

TEST(Resolve, EnvOutputPath) {
  struct EnvCase {
    std::string output;
    std::optional<std::string> path;
  };
  // The last PATH= line wins, and its trailing CR is dropped. If that last line is blank, the
  // result is empty even though an earlier line had a value. Keys like XPATH do not count.
  const std::vector<EnvCase> cases = {
      {"HOME=/h\nPATH=/a:/b\n", "/a:/b"},
      {"PATH=/first\nX=1\nPATH=/last\r\n\n", "/last"},
      {"PATH=/early\nPATH=   \n", std::nullopt},
      {"HOME=/h\n", std::nullopt},
      {"", std::nullopt},
      {"XPATH=/no\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_env_output_path(c.output), c.path) << c.output;
}

}  // namespace
