// Semantic versions (semver.org 2.0.0): parsing and precedence. Build metadata plays no part in
// comparisons.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::update {

struct Version {
  std::string major, minor, patch;      // digits, no leading zero
  std::vector<std::string> prerelease;  // dot-separated identifiers after "-"
};

std::optional<Version> parse_version(std::string_view text);

// Negative, zero or positive as `a` has lower, equal or higher precedence than `b`.
int compare_versions(const Version& a, const Version& b);

}  // namespace host::update
