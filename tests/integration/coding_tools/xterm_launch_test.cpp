// The whole launch on this machine: a real xterm under the test's X display runs the launcher,
// which starts a fake coding tool found on the fixture login shell's PATH.
#include "coding_tools/commands.hpp"
#include "deadline.hpp"
#include "unit/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace quibel::coding_tools;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(XtermLaunch, RunsFakeToolInRepositoryAndCleansUp) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  const fs::path fixtures = fs::path(std::getenv("QUIBEL_TEST_FIXTURES")) / "coding_tools";
  quibel::testing::TempDir tmp;
  const fs::path home = tmp.path() / "home", cache = tmp.path() / "cache";
  const fs::path repo = tmp.path() / "my repo's \"copy\"";
  fs::create_directories(home);
  fs::create_directories(repo);
  const fs::path marker = tmp.path() / "tool-out";
  ::setenv("SHELL", (fixtures / "login-shell.sh").c_str(), 1);
  ::setenv("QUIBEL_FAKE_TOOL_OUT", marker.c_str(), 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);  // the fake tool is only on the login shell's PATH
  ::unsetenv("TERMINAL");

  CommandContext ctx;
  ctx.window_label = "main";
  ctx.home_dir = home.string();
  ctx.cache_dir = cache.string();

  // xterm is available, and the default unless the Debian alternative (which comes first) exists.
  const Json terminals = cmd_list_terminals(ctx);
  std::string first_available, default_id, xterm;
  for (const auto& t : terminals) {
    if (t["available"] == true && first_available.empty()) first_available = t["id"];
    if (t["isDefault"] == true) default_id = t["id"];
    if (t["id"] == "xterm") xterm = t.dump();
  }
  EXPECT_EQ(xterm, R"({"id":"xterm","label":"xterm","available":true,"isDefault":)" +
                       std::string(first_available == "xterm" ? "true}" : "false}"));
  EXPECT_EQ(default_id, first_available);
  EXPECT_TRUE(first_available == "xterm" || first_available == "x-terminal-emulator") << terminals.dump();

  CodingToolsState state;
  const std::vector<std::string> args = {"it's", "a b", "$HOME", "`id`", "line\nfeed", "", "-x"};
  const LaunchRequest req{"claude", "claude", args, repo.string(), "xterm"};
  const auto launched = cmd_launch_coding_tool(ctx, state, req);
  ASSERT_TRUE(launched.ok()) << to_json(launched.error()).dump();
  EXPECT_EQ((*launched)["terminal"], "xterm");
  EXPECT_EQ((*launched)["program"], (fixtures / "bin/claude").string());
  ASSERT_TRUE((*launched)["pid"].is_number());
  const pid_t pid = (*launched)["pid"].get<pid_t>();

  // Refused at once, before the first has finished.
  const auto again = cmd_launch_coding_tool(ctx, state, req);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, CodingToolErrorCode::rate_limited);

  // xterm stays open on the interactive shell the launcher ends in; its group is ended below.
  struct EndGroup {
    pid_t pid;
    ~EndGroup() { ::kill(-pid, SIGKILL); }
  } end_group{pid};
  ASSERT_TRUE(quibel::test::eventually([&] { return fs::exists(marker); })) << "the fake tool did not run";
  std::string expected = repo.string() + "\n" + (fixtures / "bin").string() + ":/usr/bin:/bin\n";
  for (const auto& a : args) expected += a + std::string(1, '\0');
  EXPECT_EQ(slurp(marker), expected);

  const fs::path dir = cache / "coding-tools";
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_empty(dir)) << "the launcher file was left behind";
}

}  // namespace
