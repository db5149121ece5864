// Bringing the main window to the front: show, unminimize and focus, each failure ignored and the
// next still sent. Nothing happens while there is no main window.
#pragma once

#include "host/app.hpp"

namespace quibel::window {

void bring_main_to_front(host::App& app);

}  // namespace quibel::window
