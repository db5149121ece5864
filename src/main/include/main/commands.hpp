// The shell's commands: the shell core's own, and the declarations every module makes beside its
// bodies, collected here once at start.
#pragma once

#include "ipc/command.hpp"
#include "ipc/dispatcher.hpp"

namespace quibel::shell {

// Every command of the shell, module by module.
ipc::Commands commands();
void define_commands(ipc::Dispatcher& dispatcher);

}  // namespace quibel::shell
