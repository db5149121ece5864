// The log targets of the dispatcher: its failures are the executable's own records, and each page
// command as it arrives has a target of its own.
#pragma once

#include "host/log.hpp"

namespace quibel::ipc {

inline constexpr const char* kTarget = host::log::kShellTarget;
inline constexpr const char* kCallTarget = "quibel_desktop::ipc";

}  // namespace quibel::ipc
