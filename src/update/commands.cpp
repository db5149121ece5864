#include "update/commands.hpp"

#include "update/shell_update.hpp"

namespace quibel::shell {
namespace {

ipc::Prepared install_shell_update(const ipc::Request& q) {
  QTRY(auto staged, q.state<StagedUpdateState>("staged"));
  // The answer comes from the blocking pool, after this work has returned.
  return ipc::Work([&app = q.app, staged, responder = q.responder](host::Responder&) {
    cmd_install_shell_update(
        app, staged, [responder](std::string error) { responder->reject(host::Json(error)); },
        [responder] { ipc::keep_unanswered(responder); });
  });
}

}  // namespace

ipc::Commands shell_update_commands() { return {{"cmd_install_shell_update", ipc::Kind::Async, install_shell_update}}; }

}  // namespace quibel::shell
