/*
 * Reads typed values from a command's JSON arguments and turns a wrong or missing value into the
 * bridge's argument error. optional finds the key, checks its JSON type with read, and words a
 * mismatch according to the reader's Texts; get and get_or are built on optional. Nested readers
 * keep the command and texts and extend a key prefix, so an error names the full path of the key.
 */
#include "host/core/args.hpp"

#include <limits>

#include "host/bridge.hpp"

namespace host {
namespace {

// Only an unsigned JSON number can exceed the signed range: 9223372036854775808 (2^63) is
// rejected, while 2^63 − 1 passes.
bool out_of_int64(const host::Json& j) {
  return j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// The JSON type is checked before get<T>, so the conversion never throws on a mismatch. For
// double, any number passes, integers included. For std::int64_t, a float such as 1.0 fails.
// host::Json takes every value. Bytes are filled one element at a time, so a failure leaves a
// partial array in out, and optional then discards it.
template <class T>
bool read(const host::Json& j, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return false;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (!j.is_number_integer() || out_of_int64(j)) return false;
  } else if constexpr (std::is_same_v<T, double>) {
    if (!j.is_number()) return false;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!j.is_array()) return false;
    for (const auto& e : j) {
      if (!e.is_string()) return false;
    }
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (!j.is_array()) return false;
    out.clear();
    out.reserve(j.size());
    for (const auto& e : j) {
      if (!e.is_number_unsigned() || e.get<std::uint64_t>() > 255) return false;
      out.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
    }
    return true;
  }
  out = j.get<T>();
  return true;
}

// These overloads are chosen by a null pointer of the wanted type, so mismatch<T> can name T
// without having an object of it.
const char* expected(const std::string*) { return "a string"; }
const char* expected(const bool*) { return "a boolean"; }
const char* expected(const std::int64_t*) { return "an integer"; }
const char* expected(const double*) { return "a number"; }
const char* expected(const host::Json*) { return "a value"; }
const char* expected(const std::vector<std::string>*) { return "an array of strings"; }
const char* expected(const Bytes*) { return "an array of bytes (integers 0 to 255)"; }

// The integer, unsigned and float kinds all fall to the default, so every number reads as "a
// number".
const char* type_name(const host::Json& v) {
  switch (v.type()) {
    case host::Json::value_t::null: return "null";
    case host::Json::value_t::boolean: return "a boolean";
    case host::Json::value_t::string: return "a string";
    case host::Json::value_t::array: return "an array";
    case host::Json::value_t::object: return "an object";
    case host::Json::value_t::discarded: return "nothing";
    default: return "a number";
  }
}

}  // namespace

Args::Args(std::string command, host::Json object, Texts texts) : Args(std::move(command), std::move(object), texts, "") {}

Args::Args(std::string command, host::Json object, Texts texts, std::string prefix)
    : command_(std::move(command)), object_(std::move(object)), texts_(texts), prefix_(std::move(prefix)) {}

// A non-object argument value, such as an array, makes every key read as missing rather than
// failing.
const host::Json* Args::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

// has and contains differ only on an explicit null: {"k": null} gives false from has and true from
// contains.
bool Args::has(std::string_view key) const {
  const host::Json* j = find(key);
  return j != nullptr && !j->is_null();
}

bool Args::contains(std::string_view key) const { return find(key) != nullptr; }

host::Json Args::any(std::string_view key) const {
  const host::Json* j = find(key);
  return j != nullptr ? *j : host::Json();
}

std::string Args::error(std::string_view key, const std::string& detail) const {
  return argument_error(command_, prefix_ + std::string(key), detail);
}

template <class T>
std::string Args::mismatch(const host::Json& value) const {
  // Shell texts add what came. For an integer, an unsigned value above 2^63 − 1 gets the
  // out-of-range text instead of "got a number".
  if (texts_ == Texts::Platform) return std::string("expected ") + expected(static_cast<const T*>(nullptr));
  if constexpr (std::is_same_v<T, std::int64_t>) {
    if (out_of_int64(value)) return "integer out of range for a signed 64-bit integer";
    return std::string("expected a signed 64-bit integer, got ") + type_name(value);
  }
  return std::string("expected ") + expected(static_cast<const T*>(nullptr)) + ", got " + type_name(value);
}

template <class T>
quibel::Result<std::optional<T>, std::string> Args::optional(std::string_view key) const {
  const host::Json* j = find(key);
  if (j == nullptr || j->is_null()) return std::optional<T>();
  T out{};
  // error prefixes the key, giving for example "invalid args `options.mode` for command `x`:
  // expected a string, got a number".
  if (!read(*j, out)) return quibel::err(error(key, mismatch<T>(*j)));
  return std::optional<T>(std::move(out));
}

template <class T>
quibel::Result<T, std::string> Args::get(std::string_view key) const {
  auto v = optional<T>(key);
  if (!v) return quibel::err(std::move(v).error());
  // The prefixed key appears twice in this text: once from error and once in the detail.
  if (!*v) return quibel::err(error(key, "missing required key " + prefix_ + std::string(key)));
  return std::move(**v);
}

// The member templates are defined only in this file, so only these seven types link; reading any
// other type needs a line here.
#define QUIBEL_ARGS_TYPE(T)                                                                        \
  template quibel::Result<std::optional<T>, std::string> Args::optional(std::string_view) const; \
  template quibel::Result<T, std::string> Args::get(std::string_view) const;
QUIBEL_ARGS_TYPE(std::string)
QUIBEL_ARGS_TYPE(bool)
QUIBEL_ARGS_TYPE(std::int64_t)
QUIBEL_ARGS_TYPE(double)
QUIBEL_ARGS_TYPE(host::Json)
QUIBEL_ARGS_TYPE(std::vector<std::string>)
QUIBEL_ARGS_TYPE(Bytes)
#undef QUIBEL_ARGS_TYPE

quibel::Result<Args, std::string> Args::object(std::string_view key) const {
  // A present value that is not an object is an error. A missing or null value yields an empty
  // reader, whose get calls then report "key.inner" as missing.
  const host::Json* j = find(key);
  if (j != nullptr && !j->is_null() && !j->is_object()) return quibel::err(error(key, "expected an object"));
  return nested(j != nullptr && !j->is_null() ? *j : host::Json::object(), std::string(key) + ".");
}

// Prefixes accumulate: a reader with the prefix "a." that nests with "b[0]." names its keys
// "a.b[0].inner".
Args Args::nested(host::Json value, std::string_view prefix) const {
  return Args(command_, std::move(value), texts_, prefix_ + std::string(prefix));
}

}  // namespace host
