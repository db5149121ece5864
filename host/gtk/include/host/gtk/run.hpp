// Entry into the real platform (GTK + WebKitGTK): assembles the application from `definition`, acts as the
// single-instance guard, and runs the main loop. Returns the process's exit status.
#pragma once

#include "host/app.hpp"

namespace host {

int run(AppDefinition definition, int argc, char** argv);

}  // namespace host
