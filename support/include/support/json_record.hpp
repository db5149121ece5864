// The strict JSON reading every record reader of the shell shares (the bundle manifest and pointer,
// the coding-tools configuration, the settings file, the sign-in answers): exactly one value with
// optional white space around it, valid UTF-8, nothing after it, nested no deeper than a limit;
// and records in either form, an object or (positional) an array of the field values in order,
// whose known keys count once while keys a record does not know are skipped whatever their value.
// nlohmann keeps the last of two equal keys; here a known key given twice is a fault. Each reader
// words its own messages from the faults this gives.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace quibel::support::json_record {

using support::Json;  // support/json.hpp

// The one rule that differs between readers is how deep they let a document nest.
struct Limits {
  std::size_t max_depth = 512;
};

// Runs the SAX handler `handler` (nlohmann's interface) over [first, last) by the shared rules.
// Gives nothing, or the message of what stopped it: the parser's own (also passed to the handler's
// parse_error), the nesting limit's, or "" when the handler itself answered false.
template <class Handler, class It>
Result<void, std::string> sax_parse(It first, It last, Handler& handler, Limits limits = {});
template <class Handler>
Result<void, std::string> sax_parse(std::string_view text, Handler& handler, Limits limits = {}) {
  return sax_parse(text.data(), text.data() + text.size(), handler, limits);
}

// A parsed document and the keys that appeared twice, each with its object.
struct Document {
  Json root;
  // By each object's storage, found once the document is whole: it stays where it is while the
  // document moves.
  std::set<std::pair<const Json::object_t*, std::string>> duplicates;

  // True when `object` (a value of this document) holds `key` more than once.
  bool repeats(const Json& object, std::string_view key) const;
};

Result<Document, std::string> parse(std::string_view text, Limits limits = {});

struct Field {
  const char* name;
  bool required;
};

// Why a value is no record of the fields asked for.
struct FieldFault {
  enum class Kind { NotARecord, Length, Duplicate, Missing };
  Kind kind;
  std::size_t field = 0;   // Duplicate, Missing: its index
  std::size_t length = 0;  // Length: the array's
};

// The values of the record `value` (of `doc`) in field order (nullptr where absent).
Result<std::vector<const Json*>, FieldFault> fields(const Document& doc, const Json& value,
                                                    std::initializer_list<Field> fields);

// The wording of the shell's serde-style readers (manifest, pointer, coding-tools configuration):
// how a value is named, and a fault of the record "struct <record>".
std::string describe(const Json& value);
std::string describe(const FieldFault& fault, const Json& value, std::string_view record, std::span<const Field> fields);

Result<std::string, std::string> as_string(const Json* value, std::string fallback = {});

// --- implementation of sax_parse ---

namespace detail_impl {

// Counts the nesting on the way to `handler` and stops past the limit.
template <class Handler>
class Nesting {
 public:
  Nesting(Handler& h, std::size_t max) : h_(h), max_(max) {}
  using Sax = Json;
  bool null() { return h_.null(); }
  bool boolean(bool v) { return h_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return h_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return h_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return h_.number_float(v, s); }
  bool string(Json::string_t& v) { return h_.string(v); }
  bool binary(Json::binary_t& v) { return h_.binary(v); }
  bool start_object(std::size_t n) { return deeper() && h_.start_object(n); }
  bool start_array(std::size_t n) { return deeper() && h_.start_array(n); }
  bool end_object() { return --depth_, h_.end_object(); }
  bool end_array() { return --depth_, h_.end_array(); }
  bool key(Json::string_t& k) { return h_.key(k); }
  bool parse_error(std::size_t at, const std::string& token, const Json::exception& ex) {
    syntax = ex.what();
    return h_.parse_error(at, token, ex);
  }

  bool too_deep = false;
  std::string syntax;

 private:
  bool deeper() {
    if (++depth_ <= max_) return true;
    too_deep = true;
    return false;
  }
  Handler& h_;
  std::size_t max_;
  std::size_t depth_ = 0;
};

}  // namespace detail_impl

template <class Handler, class It>
Result<void, std::string> sax_parse(It first, It last, Handler& handler, Limits limits) {
  detail_impl::Nesting<Handler> nesting(handler, limits.max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(first, last, &nesting, Json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
  if (nesting.too_deep) return err("nested deeper than " + std::to_string(limits.max_depth) + " levels");
  if (!ok) return err(std::move(nesting.syntax));
  // The parser takes a NUL byte for the end of the input; whatever follows it is trailing data.
  if (const It nul = std::find(first, last, '\0'); nul != last)
    return err("syntax error at byte " + std::to_string(std::distance(first, nul) + 1) +
               ": unexpected NUL byte; expected end of input");
  return {};
}

}  // namespace quibel::support::json_record
