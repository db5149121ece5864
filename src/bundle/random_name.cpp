#include "random_name.hpp"

#include <chrono>

#include "support/text.hpp"

namespace quibel::bundle {

std::string random_name(std::string_view prefix) {
  // Only a name that no one can guess matters here; should the system's source fail, the clock
  // still gives one that differs from call to call.
  auto hex = support::random_hex(4);
  return std::string(prefix) + (hex ? *hex : std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
}

}  // namespace quibel::bundle
