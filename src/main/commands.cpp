#include "main/commands.hpp"

#include "host/log.hpp"
#include "i18n/commands.hpp"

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

void define_language(ipc::Dispatcher& d) {
  d.define("cmd_ui_text", [](const ipc::Args& args) -> Result<ipc::Work, std::string> {
    auto scope = args.string("scope");
    if (!scope) return err(scope.error());
    return ipc::answer_with([scope = *scope]() -> ipc::Answer { return i18n::cmd_ui_text(scope); });
  });
  d.define("cmd_set_ui_locale", [](const ipc::Args& args) -> Result<ipc::Work, std::string> {
    auto locale = args.string("locale");
    if (!locale) return err(locale.error());
    auto config = args.app().paths().config;
    return ipc::answer_with([config, locale = *locale]() -> ipc::Answer {
      auto r = i18n::cmd_set_ui_locale(config, locale);
      if (!r) return err(nlohmann::json(r.error()));
      return nlohmann::json();
    });
  });
}

}  // namespace

void define_commands(ipc::Dispatcher& dispatcher) {
  define_core(dispatcher);
  define_language(dispatcher);
}

}  // namespace quibel::shell
