/*
 * Starts the shell's own update loop, then the bundle update loop, on the app.
 */
#include "main/background_loops.hpp"

#include "main/bundle_update.hpp"
#include "update/shell_update.hpp"

namespace quibel::shell {

void start_background_loops(host::App& app) {
  update::spawn_shell_updater_loop(app);
  spawn_bundle_update_loop(app);
}

}  // namespace quibel::shell
