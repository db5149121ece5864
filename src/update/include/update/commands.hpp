// The page's command of the shell's self-update.
#pragma once

#include "ipc/command.hpp"

namespace quibel::update {

// cmd_install_shell_update.
ipc::Commands commands();

}  // namespace quibel::update
