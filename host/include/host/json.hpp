// JSON values that cross the bridge: support::Json (support/json.hpp tells the shell's JSON types apart).
#pragma once

#include "support/json.hpp"

namespace host {

using quibel::support::Json;

}  // namespace host
