// The dispatcher bodies of the sign-in, session and notification commands.
#pragma once

#include "main/dispatcher.hpp"

namespace quibel::shell {

void define_auth(ipc::Dispatcher& d);
void define_notifications(ipc::Dispatcher& d);

}  // namespace quibel::shell
