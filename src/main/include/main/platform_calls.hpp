// Platform commands from pages ("window.show"): the capability decides, then the platform runs them.
#pragma once

#include "host/app.hpp"
#include "host/bridge.hpp"

namespace quibel::shell {

// Main thread. false (answered as an unknown name) when the capability does not grant the command
// to the calling page or the platform has no such command.
bool platform_call(host::App& app, host::Call& call);

}  // namespace quibel::shell
