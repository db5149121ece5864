// The tray's page command: the unread badge.
#pragma once

#include "ipc/command.hpp"

namespace quibel::tray {

// cmd_set_unread_badge.
ipc::Commands commands();

}  // namespace quibel::tray
