/*
 * Parses a strict RFC 3339 date-time, "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)", into UTC seconds
 * plus the fraction digits. Every field has a fixed width, and the calendar and clock ranges are
 * checked.
 */
#include "rfc3339.hpp"

#include <array>

namespace quibel::bundle {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so a leap day falls at its end; for January and February the
  // previous year is used.
  y -= m <= 2;
  // Rounds down for negative years, so each era spans 400 years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080. That gives 584388 +
  // 135080 − 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<Instant> parse_rfc3339(std::string_view t) {
  std::size_t pos = 0;
  // Reads exactly `n` digits with no sign. Too few characters or a non-digit yields nothing.
  auto digits = [&](std::size_t n) -> std::optional<unsigned> {
    if (pos + n > t.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = t[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pos += n;
    return v;
  };
  auto expect = [&](std::string_view any) {
    // Returns the matched character, or '\0', which the callers test as false.
    if (pos < t.size() && any.find(t[pos]) != std::string_view::npos) return t[pos++];
    return '\0';
  };
  auto y = digits(4);
  if (!y || !expect("-")) return std::nullopt;
  auto mo = digits(2);
  if (!mo || !expect("-")) return std::nullopt;
  auto d = digits(2);
  if (!d || !expect("Tt")) return std::nullopt;
  auto h = digits(2);
  if (!h || !expect(":")) return std::nullopt;
  auto mi = digits(2);
  if (!mi || !expect(":")) return std::nullopt;
  auto s = digits(2);
  if (!s) return std::nullopt;
  // February allows 29 here; the next line rejects it in common years. Year 0000 counts as leap,
  // since 0 % 400 == 0.
  static constexpr std::array<unsigned, 12> kDays{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > kDays[*mo - 1] || (*mo == 2 && *d == 29 && !leap)) return std::nullopt;
  // A second of 60 allows a leap second; it simply adds one second.
  if (*h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  Instant out;
  if (expect(".")) {
    const std::size_t start = pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
    // Trailing zeros are dropped, so ".500" and ".5" compare equal, and string order matches
    // numeric order, as "25" < "5".
    out.fraction = std::string(t.substr(start, pos - start));
    while (!out.fraction.empty() && out.fraction.back() == '0') out.fraction.pop_back();
  }
  std::int64_t offset = 0;
  if (!expect("Zz")) {
    const char sign = expect("+-");
    if (sign == '\0') return std::nullopt;
    auto oh = digits(2);
    if (!oh || !expect(":")) return std::nullopt;
    auto om = digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // "+05:30" gives 19800, which is subtracted below, so 12:00+02:00 becomes 10:00Z.
    offset = (sign == '-' ? -1 : 1) * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
  }
  // Any text after the offset makes the whole value invalid.
  if (pos != t.size()) return std::nullopt;
  out.seconds = days_from_civil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *s - offset;
  return out;
}

}  // namespace quibel::bundle
