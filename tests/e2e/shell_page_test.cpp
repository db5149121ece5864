// The assembled shell (its dispatcher, schemes, setup and windows, as the executable builds them) with
// one extra page on app://localhost that calls the shell's commands through the real bridge, then
// quits with cmd_quit_app. The process must end with status 0 and the page's reports must hold.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>

#include "host/gtk/run.hpp"
#include "main/assembly.hpp"
#include "main/backends.hpp"
#include "main/commands.hpp"
#include "test_page.hpp"

namespace {

using json = host::Json;

const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async function () {
  var ipc = window.__QUIBEL_IPC__;
  function report(name, value) { return ipc.invoke("e2e_report", { name: name, value: value }); }
  try {
    await report("ui_text", await ipc.invoke("cmd_ui_text", { scope: "splash" }));
  } catch (e) {
    await report("ui_text", { rejected: e });
  }
  if (location.search === "?restart") {
    await report("restarting", true);
    await ipc.invoke("cmd_retry_boot");  // never answers: the process starts again
    return;
  }
  await report("quitting", true);
  await ipc.invoke("cmd_quit_app");
})();
</script></body></html>)HTML";

std::mutex mutex;
std::map<std::string, json> reports;

// With E2E_RESTART set, the page first restarts the shell with cmd_retry_boot; the new process (the
// same program, started again in place) sees E2E_RESTARTED and goes on to quit.
bool restart_round() { return std::getenv("E2E_RESTART") != nullptr && std::getenv("E2E_RESTARTED") == nullptr; }

std::filesystem::path private_home() {
  if (const char* home = std::getenv("E2E_RESTARTED")) return home;  // the home of the first round
  char tmpl[] = "/tmp/quibel-page-test.XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  for (auto [var, sub] : {std::pair{"HOME", ""}, {"XDG_CONFIG_HOME", ".config"}, {"XDG_DATA_HOME", ".local/share"},
                          {"XDG_CACHE_HOME", ".cache"}, {"XDG_STATE_HOME", ".local/state"}}) {
    ::setenv(var, (dir / sub).c_str(), 1);
  }
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  const std::filesystem::path home = private_home();
  auto dispatcher = std::make_shared<quibel::ipc::Dispatcher>();
  quibel::shell::define_commands(*dispatcher);
  host::AppDefinition definition = quibel::shell::make_app_definition(dispatcher, quibel::shell::desktop_backends());
  // Never meets a shell, or another run of this test, beside it on the bus.
  definition.identifier += ".pagetest" + std::to_string(::getpid());

  e2e::serve_test_page(definition, kPage);
  auto commands = definition.commands;
  definition.commands = [commands, home](host::App& app, host::Call& call) {
    if (call.command == "cmd_retry_boot") ::setenv("E2E_RESTARTED", home.c_str(), 1);
    if (call.command != "e2e_report") return commands(app, call);
    std::lock_guard lock(mutex);
    reports[call.args.value("name", "")] = call.args.value("value", json());
    call.responder->resolve(nullptr);
    return true;
  };
  auto setup = definition.setup;
  definition.setup = [setup](host::App& app) -> quibel::Result<void, std::string> {
    auto r = setup(app);
    if (!r) return r;
    host::WindowOptions page;
    page.label = "e2e";
    page.url = restart_round() ? "app://localhost/e2e.html?restart" : "app://localhost/e2e.html";
    if (auto w = app.create_window(page); !w) return quibel::err(w.error());
    return {};
  };

  char* only_program[] = {argv[0], nullptr};
  int code = host::run(std::move(definition), 1, only_program);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);

  std::lock_guard lock(mutex);
  int failed = 0;
  auto check = [&failed](bool ok, const std::string& what) {
    std::cout << (ok ? "ok: " : "FAIL: ") << what << "\n";
    failed += ok ? 0 : 1;
  };
  check(code == 0, "cmd_quit_app ended the process with status 0 (got " + std::to_string(code) + ")");
  check(reports.count("quitting") == 1, "the page ran to its quit call");
  if (std::getenv("E2E_RESTART") != nullptr) {
    check(std::getenv("E2E_RESTARTED") != nullptr, "cmd_retry_boot started the shell again, which became the primary");
  }
  const char* expect_locale = std::getenv("E2E_EXPECT_LOCALE");
  if (expect_locale != nullptr) {
    json words = reports["ui_text"].is_object() ? reports["ui_text"] : json::object();
    check(words.value("locale", "") == expect_locale, std::string("cmd_ui_text answered in ") + expect_locale + ": " + words.dump());
    const char* expect_word = std::getenv("E2E_EXPECT_STARTING");
    if (expect_word != nullptr) {
      json text = words.value("text", json::object());
      check(text.is_object() && text.value("splash.status.starting", "") == expect_word, "the splash's starting word");
    }
  }
  std::cout << "shell_page_test: " << (failed == 0 ? 1 : 0) << " passed, " << failed << " failed\n";
  return failed == 0 ? 0 : 1;
}
