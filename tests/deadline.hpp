// How long a test waits for something it is waiting on. Waits end on the awaited event, so a
// deadline only bounds a hang: it is generous, and QUIBEL_TEST_TIME_SCALE stretches every deadline
// of the suite at once on a slow or loaded machine (3 waits three times as long).
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace quibel::test {

inline double time_scale() {
  static const double scale = [] {
    const char* text = std::getenv("QUIBEL_TEST_TIME_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return (end != nullptr && *end == '\0' && value > 0) ? value : 1.0;
  }();
  return scale;
}

// The suite's deadline for one awaited event (a page loading, a process answering, a file
// appearing): `base` on an ordinary machine, scaled for the machine at hand.
inline std::chrono::milliseconds deadline(std::chrono::milliseconds base = std::chrono::seconds(60)) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(base.count() * time_scale()));
}

// Polls `ready` every `interval` until it holds, for at most `limit` (a deadline above); whether it
// held. For what gives no event to wait on: a file appearing, a process ending, a page's state.
template <class Ready>
bool eventually(Ready&& ready, std::chrono::milliseconds limit = deadline(),
                std::chrono::milliseconds interval = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace quibel::test
