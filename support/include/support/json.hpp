// The shell's two JSON value types (every other alias names one of them):
//   support::Json, nlohmann::ordered_json: an object keeps its keys in the order they were written.
//     The records read and written by the shell's own rules (support::json_record::Json) and all
//     that crosses the bridge to a page (host::Json, coding_tools::Json), whose records have a
//     fixed key order.
//   auth::Record (auth/record.hpp), nlohmann::json: an object keeps its keys sorted by their
//     bytes. Only the records the sign-in code assembles itself; each becomes a support::Json
//     where it leaves for a page.
#pragma once

#include <nlohmann/json.hpp>

namespace quibel::support {

using Json = nlohmann::ordered_json;

}  // namespace quibel::support
