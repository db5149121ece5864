/*
 * Parses semantic version text into string parts and ranks two versions by precedence. Parsing
 * first cuts off build metadata after the first '+', then the pre-release after the first '-', and
 * only then splits the three-part core. Numbers stay as digit strings, so a number of any length
 * compares correctly and never overflows.
 */
#include "semver.hpp"

#include <algorithm>

namespace host::update {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Leading zeros are refused except for "0" itself. For example, "0" and "10" pass, while "01"
// fails.
bool is_number(std::string_view s) { return is_digits(s) && (s.size() == 1 || s.front() != '0'); }

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    // Empty parts are kept. For example, "1..2" gives {"1", "", "2"}, which the identifier and
    // number checks then reject.
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Numbers of any length, without leading zeros: the longer is the larger.
int compare_numbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // Both values are free of leading zeros, so the longer one is larger. For example, "120" beats
  // "99" on length alone, and equal lengths compare digit by digit.
  return a.compare(b);
}

int compare_identifiers(std::string_view a, std::string_view b) {
  const bool na = is_digits(a), nb = is_digits(b);
  if (na && nb) return compare_numbers(a, b);
  if (na != nb) return na ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  return a.compare(b);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.')) {
      if (!is_identifier(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  Version v;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      // A numeric pre-release identifier with a leading zero, such as "01", is refused. Mixed
      // identifiers such as "0a" pass.
      if (!is_identifier(part) || (is_digits(part) && !is_number(part))) return std::nullopt;
      v.prerelease.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3 || !std::all_of(core.begin(), core.end(), is_number)) return std::nullopt;
  v.major = core[0];
  v.minor = core[1];
  v.patch = core[2];
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{&a.major, &b.major}, {&a.minor, &b.minor}, {&a.patch, &b.patch}}) {
    if (int c = compare_numbers(*x, *y); c != 0) return c;
  }
  // A pre-release ranks below its release.
  if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
  const std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = compare_identifiers(a.prerelease[i], b.prerelease[i]); c != 0) return c;
  }
  // When all shared identifiers tie, the longer list ranks higher. For example, "1.0.0-alpha" is
  // below "1.0.0-alpha.1".
  return a.prerelease.size() == b.prerelease.size() ? 0 : (a.prerelease.size() < b.prerelease.size() ? -1 : 1);
}

}  // namespace host::update
