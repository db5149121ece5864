// Text helpers every layer shares. UTF-8 checks work on Unicode scalar values (no overlong forms,
// no surrogates, nothing above U+10FFFF) and never stop at an embedded NUL.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quibel::support {

// A-Z turned into a-z; every other byte kept.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);

// `bytes` random bytes from the system's source, as small hexadecimal characters; none when the
// source fails.
std::optional<std::string> random_hex(std::size_t bytes);

bool is_valid_utf8(std::string_view bytes);
// Bytes that are not UTF-8 replaced by U+FFFD (one per maximal invalid subpart).
std::string lossy_utf8(std::string_view bytes);
// A scalar below U+0020 or from U+007F to U+009F anywhere in the text (invalid bytes are no controls).
bool has_control_chars(std::string_view text);
// The text with each such control written out: "\\n", "\\r", "\\t", "\\0", else "\\u{1b}" (lowercase hex), and
// each byte of `quoted` behind a backslash. What it gives holds no control character.
std::string escape_control_chars(std::string_view text, std::string_view quoted = {});
// Removes Unicode White_Space from both ends.
std::string_view trim_white_space(std::string_view text);
// The longest prefix of at most max_bytes bytes that ends on a character boundary.
std::string_view cut_on_char_boundary(std::string_view text, std::size_t max_bytes);
// `text` as a double-quoted script string literal, also valid JSON: JSON's escapes for quote,
// backslash and control characters. Bytes that are not UTF-8 become U+FFFD first, so no text can
// break the script it goes into.
std::string js_string_literal(std::string_view text);
// Replaces every `from` in `text` with `to`, left to right; nothing when `from` is empty.
void replace_all(std::string& text, std::string_view from, std::string_view to);

}  // namespace quibel::support
