// JSON values that cross the bridge keep their keys in the order they were written: page records
// have a fixed key order.
#pragma once

#include <nlohmann/json.hpp>

namespace host {

using Json = nlohmann::ordered_json;

}  // namespace host
