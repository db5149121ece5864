/*
 * Quotes text for POSIX shells, YAML double-quoted scalars and the Windows C runtime's argument
 * parser, and joins Windows arguments into one command line.
 */
#include "coding_tools/quote.hpp"

namespace quibel::coding_tools {

std::string sh_single_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    // Each ' closes the quoted run, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string yaml_double_quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::string windows_argv_quote(std::string_view text) {
  // Text without blanks or quotes passes unchanged; empty text becomes "".
  if (!text.empty() && text.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, plus one more to escape the quote: a\"b becomes
      // "a\\\"b".
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled so the closing quote stays unescaped.
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

std::string windows_crt_command_line(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += windows_argv_quote(args[i]);
  }
  return out;
}

}  // namespace quibel::coding_tools
