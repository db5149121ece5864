// Entry into the real platform (GTK + WebKitGTK): assembles the application from `spec`, acts as the
// single-instance guard, and runs the main loop. Returns the process's exit status.
#pragma once

#include "host/app.hpp"

namespace host {

int run(AppSpec spec, int argc, char** argv);

}  // namespace host
