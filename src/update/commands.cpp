/*
 * Registers the page's blocking command that installs the staged shell update: the staged state is
 * claimed while the request is prepared, and the installation itself runs later as blocking work.
 */
#include "update/commands.hpp"

#include "update/shell_update.hpp"

namespace quibel::update {
namespace {

ipc::Prepared install_shell_update(const ipc::Request& q) {
  QTRY(auto state, q.state<StagedUpdateState>("staged"));
  QTRY(auto staged, begin_shell_update_install(*state));
  // On success the responder is kept unanswered, since the application restarts instead of
  // replying.
  return ipc::Work([&app = q.app, state, staged, responder = q.responder](host::Responder& answer) {
    cmd_install_shell_update(
        app, *state, *staged, [&answer](std::string error) { answer.reject(host::Json(error)); },
        [responder] { ipc::keep_unanswered(responder); });
  });
}

}  // namespace

ipc::Commands commands() { return {{"cmd_install_shell_update", ipc::Kind::Blocking, install_shell_update}}; }

}  // namespace quibel::update
