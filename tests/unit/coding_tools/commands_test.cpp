// Commands, state and the login-PATH capture.
#include "coding_tools/commands.hpp"
#include "deadline.hpp"
#include "host/thread_pool.hpp"
#include "support/text.hpp"
#include "unit/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

using namespace quibel::coding_tools;
using namespace std::chrono_literals;
using Code = CodingToolErrorCode;
namespace fs = std::filesystem;

namespace {

// Fixture scripts come from the folder named by QUIBEL_TEST_FIXTURES, or from the working
// directory when that variable is unset. Every shell and capture test below depends on this path.
const fs::path kFixtures = fs::path(std::getenv("QUIBEL_TEST_FIXTURES") ? std::getenv("QUIBEL_TEST_FIXTURES") : ".") / "coding_tools";

// The object form ignores unknown keys such as "x". The positional form is an array in the order
// toolId, program, args, cwd, with an optional fifth value for the terminal.
TEST(LaunchRequest, ObjectAndPositionalForms) {
  auto full = parse_launch_request(nlohmann::json::parse(
      R"({"toolId":"claude","program":"claude","args":["-p"],"cwd":"/r","terminal":"xterm","x":1})"));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->args, (std::vector<std::string>{"-p"}));
  EXPECT_EQ(full->terminal, "xterm");
  // Four positional values leave out the terminal, which then becomes "default".
  auto minimal = parse_launch_request(nlohmann::json::parse(R"(["claude","claude",[],"/r"])"));
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(minimal->terminal, "default");
  // Each bad input is paired with its exact error text. A null args or terminal counts as a wrong
  // type, not as a missing field. Arrays of 3 or 6 values are refused by their length.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"cwd":"/r"})", "missing field `toolId`"},
      {R"({"toolId":"a","cwd":"/r"})", "missing field `program`"},
      {R"({"toolId":"a","program":"p"})", "missing field `cwd`"},
      {R"({"toolId":"a","program":"p","cwd":"/r","args":null})", "invalid type for `args`: expected an array of strings"},
      {R"({"toolId":"a","program":"p","cwd":"/r","terminal":null})", "invalid type for `terminal`: expected a string"},
      {R"({"toolId":"a","program":"p","cwd":"/r","args":[1]})", "invalid type for an element of `args`: expected a string"},
      {R"(["a","p",[]])", "invalid length 3, expected an array of 4 or 5 values"},
      {R"(["a","p",[],"/r","default","x"])", "invalid length 6, expected an array of 4 or 5 values"},
      {R"("x")", "invalid type: expected a launch request object"},
  };
  for (const auto& [text, message] : bad) {
    const auto r = parse_launch_request(nlohmann::ordered_json::parse(text));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), message);
  }
}

// Launch slots must be at least 1.5 s apart. A slot at 10 s is taken, so the next one opens at
// exactly 11.5 s.
TEST(State, RateLimitAndCacheLifetime) {
  CodingToolsState state;
  const Instant t0{};
  ASSERT_TRUE(state.try_acquire_launch_slot(t0 + 10s).ok());
  // 10 s plus 1,499,999,999 ns is one nanosecond before 11.5 s, so this request is refused.
  const auto refused = state.try_acquire_launch_slot(t0 + 10s + 1499999999ns);
  EXPECT_EQ(refused.error().code, Code::rate_limited);
  EXPECT_EQ(refused.error().message, "another coding tool was launched a moment ago; try again in a second");
  EXPECT_TRUE(state.try_acquire_launch_slot(t0 + 11500ms).ok());  // exactly 1.5 s after the accepted one
  // The last accepted slot was at 11.5 s, so a request at 1 s is earlier than it. That negative
  // gap is treated as zero elapsed time, which refuses the request instead of letting it through.
  EXPECT_FALSE(state.try_acquire_launch_slot(t0 + 1s).ok());      // a clock going back counts as zero

  // Nothing is cached before the first store.
  EXPECT_FALSE(state.cached_login_path(t0));
  state.store_login_path("/p", t0);
  // A stored login PATH lives for under 300 s. At 299.999 s it is still returned, and at exactly
  // 300 s it has expired.
  EXPECT_EQ(state.cached_login_path(t0 + 299999ms), "/p");
  EXPECT_FALSE(state.cached_login_path(t0 + 300s));
}

TEST(Helpers, NonceShellAndCapabilities) {
  // The launch files are named by 16 random bytes.
  const auto nonce = quibel::support::random_hex(16);
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->size(), 32u);
  EXPECT_EQ(nonce->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*nonce, *quibel::support::random_hex(16));

  ::setenv("SHELL", "zsh", 1);
  EXPECT_EQ(login_shell(Platform::Linux), "/bin/bash");
  EXPECT_EQ(login_shell(Platform::MacOs), "/bin/zsh");
  ::setenv("SHELL", "/usr/bin/fish", 1);
  EXPECT_EQ(login_shell(Platform::Linux), "/usr/bin/fish");
  EXPECT_EQ(login_shell(Platform::Windows), std::nullopt);
  // In this build the capabilities report protocol version 1, the os as linux, and three features
  // in a fixed order.
  EXPECT_EQ(cmd_coding_tools_capabilities().dump(),
            R"({"protocolVersion":1,"os":"linux","features":["launch","list-terminals","custom-script"]})");
  // ConfigCommands checks that the example file it writes has this same size, 203 bytes.
  EXPECT_EQ(example_config_text().size(), 203u);
}

TEST(Capture, LastPathLineAndTimeLimits) {
  // The fixture shell prints a PATH, and the capture returns it: the fixture's bin folder ahead of
  // /usr/bin:/bin.
  EXPECT_EQ(capture_login_path((kFixtures / "login-shell.sh").string(), quibel::test::deadline(8s)), (kFixtures / "bin").string() + ":/usr/bin:/bin");
  // A shell that cannot be started yields no PATH, not an error.
  EXPECT_EQ(capture_login_path("/nonexistent/shell", quibel::test::deadline(8s)), std::nullopt);

  ::unsetenv("QUIBEL_FAKE_SHELL_MODE");
  auto t0 = std::chrono::steady_clock::now();
  // The 5 s bound shows that the slow shell was stopped at the 300 ms limit rather than waited
  // out.
  EXPECT_EQ(capture_login_path((kFixtures / "slow-shell.sh").string(), 300ms), std::nullopt);  // killed at the limit
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  ::setenv("QUIBEL_FAKE_SHELL_MODE", "daemon", 1);  // exits 1, a grandchild keeps stdout open
  t0 = std::chrono::steady_clock::now();
  // The PATH printed before the nonzero exit is still returned. The call ends without waiting for
  // the grandchild to close stdout.
  EXPECT_EQ(capture_login_path((kFixtures / "slow-shell.sh").string(), quibel::test::deadline(8s)), "/slow");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ::unsetenv("QUIBEL_FAKE_SHELL_MODE");
}

// Each test gets a temporary home and repo folder and a clock read from now_. The folder opener is
// /bin/true, so no real file manager starts.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "repo");
    ctx_.window_label = "main";
    ctx_.home_dir = (root_ / "home").string();
    ctx_.cache_dir = (root_ / "cache").string();
    // The clock reads now_ through this, so a test moves time by changing now_, for example to get
    // past the 1.5 s launch spacing.
    ctx_.now = [this] { return now_; };
    ctx_.folder_opener = "/bin/true";
    ::setenv("SHELL", (kFixtures / "login-shell.sh").c_str(), 1);
    ::setenv("QUIBEL_FAKE_SHELL_COUNT", (root_ / "count").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("QUIBEL_FAKE_SHELL_COUNT"); }
  // The default terminal "no-such" is not a known terminal, so no real terminal window is opened.
  LaunchRequest req(std::string program = "claude", std::string terminal = "no-such") const {
    return LaunchRequest{"claude", std::move(program), {}, (root_ / "repo").string(), std::move(terminal)};
  }
  // The fixture shell gets this file through QUIBEL_FAKE_SHELL_COUNT. Each newline in it is
  // counted as one login-shell run.
  std::size_t shell_runs() const {
    std::ifstream in(root_ / "count");
    return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  }
  quibel::testing::TempDir tmp_;
  const fs::path root_ = tmp_.path();
  CommandContext ctx_;
  CodingToolsState state_;
  // The clock starts at one hour, so the steps of 500 ms, 2 s and 300 s never come near a zero
  // instant.
  Instant now_{std::chrono::hours(1)};
};

TEST_F(Commands, LaunchStepOrderAndSlot) {
  ctx_.window_label = "settings";
  // Only the window labelled "main" may launch. A launch from "settings" is refused as
  // not_allowed.
  EXPECT_EQ(cmd_launch_coding_tool(ctx_, state_, req()).error().code, Code::not_allowed);
  ctx_.window_label = "main";
  LaunchRequest bad = req();
  bad.tool_id = "Bad";
  EXPECT_EQ(cmd_launch_coding_tool(ctx_, state_, bad).error().code, Code::invalid_request);  // not refused: no slot taken before
  // The invalid request took its slot at the same instant, and 500 ms later is still inside the
  // 1.5 s spacing.
  now_ += 500ms;
  EXPECT_EQ(cmd_launch_coding_tool(ctx_, state_, req()).error().code, Code::rate_limited);  // the invalid one took it

  // Each call moves the clock forward by 2 s, more than the 1.5 s spacing, so none of the later
  // requests is refused for rate.
  const auto at = [&](LaunchRequest r) {
    now_ += 2s;
    return cmd_launch_coding_tool(ctx_, state_, r);
  };
  LaunchRequest file_cwd = req();
  std::ofstream(root_ / "file") << "x";
  file_cwd.cwd = (root_ / "file").string();
  // A cwd that names a regular file fails as "not a folder". A cwd that no longer exists gets a
  // message asking the user to choose the folder again.
  EXPECT_EQ(at(file_cwd).error().message, file_cwd.cwd + " is not a folder");
  LaunchRequest gone = req();
  gone.cwd = (root_ / "gone").string();
  EXPECT_EQ(at(gone).error().message, gone.cwd + " no longer exists \u2014 choose the repository folder again");
  // "vim" is not a built-in program for the toolId "claude".
  EXPECT_EQ(at(req("vim")).error().code, Code::program_not_allowed);
  // Terminal names are matched exactly, so "Terminal" with a capital letter is not a terminal.
  EXPECT_EQ(at(req("claude", "Terminal")).error().message, "'Terminal' is not a terminal");

  // A known terminal of another platform gets past the program lookup and fails on the terminal.
  fs::create_symlink(root_ / "repo", root_ / "link");
  // The cwd is a symlink to the repo folder. It is accepted, because this launch gets as far as
  // the terminal check.
  LaunchRequest linked = req("claude", "iterm2");
  linked.cwd = (root_ / "link").string();
  const auto other = at(linked);
  EXPECT_EQ(other.error().message, "'iterm2' is not a terminal on this platform");
  // Getting past the program lookup ran the login shell once. The next launch, 2 s later, reuses
  // the cached PATH. After a further 300 s plus the 2 s step the cache has expired, so the shell
  // runs a second time.
  EXPECT_EQ(shell_runs(), 1u);
  EXPECT_FALSE(at(linked).ok());
  EXPECT_EQ(shell_runs(), 1u);  // cached
  now_ += 300s;
  EXPECT_FALSE(at(linked).ok());
  EXPECT_EQ(shell_runs(), 2u);

  // Without a home folder, the launch fails with terminal_launch_failed and "unknown path". Its
  // JSON has no detail key.
  ctx_.home_dir.reset();
  EXPECT_EQ(to_json(at(req()).error()).dump(), R"({"code":"terminal_launch_failed","message":"unknown path"})");
}

TEST_F(Commands, ProgramNotFoundCarriesSearchedFolders) {
  fs::create_directories(root_ / "home/.quibel");
  // The command's surrounding spaces are trimmed when it is read, so a request whose program is
  // "nosuch-agent" matches it.
  std::ofstream(root_ / "home/.quibel/coding-tools.json") << R"({"customScript": {"command": " nosuch-agent "}})";
  LaunchRequest custom = req("nosuch-agent", "default");
  custom.tool_id = "custom-script";
  const auto e = cmd_launch_coding_tool(ctx_, state_, custom);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().code, Code::program_not_found);
  EXPECT_EQ(e.error().message, "nosuch-agent was not found on PATH");
  // The detail of a program_not_found error names the program and lists the folders that were
  // searched.
  ASSERT_TRUE(e.error().detail);
  EXPECT_EQ((*e.error().detail)["program"], "nosuch-agent");
  // The captured login PATH begins with the fixture's bin folder, so that folder is searched
  // first.
  EXPECT_EQ((*e.error().detail)["searched"][0], (kFixtures / "bin").string());  // the login PATH first
}

TEST_F(Commands, ConfigCommands) {
  // When coding-tools.json does not exist, reading it gives JSON null rather than an error.
  EXPECT_EQ(cmd_read_coding_tools_config(ctx_)->dump(), "null");
  // Opening creates home/.quibel with owner-only permissions and writes a 203-byte example file.
  // It returns the folder's path.
  const auto opened = cmd_open_coding_tools_config_folder(ctx_);
  ASSERT_TRUE(opened.ok());
  const fs::path dir = root_ / "home/.quibel";
  EXPECT_EQ(opened->get<std::string>(), dir.string());
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::file_size(dir / "coding-tools.example.json"), 203u);
  // An example file that already exists is kept: after "mine" is written, the next open leaves it
  // at 4 bytes.
  std::ofstream(dir / "coding-tools.example.json") << "mine";
  ASSERT_TRUE(cmd_open_coding_tools_config_folder(ctx_).ok());
  EXPECT_EQ(fs::file_size(dir / "coding-tools.example.json"), 4u);  // never overwritten

  std::ofstream(dir / "coding-tools.json") << R"({"customScript": {"command": "my-agent", "args": ["a"]}})";
  // A missing label becomes "Custom script" and a missing cwd becomes null. The version is 1, and
  // the path is the file's real location.
  EXPECT_EQ(cmd_read_coding_tools_config(ctx_)->dump(),
            R"({"version":1,"customScript":{"label":"Custom script","command":"my-agent","args":["a"],"cwd":null},"path":")" +
                (dir / "coding-tools.json").string() + "\"}");
  ctx_.home_dir.reset();
  // Without a home folder, reading fails with "unknown path".
  EXPECT_EQ(cmd_read_coding_tools_config(ctx_).error().message, "unknown path");
}

// Without a desktop, xdg-open runs the file manager in the foreground, for as long as it is open. The
// command answers once its opener has started, holds no worker of the runtime while the opener
// runs, and the opener is still reaped when it ends.
TEST_F(Commands, ConfigFolderOpenerIsNotWaitedFor) {
  // A fake xdg-open placed first on PATH appends its pid to the started file and loops until the
  // release file exists.
  const fs::path bin = root_ / "bin", started = root_ / "started", release = root_ / "release";
  fs::create_directories(bin);
  // Runs until the test lets it go, and ends by itself past the suite's deadline if it never does.
  const auto rounds = 2 * quibel::test::deadline().count() / 100;
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho $$ >> " << started.string() << "\nn=0\nwhile [ ! -e "
                                  << release.string() << " ] && [ $n -lt " << rounds
                                  << " ]; do /bin/sleep 0.1; n=$((n+1)); done\n";
  ::chmod((bin / "xdg-open").c_str(), 0700);
  // PATH is saved and restored once the runtime block ends, so only the openers started inside it
  // see the fake bin folder.
  const std::string saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  ctx_.folder_opener = "xdg-open";
  ctx_.opener_limit = 2 * quibel::test::deadline();  // the launch's limit for its openers; this one waits for none

  // There are eight opens on two workers. If an open held its worker until its opener ended, the
  // config read queued after them could not run before release. Release only happens when the
  // block ends, after that read is awaited.
  constexpr int kOpens = 8;
  std::atomic<int> answered{0}, opened{0};
  std::promise<bool> other;
  {
    host::Runtime runtime(2);
    // Lets the openers go before the runtime waits for its tasks, whatever the test found.
    struct Release {
      fs::path path;
      ~Release() { std::ofstream{path}; }
    } const let_go{release};
    for (int i = 0; i < kOpens; ++i)
      runtime.spawn([&] {
        if (cmd_open_coding_tools_config_folder(ctx_).ok()) ++opened;
        ++answered;
      });
    runtime.spawn([&] { other.set_value(cmd_read_coding_tools_config(ctx_).ok()); });
    auto other_done = other.get_future();
    // This read was spawned behind eight opens whose openers are still running. It can only finish
    // within the deadline if every open has given back its worker.
    ASSERT_EQ(other_done.wait_for(quibel::test::deadline()), std::future_status::ready);
    EXPECT_TRUE(other_done.get());
    EXPECT_TRUE(quibel::test::eventually([&] { return answered == kOpens; }));
    // Each open reported success while its opener was still running.
    EXPECT_EQ(opened, kOpens);
  }
  ::setenv("PATH", saved_path.c_str(), 1);

  std::vector<pid_t> pids;
  // Openers may record their pids after their command has answered, so the test polls until all
  // eight are in the file.
  ASSERT_TRUE(quibel::test::eventually([&] {
    std::ifstream in(started);
    pids.clear();
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids.size() == kOpens;
  }));
  // A zombie still answers a signal of 0; a reaped child is gone.
  for (const pid_t pid : pids)
    EXPECT_TRUE(quibel::test::eventually([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; })) << pid;
}

}  // namespace
