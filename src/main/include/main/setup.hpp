// The setup step: runs once on the main thread when the loop is ready, creates the managed state and
// wires the shell into the system, in a fixed order (later steps rely on earlier ones).
#pragma once

#include <string>

#include "host/app.hpp"
#include "main/backends.hpp"
#include "support/result.hpp"

namespace quibel::shell {

// Hands `backends` to the modules: the sign-in services, the tray and the main window get the
// keychain's session items, the commands find the file manager, the programs and the plain
// notifications in managed state, and the native path connects its centre through them.
Result<void, std::string> setup(host::App& app, const Backends& backends);

// Starts reading the session as stored, the longest wait before the main window. The host runs it as
// soon as this process is the primary instance, beside GTK's start; setup starts it when that did not
// happen.
void start_session_read(host::App& app, const Backends& backends);

}  // namespace quibel::shell
