// A command's arguments, for the shell's own commands and the platform commands alike. The reader
// owns the call's JSON object (moved in once); every read is a copy, so a key reads the same each
// time. A read gives the value or the bridge's argument error, which names the command and the key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "support/result.hpp"

namespace host {

using Bytes = std::vector<std::uint8_t>;

class Args {
 public:
  // How a mistyped argument is worded; pages have always seen the two apart. Shell: what was
  // expected and what came ("expected a string, got a number"); Platform: what was expected.
  enum class Texts { Shell, Platform };

  Args(std::string command, host::Json object, Texts texts);

  // Required: present, not null, of type T (std::string, bool, std::int64_t, double, host::Json,
  // std::vector<std::string>, Bytes: an array of integers 0..255).
  template <class T>
  quibel::Result<T, std::string> get(std::string_view key) const;
  // Missing or null: nullopt.
  template <class T>
  quibel::Result<std::optional<T>, std::string> optional(std::string_view key) const;
  template <class T>
  quibel::Result<T, std::string> get_or(std::string_view key, T fallback) const {
    auto v = optional<T>(key);
    if (!v) return quibel::err(std::move(v).error());
    return std::move(*v).value_or(std::move(fallback));
  }
  // Any value, null included; a missing key reads as null.
  host::Json any(std::string_view key) const;
  // Present and not null.
  bool has(std::string_view key) const;
  // Present, null included.
  bool contains(std::string_view key) const;
  // A nested object; missing or null reads as an empty one. Its keys are named "key.inner".
  quibel::Result<Args, std::string> object(std::string_view key) const;
  // `value` read as an object nested in this one, its keys named "<prefix>inner" ("notifications[0].").
  Args nested(host::Json value, std::string_view prefix) const;

  const std::string& command() const { return command_; }
  // The bridge's argument error for `key` of this object.
  std::string error(std::string_view key, const std::string& detail) const;

 private:
  Args(std::string command, host::Json object, Texts texts, std::string prefix);
  const host::Json* find(std::string_view key) const;
  template <class T>
  std::string mismatch(const host::Json& value) const;

  std::string command_;
  host::Json object_;
  Texts texts_;
  std::string prefix_;
};

}  // namespace host
