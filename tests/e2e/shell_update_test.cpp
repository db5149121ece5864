// Self-update end to end. The test copies this program into a folder of its own as
// "quibel-desktop", serves a signed release on a loopback feed (a small program that records that
// it was started) and starts the copy. The copy runs the assembled shell, with the updater pointed at
// that feed and key, and a page on app://localhost that waits for "shell:update-available" and calls
// cmd_install_shell_update through the real bridge. The release must replace the copy and be what
// the restart starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "child_process.hpp"
#include "deadline.hpp"
#include "host/gtk/run.hpp"
#include "main/assembly.hpp"
#include "main/backends.hpp"
#include "main/commands.hpp"
#include "update/shell_update.hpp"
#include "test_page.hpp"
#include "unit/update/release_fixture.hpp"

namespace {

using json = host::Json;
using namespace update_test;

const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async function () {
  var ipc = window.__QUIBEL_IPC__;
  function report(name, value) { return ipc.invoke("e2e_report", { name: name, value: value }); }
  await ipc.listen("shell:update-available", async function (e) {
    await report("event", e.payload);
    try {
      await ipc.invoke("cmd_install_shell_update");
      await report("answered", true);
    } catch (error) {
      await report("rejected", error);
    }
    await ipc.invoke("cmd_quit_app");
  });
  await report("listening", true);
})();
</script></body></html>)HTML";

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The copy: the shell as the executable assembles it, with the test's feed and key.
int run_shell(char* program) {
  auto dispatcher = std::make_shared<quibel::ipc::Dispatcher>();
  quibel::shell::define_commands(*dispatcher);
  host::AppDefinition definition = quibel::shell::make_app_definition(dispatcher, quibel::shell::desktop_backends());
  definition.identifier += ".updatetest" + std::to_string(::getpid());
  for (auto& plugin : definition.plugins) {
    // The test's feed is loopback http, in a release build too.
    if (plugin.name == "updater")
      plugin.settings = {{"endpoints", {env("E2E_FEED")}}, {"pubkey", env("E2E_PUBKEY")}, {"allowLoopbackHttp", true}};
  }
  e2e::serve_test_page(definition, kPage);
  auto commands = definition.commands;
  definition.commands = [commands](host::App& app, host::Call& call) {
    if (call.command != "e2e_report") return commands(app, call);
    const std::string name = call.args.value("name", "");
    std::ofstream(env("E2E_REPORTS"), std::ios::app) << json{{"name", name}, {"value", call.args.value("value", json())}}.dump() << "\n";
    // As the main window's start-up will: the loop starts once a page listens.
    if (name == "listening") quibel::update::spawn_shell_updater_loop(app);
    call.responder->resolve(nullptr);
    return true;
  };
  auto setup = definition.setup;
  definition.setup = [setup](host::App& app) -> quibel::Result<void, std::string> {
    if (auto r = setup(app); !r) return r;
    host::WindowOptions page;
    page.label = "e2e";
    page.url = "app://localhost/e2e.html";
    if (auto w = app.create_window(page); !w) return quibel::err(w.error());
    return {};
  };
  char* only_program[] = {program, nullptr};
  const int code = host::run(std::move(definition), 1, only_program);
  std::cerr << "the shell ended with " << code << " instead of restarting into the release\n";
  return 3;
}

TEST(ShellUpdateEndToEnd, ThePageInstallsASignedReleaseAndTheShellRestartsIntoIt) {
  quibel::testing::TempDir root;
  const fs::path install = root.path() / "install", shell = install / "quibel-desktop";
  fs::create_directories(install);
  fs::copy_file("/proc/self/exe", shell);
  fs::permissions(shell, fs::perms(0755));

  SigningKey key(root.path() / "keys", "release");
  const std::string release = "#!/bin/sh\nprintf '%s\\n' \"$0\" > \"$E2E_MARKER\"\n";
  write_bytes(root.path() / "release", release);
  ReleaseHost host;
  host.put("/bin/quibel-desktop-0.0.22", release);
  host.put("/latest.json", feed("0.0.22", host.url("/bin/quibel-desktop-0.0.22"), release.size(),
                                key.sign(root.path() / "release", "version:0.0.22")));

  const fs::path home = root.path() / "home", marker = root.path() / "started", reports = root.path() / "reports";
  const pid_t pid = e2e::start(shell, {"E2E_UPDATE_ROLE=shell", "E2E_FEED=" + host.url("/latest.json"),
                                  "E2E_PUBKEY=" + key.pubkey(), "E2E_MARKER=" + marker.string(),
                                  "E2E_REPORTS=" + reports.string(), "HOME=" + home.string(),
                                  "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                  "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                  "XDG_CACHE_HOME=" + (home / ".cache").string(),
                                  "XDG_STATE_HOME=" + (home / ".local/state").string()});
  ASSERT_GT(pid, 0);
  // The first check comes 5 s after the loop starts.
  EXPECT_EQ(e2e::wait_for_exit(pid, quibel::test::deadline(std::chrono::seconds(90))), 0);

  const std::string page = read_bytes(reports);
  EXPECT_THAT(page, ::testing::HasSubstr(R"({"name":"event","value":{"current":"0.0.21","next":"0.0.22"}})")) << page;
  EXPECT_THAT(page, ::testing::Not(::testing::HasSubstr("rejected"))) << page;
  EXPECT_EQ(read_bytes(shell), release);
  EXPECT_EQ(fs::status(shell).permissions(), fs::perms(0755));
  EXPECT_EQ(read_bytes(marker), shell.string() + "\n");  // the restart ran the installed file
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(install)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"quibel-desktop"}));
}

}  // namespace

int main(int argc, char** argv) {
  if (std::string(env("E2E_UPDATE_ROLE")) == "shell") return run_shell(argv[0]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
