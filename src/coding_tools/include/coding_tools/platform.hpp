// The platform a launcher rule is evaluated for. Every rule takes it explicitly so the macOS and
// Windows branches stay testable on this machine.
#pragma once

#include <chrono>

namespace quibel::coding_tools {

enum class Platform { MacOs, Windows, Linux };

// The platform this shell was built for: the commands pass it everywhere.
inline constexpr Platform kBuildPlatform =
#if defined(__APPLE__)
    Platform::MacOs;
#elif defined(_WIN32)
    Platform::Windows;
#else
    Platform::Linux;
#endif

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

}  // namespace quibel::coding_tools
