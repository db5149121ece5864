#include "main/background_loops.hpp"

namespace quibel::shell {

void start_background_loops(host::App&) {
  // Neither loop exists yet: the shell-update loop and then the bundle refresh loop are spawned
  // here, in that order, each with the application handle.
}

}  // namespace quibel::shell
