/*
 * Implements the UTF-8 text helpers. Trimming goes through the support library, and lower-casing
 * through ICU's root locale, so no user locale changes it. Counting and cutting work by code
 * point: a code point starts at every byte that is not a continuation byte.
 */
#include "text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "support/text.hpp"

namespace quibel::auth {
namespace {

// Continuation bytes have 10 as their top two bits: 0xA9 gives false, while 0xC3 and 'a' give
// true.
bool starts_char(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

std::string trimmed(std::string_view text) { return std::string(support::trim_white_space(text)); }

std::string lower_case(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string out;
  u.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += starts_char(c);
  return n;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Stops at the start byte of character n+1; "héllo" with n=2 cuts before the first 'l', giving
    // "hé".
    if (starts_char(text[i]) && seen++ == n) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

std::string last_chars(std::string_view text, std::size_t n) {
  if (n == 0) return {};
  std::size_t seen = 0;
  for (std::size_t i = text.size(); i-- > 0;) {
    if (starts_char(text[i]) && ++seen == n) return std::string(text.substr(i));
  }
  return std::string(text);
}

}  // namespace quibel::auth
