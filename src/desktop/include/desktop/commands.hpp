// The desktop's page commands: revealing a saved file, and the unread badge.
#pragma once

#include "ipc/command.hpp"

namespace quibel::desktop {

ipc::Commands commands();

}  // namespace quibel::desktop
