// Strict reading of the bundle's small JSON records (the current pointer); the manifest reader
// (manifest.cpp) follows the same rules and messages.
//
// nlohmann keeps the last of two equal keys; here a key given twice inside a record is refused, while
// keys the record does not know are skipped whatever their value. A record is an object or, in its
// positional form, an array of the field values in order.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace quibel::bundle::json_record {

using Json = nlohmann::ordered_json;

// A parsed document and the keys that appeared twice, each with the pointer of its object.
struct Document {
  Json root;
  std::set<std::pair<std::string, std::string>> duplicates;
};

// Exactly one JSON value, valid UTF-8, optional white space around it.
Result<Document, std::string> parse(std::string_view text);

struct Field {
  const char* name;
  bool required;
};

// The values of a record's fields in order (nullptr where absent), or the reader's message.
// `pointer` locates the record in the document ("" for the root, then "/key" or "/index" per level).
Result<std::vector<const Json*>, std::string> fields(const Document& doc, const Json& value,
                                                     const std::string& pointer, std::string_view record,
                                                     std::initializer_list<Field> fields);

Result<std::string, std::string> as_string(const Json* value, std::string fallback = {});

// How the reader names a value's type in its messages.
std::string describe(const Json& value);

}  // namespace quibel::bundle::json_record
