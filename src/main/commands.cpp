#include "main/commands.hpp"

#include "host/log.hpp"

namespace quibel::shell {
namespace {

void define_core(ipc::Dispatcher& d) {
  d.define("cmd_quit_app", [](const ipc::Args& args) -> Result<ipc::Work, std::string> {
    host::App& app = args.app();
    return ipc::answer_with([&app]() -> ipc::Answer {
      app.exit(0);
      return nlohmann::json();
    });
  });
  d.define("cmd_retry_boot", [](const ipc::Args& args) -> Result<ipc::Work, std::string> {
    host::App& app = args.app();
    // No answer: the process starts again and the page with it.
    return ipc::Work([&app](host::Responder&) {
      QLOG_INFO("quibel_desktop", "splash retry: restarting the app to re-run boot");
      app.restart();
    });
  });
}

}  // namespace

void define_commands(ipc::Dispatcher& dispatcher) { define_core(dispatcher); }

}  // namespace quibel::shell
