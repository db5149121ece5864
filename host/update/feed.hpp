// The release feed: one small JSON record naming the latest release for this platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace host::update {

struct FeedRecord {
  std::string version;
  std::string url;
  std::uint64_t size = 0;
  std::string signature;  // the minisign signature file, as text
};

// {"version": TEXT, "url": TEXT, "size": BYTES, "signature": TEXT}; other keys are ignored.
quibel::Result<FeedRecord, std::string> parse_feed(std::string_view body);

// The signature's trusted comment names the release's version as one "version:TEXT" field among
// fields separated by spaces or tabs; exactly one such field, equal to `version`.
quibel::Result<void, std::string> check_comment_version(std::string_view trusted_comment, std::string_view version);

}  // namespace host::update
