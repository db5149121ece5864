// The JSON the sign-in code assembles itself (diagnostics records and their data, the handoff record,
// request bodies) keeps its keys sorted by their bytes, at every level: nlohmann's default object,
// not the ordered support::Json of the rest of the shell (support/json.hpp tells them apart).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace quibel::auth {

using Record = nlohmann::json;

// Compact text, any stray UTF-8 replaced rather than thrown on.
inline std::string compact(const Record& r) { return r.dump(-1, ' ', false, Record::error_handler_t::replace); }

// The text, or null when there is none.
inline Record or_null(const std::optional<std::string>& text) { return text ? Record(*text) : Record(); }

}  // namespace quibel::auth
