// Assembles the application: the dispatcher, the plugins in their fixed order, the URI schemes, the
// setup step, the declared windows and the process-long handlers.
#pragma once

#include <memory>

#include "host/app.hpp"
#include "ipc/dispatcher.hpp"
#include "main/setup.hpp"

namespace quibel::shell {

std::vector<host::Plugin> plugins();
// `backends` are handed to the modules at setup.
host::AppDefinition make_app_definition(std::shared_ptr<const ipc::Dispatcher> dispatcher, Backends backends);

}  // namespace quibel::shell
