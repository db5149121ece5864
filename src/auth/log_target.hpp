// The log targets of the sign-in module, each named once.
#pragma once

namespace quibel::auth {

inline constexpr const char* kCommandsTarget = "quibel_desktop_lib::auth::commands";
inline constexpr const char* kDeepLinkTarget = "quibel_desktop_lib::auth::deep_link";
inline constexpr const char* kOriginsTarget = "quibel_desktop_lib::auth::origins";

}  // namespace quibel::auth
