// Round trip through the shell's command bridge: host::run with a page on the app scheme invoking a
// command that its handler answers at once. Usage: bridge_roundtrip [CALLS]
#include "host/gtk/run.hpp"
#include "roundtrip_page.hpp"
#include "run_page.hpp"

int main(int argc, char** argv) {
  int calls = bench::calls_from_args(argc, argv);
  std::string page = bench::roundtrip_page("function () { return window.__QUIBEL_IPC__.invoke(\"ping\"); }",
                                           "function (r) { window.__QUIBEL_IPC__.invoke(\"report\", r); }", calls);
  host::AppDefinition definition;
  definition.identifier = "ai.quibel.desktop.bench";
  definition.schemes["app"] = [page](host::App&, const host::SchemeRequest&) {
    host::SchemeResponse r;
    r.content_type = "text/html";
    r.body = page;
    return r;
  };
  definition.commands = [calls](host::App& app, host::Call& call) {
    if (call.command == "report") {
      bench::print_roundtrip(call.args, calls);
      app.exit(0);
    } else if (call.command != "ping") {
      return false;
    }
    call.responder->resolve(nullptr);
    return true;
  };
  return bench::run_page(std::move(definition), "bench", "app://localhost/roundtrip.html", argv[0]);
}
