// The loops that run for the rest of the process once the main window is open.
#pragma once

#include "host/app.hpp"

namespace quibel::shell {

// Starts the shell's self-update loop, then the bundle refresh loop, on the async runtime; returns
// at once and nothing waits for them.
void start_background_loops(host::App& app);

}  // namespace quibel::shell
