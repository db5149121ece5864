// The sign-in and session commands as the page calls them. Every one that reaches the keychain runs
// on the blocking pool.
#pragma once

#include "ipc/command.hpp"

namespace quibel::auth {

ipc::Commands commands();

}  // namespace quibel::auth
