#include "main/background_loops.hpp"

#include "shell_update.hpp"

namespace quibel::shell {

void start_background_loops(host::App& app) {
  spawn_shell_updater_loop(app);
  // The bundle refresh loop starts here, after the shell-update loop.
}

}  // namespace quibel::shell
