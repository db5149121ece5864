// Round trip through the shell's command bridge and its dispatcher: host::run with a page on the app
// scheme calling one of the shell's own commands, as the shell's pages do. The default,
// cmd_shell_version, answers at once on the main thread; cmd_focus_main_window runs on the async
// runtime (with no main window it only answers). Usage: bridge_roundtrip [CALLS [COMMAND]]
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "main/commands.hpp"
#include "ipc/dispatcher.hpp"
#include "roundtrip_page.hpp"
#include "run_page.hpp"

int main(int argc, char** argv) {
  const int calls = bench::calls_from_args(argc, argv);
  const std::string command = argc > 2 ? argv[2] : "cmd_shell_version";
  auto dispatcher = std::make_shared<quibel::ipc::Dispatcher>();
  quibel::shell::define_commands(*dispatcher);
  // A call the dispatcher refuses ends the page's timing, and its figures print as -1.
  const std::string page = bench::roundtrip_page(
      "function () { return window.__QUIBEL_IPC__.invoke(" + nlohmann::json(command).dump() + "); }",
      "function (r) { window.__QUIBEL_IPC__.invoke(\"report\", r); }", calls);
  host::AppDefinition definition;
  definition.identifier = "ai.quibel.desktop.bench";
  definition.schemes["app"] = [page](host::App&, const host::SchemeRequest&) {
    host::SchemeResponse r;
    r.content_type = "text/html";
    r.body = page;
    return r;
  };
  definition.commands = [calls, dispatcher](host::App& app, host::Call& call) {
    if (call.command != "report") return dispatcher->dispatch(app, call);
    bench::print_roundtrip(call.args, calls);
    app.exit(0);
    call.responder->resolve(nullptr);
    return true;
  };
  return bench::run_page(std::move(definition), "bench", "app://localhost/roundtrip.html", argv[0]);
}
