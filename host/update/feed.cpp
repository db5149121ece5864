/*
 * Turns a release feed's JSON body into a FeedRecord, and checks that a signature's trusted
 * comment names the expected version. Each function returns a text error for the first problem it
 * finds, ready to show as is. The feed is parsed first; the comment check runs later, on the
 * trusted comment of that record's signature.
 */
#include "feed.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace host::update {

using quibel::err;

quibel::Result<FeedRecord, std::string> parse_feed(std::string_view body) {
  // With exceptions turned off, malformed text gives a discarded value instead of throwing, so a
  // bad body ends up as an error result.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return err(std::string("the feed is not a JSON object"));
  FeedRecord r;
  for (auto [key, out] : {std::pair{"version", &r.version}, {"url", &r.url}, {"signature", &r.signature}}) {
    const auto it = json.find(key);
    // An empty string counts as missing, so version, url and signature each hold at least one
    // character.
    if (it == json.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
      return err(fmt::format("the feed has no \"{}\" text", key));
    }
    *out = it->get<std::string>();
  }
  const auto size = json.find("size");
  // is_number_unsigned rejects negative and fractional numbers. A size of 0 still passes here.
  if (size == json.end() || !size->is_number_unsigned()) return err(std::string("the feed has no \"size\" in bytes"));
  r.size = size->get<std::uint64_t>();
  return r;
}

quibel::Result<void, std::string> check_comment_version(std::string_view trusted_comment, std::string_view version) {
  constexpr std::string_view kField = "version:";
  std::vector<std::string_view> named;
  std::string_view rest = trusted_comment;
  while (!rest.empty()) {
    const auto end = rest.find_first_of(" \t");
    const std::string_view field = rest.substr(0, end);
    // For example, "file:x version:1.2.0 ts:9" yields the single value "1.2.0". Empty fields from
    // doubled separators match nothing and are skipped.
    if (field.starts_with(kField)) named.push_back(field.substr(kField.size()));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (named.empty()) return err(std::string("the signature's trusted comment names no version"));
  if (named.size() > 1) return err(std::string("the signature's trusted comment names more than one version"));
  if (named[0] != version) {
    return err(fmt::format("the signature's trusted comment names version {}, not {}", named[0], version));
  }
  return {};
}

}  // namespace host::update
