/*
 * Byte-level text helpers built on one UTF-8 decoder, decode_at, which reads a single well-formed
 * sequence or reports the maximal invalid subpart it spans. Validation, lossy repair,
 * control-character detection and escaping, white-space trimming and boundary-safe cutting all
 * step through the text with it, so they agree on where each character begins. The file also makes
 * random hex strings from getrandom, produces JSON string literals and replaces substrings.
 */
#include "support/text.hpp"

#include <sys/random.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace quibel::support {
namespace {

// Lies above every code point, so it can never be a decoded value.
constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
  char32_t cp;       // kInvalid when the bytes at the position are no UTF-8
  std::size_t size;  // bytes taken: the sequence, or the maximal invalid subpart (at least 1)
};

Decoded decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // Lead bytes C0, C1 and F5 to FF fall to the else branch and are invalid on their own.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    // F0 raises the low bound against overlong forms, and F4 lowers the high bound so nothing
    // passes 0x10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kInvalid, 1};
  }
  std::size_t taken = 1;
  for (std::size_t k = 0; k < need; ++k, ++taken) {
    // A sequence cut off by the end of the text is one invalid piece of all its bytes: a trailing
    // E2 82 gives size 2.
    if (i + taken >= s.size()) return {kInvalid, taken};
    const auto b = static_cast<unsigned char>(s[i + taken]);
    const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    // The offending byte is not counted, so it is read again as a new start: E2 41 gives an
    // invalid piece of size 1, then 'A'.
    if (b < l || b > h) return {kInvalid, taken};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, taken};
}

// Covers C0 controls, DEL and C1 controls; invalid bytes are not controls.
bool is_control(char32_t c) { return c != kInvalid && (c < 0x20 || (c >= 0x7F && c <= 0x9F)); }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::optional<std::string> random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  for (std::size_t got = 0; got < bytes;) {
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // A zero return is treated as failure too, so the loop cannot spin.
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes);
  for (const char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (d.cp == kInvalid) return false;
    i += d.size;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    // Each invalid piece becomes a single replacement sequence, however many bytes it spans.
    if (d.cp == kInvalid)
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes.substr(i, d.size));
    i += d.size;
  }
  return out;
}

bool has_control_chars(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (is_control(d.cp)) return true;
    i += d.size;
  }
  return false;
}

std::string escape_control_chars(std::string_view text, std::string_view quoted) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    const std::string_view piece = text.substr(i, d.size);
    i += d.size;
    if (!is_control(d.cp)) {
      // Only single-byte characters can be quoted, and invalid bytes pass through unescaped.
      if (d.size == 1 && quoted.find(piece[0]) != std::string_view::npos) out += '\\';
      out += piece;
      continue;
    }
    switch (d.cp) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        out += "\\u{";
        if (d.cp >= 0x10) out += kHex[d.cp >> 4];
        out += kHex[d.cp & 15];
        out += '}';
    }
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    // Invalid bytes count as non-blank, so trimming stops at them.
    if (d.cp == kInvalid || !is_white_space(d.cp)) break;
    begin += d.size;
  }
  // Scan forward remembering where the last non-blank character ends.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const Decoded d = decode_at(text, i);
    i += d.size;
    // Blanks after the last non-blank character are dropped: "a b " keeps "a b".
    if (d.cp == kInvalid || !is_white_space(d.cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::string_view cut_on_char_boundary(std::string_view text, std::size_t max_bytes) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    // Stops before any piece that would cross the limit: "é" (two bytes) with max_bytes 1 gives an
    // empty view.
    if (i + d.size > max_bytes) break;
    i += d.size;
    end = i;
  }
  return text.substr(0, end);
}

std::string js_string_literal(std::string_view text) {
  // The replace handler substitutes invalid UTF-8 instead of throwing, and the result includes the
  // surrounding quotes.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position without end.
  if (from.empty()) return;
  // Searching resumes past the inserted text, so a replacement that contains from is not
  // rescanned: replacing "a" with "aa" in "aa" gives "aaaa".
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace quibel::support
