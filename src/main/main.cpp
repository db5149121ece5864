// Entry of the quibel-desktop executable.
#include <memory>

#include "host/gtk/run.hpp"
#include "host/log.hpp"
#include "main/assembly.hpp"
#include "main/backends.hpp"
#include "main/commands.hpp"

int main(int argc, char** argv) {
  // Logging is set up first so that every later step can log.
  host::log::init_from_env();
  auto dispatcher = std::make_shared<quibel::ipc::Dispatcher>();
  // Every body is defined before the app runs, so no call can reach a dispatcher that is only
  // partly filled.
  quibel::shell::define_commands(*dispatcher);
  // The process exit code is whatever host::run returns.
  return host::run(quibel::shell::make_app_definition(std::move(dispatcher), quibel::shell::desktop_backends()), argc, argv);
}
