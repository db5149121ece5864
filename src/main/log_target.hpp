// The log targets of the executable's own module.
#pragma once

#include "host/log.hpp"

namespace quibel::main_log {

inline constexpr const char* kTarget = host::log::kShellTarget;
// Each page command as it arrives, and the platform commands refused to a window.
inline constexpr const char* kIpcTarget = "quibel_desktop::ipc";
inline constexpr const char* kAccessTarget = "quibel_desktop::access";

}  // namespace quibel::main_log
