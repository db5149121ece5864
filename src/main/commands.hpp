// The bodies of the shell's commands, given to the dispatcher once at start.
#pragma once

#include "main/dispatcher.hpp"

namespace quibel::shell {

void define_commands(ipc::Dispatcher& dispatcher);

}  // namespace quibel::shell
