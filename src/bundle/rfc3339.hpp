// RFC 3339 date-times with an offset, as instants that compare across offsets.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quibel::bundle {

struct Instant {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::string fraction;      // fraction digits without trailing zeros
  auto operator<=>(const Instant&) const = default;
};
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace quibel::bundle
