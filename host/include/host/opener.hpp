// Opens a URI in the user's default application for its scheme (the browser for https).
#pragma once

#include <string>

#include "host/window.hpp"

namespace host {

// Thread: any. Starts the handler and returns without waiting for it; fails with the system's text
// when no handler is registered for the scheme or it cannot be started.
VoidResult open_uri(const std::string& uri);

}  // namespace host
