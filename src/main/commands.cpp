/*
 * Collects every command the shell answers: three core commands defined here, then each module's
 * list in a fixed order. The combined list is handed to the dispatcher once at start.
 */
#include "main/commands.hpp"

#include "auth/commands.hpp"
#include "coding_tools/commands.hpp"
#include "host/log.hpp"
#include "i18n/commands.hpp"
#include "main/bundle_update.hpp"
#include "notifications/commands.hpp"
#include "saved_files/commands.hpp"
#include "tray/commands.hpp"
#include "update/commands.hpp"
#include "log_target.hpp"

namespace quibel::shell {
namespace {

ipc::Prepared quit_app(const ipc::Request& q) {
  // The null JSON answer is sent after exit(0) has been asked for.
  return ipc::answer_with([&app = q.app]() -> ipc::Answer {
    app.exit(0);
    return host::Json();
  });
}

ipc::Prepared retry_boot(const ipc::Request& q) {
  // No answer: the process starts again and the page with it.
  return ipc::Work([&app = q.app, responder = q.responder](host::Responder&) {
    ipc::keep_unanswered(responder);
    QLOG_INFO(main_log::kTarget, "splash retry: restarting the app to re-run boot");
    app.restart();
  });
}

ipc::Prepared apply_staged_bundle(const ipc::Request& q) {
  // A missing or non-string "version" argument ends here with the argument error text, and no work
  // is prepared.
  QTRY(auto version, q.args.get<std::string>("version"));
  return ipc::answer_with([&app = q.app, version] { return ipc::done(cmd_apply_staged_bundle(app, version)); });
}

ipc::Commands core_commands() {
  return {
      {"cmd_quit_app", ipc::Kind::Sync, quit_app},
      {"cmd_retry_boot", ipc::Kind::Sync, retry_boot},
      {"cmd_apply_staged_bundle", ipc::Kind::Blocking, apply_staged_bundle},
  };
}

}  // namespace

ipc::Commands commands() {
  ipc::Commands all;
  // Each module's list is a copy, so its entries can be moved into `all`; the order of the braces
  // is the order of the result.
  for (ipc::Commands module : {core_commands(), saved_files::commands(), tray::commands(), update::commands(),
                               i18n::commands(), auth::commands(), notifications::commands(), coding_tools::commands()}) {
    for (auto& c : module) all.push_back(std::move(c));
  }
  return all;
}

void define_commands(ipc::Dispatcher& dispatcher) { dispatcher.add(commands()); }

}  // namespace quibel::shell
