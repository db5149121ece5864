// Language tags, the process-wide shell language, lookups with fallbacks, placeholders and plurals.
// Nothing here fails or does I/O; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "i18n/shell_text.hpp"

namespace quibel::i18n {

// One placeholder value: "{{name}}" in a text becomes `value`.
struct Arg {
  std::string_view name;
  std::string_view value;
};
using Args = std::initializer_list<Arg>;

// Unicode white space trimmed from both ends.
std::string_view trim(std::string_view text);

// The normalised form of a language tag (en_us -> en-US, zh-hant-tw -> zh-Hant-TW, de_DE.UTF-8 ->
// de-DE), or none when it is not a language tag.
std::optional<std::string> canonical_tag(std::string_view tag);

// Always one of SUPPORTED_LOCALES: the exact locale, else the first of the same language, else en-US.
std::string_view resolve(std::string_view tag);

// The current shell language; "en-US" until the first set_current.
std::string_view current();

// Makes the resolved tag current; the flag tells whether the current language changed.
std::pair<std::string_view, bool> set_current(std::string_view tag);

// The exact (locale, key) row, without fallback.
std::optional<std::string_view> lookup(std::string_view locale, std::string_view key);

// The row of (locale, key), else of ("en-US", key), else the key itself; placeholders untouched.
std::string_view text_in(std::string_view locale, std::string_view key);

// Replaces "{{name}}" argument by argument, in the order given, each on the result of the previous
// one: a = "{{b}}" then b = "2" turns "{{a}}" into "2". A placeholder without an argument stays.
std::string fill(std::string_view text, Args args);

// "one", "many" or "other".
std::string_view plural_category(std::string_view locale, std::uint64_t n);

std::string text(std::string_view key);
std::string text_with(std::string_view key, Args args);
std::string text_with_in(std::string_view locale, std::string_view key, Args args);
// The plural row of `base_key` for n, with "{{count}}" set to n and then the caller's placeholders.
std::string plural_in(std::string_view locale, std::string_view base_key, std::uint64_t n, Args args = {});

}  // namespace quibel::i18n
