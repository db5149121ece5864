// The page's command of the shell's self-update.
#pragma once

#include "ipc/command.hpp"

namespace quibel::shell {

// cmd_install_shell_update.
ipc::Commands shell_update_commands();

}  // namespace quibel::shell
