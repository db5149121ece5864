// Text helpers of the sign-in code: Unicode lower-casing and cutting by characters. The input is UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quibel::auth {

// White_Space removed from both ends.
std::string trimmed(std::string_view text);
// The Unicode lower-case mapping, the same in every locale.
std::string lower_case(std::string_view text);
std::size_t char_count(std::string_view text);
// The first or the last `n` characters (the whole text when it is shorter); never splits one.
std::string first_chars(std::string_view text, std::size_t n);
std::string last_chars(std::string_view text, std::size_t n);

}  // namespace quibel::auth
