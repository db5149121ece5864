// The log targets of the notifications module, each named once.
#pragma once

namespace quibel::notifications {

inline constexpr const char* kTarget = "quibel_desktop_lib::notifications";
inline constexpr const char* kNativeTarget = "quibel_desktop_lib::notifications::native";

}  // namespace quibel::notifications
