// The log targets of the executable's own module.
#pragma once

#include "host/log.hpp"

namespace quibel::shell::main_log {

inline constexpr const char* kTarget = host::log::kShellTarget;
// The platform commands refused to a window.
inline constexpr const char* kAccessTarget = "quibel_desktop::access";

}  // namespace quibel::shell::main_log
