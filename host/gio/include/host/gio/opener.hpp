// Opens a URI in the user's default application for its scheme (the browser for https), and starts
// desktop programs found on the PATH.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/window.hpp"

namespace host {

// Thread: any. Starts the handler and returns without waiting for it; fails with the system's text
// when no handler is registered for the scheme or it cannot be started.
VoidResult open_uri(const std::string& uri);

// Thread: any. The path of the executable `name` in an absolute folder of the PATH, or none: an
// empty or relative entry, which names the working folder or one below it, is never searched.
std::optional<std::string> find_program(const std::string& name);

// Thread: any. Starts `argv[0]` (a path) with `argv`, never through a shell, with the standard
// streams inherited, and returns without waiting for it; the system reaps it. Fails with the
// system's text when it cannot be started.
VoidResult start_program(const std::vector<std::string>& argv);

}  // namespace host
