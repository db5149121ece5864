/*
 * Words the bridge's three error texts: an unknown command, an invalid argument (naming the
 * command, the key and the detail), and state that is not managed.
 */
#include <fmt/format.h>

#include "host/bridge.hpp"

namespace host {

std::string unknown_command_error(const std::string& command) {
  return fmt::format("command {} not found", command);
}

std::string argument_error(const std::string& command, const std::string& key, const std::string& detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string missing_state_error(const std::string& command, const std::string& state) {
  return fmt::format("state not managed for field `{}` on command `{}`", state, command);
}

}  // namespace host
