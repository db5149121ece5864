/*
 * Parses absolute URLs into Url parts and serializes them back, and splits form-encoded text into
 * pairs. parse_url cleans the input and reads the scheme, then cuts off the fragment and then the
 * query. It takes the host and path by scheme kind: file, the other special schemes, "//"
 * authorities, and everything else. Each part is percent-encoded with its own byte set. A special
 * scheme's host is decoded, ASCII-lower-cased and checked, and a default port is dropped. There is
 * no base URL, so relative input fails.
 */
#include "auth/url.hpp"

#include <algorithm>
#include <array>

#include "support/text.hpp"

namespace quibel::auth {
namespace {

// The percent-encode byte sets; each names the bytes that must become %XX in that part.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, Set set) {
  // Controls and every byte outside printable ASCII are encoded in every set, C0 adding nothing
  // more; so é (C3 A9) becomes %C3%A9 in any part.
  if (c < 0x20 || c > 0x7E) return true;
  const std::string_view fragment = " \"<>`";
  const std::string_view query = " \"#<>";
  const std::string_view path = " \"#<>?`{}";
  const std::string_view userinfo = " \"#<>?`{}/:;=@[\\]^|";
  switch (set) {
    case Set::C0: return false;
    case Set::Fragment: return fragment.find(static_cast<char>(c)) != std::string_view::npos;
    case Set::Query: return query.find(static_cast<char>(c)) != std::string_view::npos;
    // Queries of special schemes also encode the apostrophe.
    case Set::SpecialQuery: return c == '\'' || query.find(static_cast<char>(c)) != std::string_view::npos;
    case Set::Path: return path.find(static_cast<char>(c)) != std::string_view::npos;
    case Set::Userinfo: return userinfo.find(static_cast<char>(c)) != std::string_view::npos;
  }
  return false;
}

std::string encode(std::string_view text, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is kept as is; "%41" gives "A", while "%4" and "%zz"
    // stay unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

using support::ascii_lower;
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool forbidden_host_char(char c) {
  // The length is given explicitly so that the leading NUL counts as one of the 17 forbidden
  // characters.
  static constexpr std::string_view kForbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
  return kForbidden.find(c) != std::string_view::npos;
}
bool forbidden_domain_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Domains of special schemes also forbid every control byte, '%' and DEL.
  return forbidden_host_char(c) || u < 0x20 || c == '%' || u == 0x7F;
}

bool dot_segment(std::string_view s, int dots) {
  std::string lower;
  for (char c : s) lower += ascii_lower(c);
  // Case-insensitive, with any dot allowed as %2e: dots 1 matches "." and "%2E", and any other
  // value matches the ".." forms.
  if (dots == 1) return lower == "." || lower == "%2e";
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// A hierarchical path from the text after the authority (or the scheme), starting at a separator.
std::string resolve_path(std::string_view text, bool special) {
  std::vector<std::string> segments;
  auto separator = [special](char c) { return c == '/' || (special && c == '\\'); };
  std::size_t i = 0;
  // One leading separator is skipped so the first segment starts after it. For special schemes a
  // backslash also separates.
  if (!text.empty() && separator(text[0])) i = 1;
  while (true) {
    std::size_t end = i;
    while (end < text.size() && !separator(text[end])) ++end;
    const std::string_view segment = text.substr(i, end - i);
    const bool last = end >= text.size();
    // ".." drops the previous segment, doing nothing at the root, and "." is dropped. At the end,
    // either leaves an empty segment so the trailing slash stays: "/a/b/../c" gives "/a/c" and
    // "/a/b/.." gives "/a/".
    if (dot_segment(segment, 2)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (dot_segment(segment, 1)) {
      if (last) segments.emplace_back();
    } else {
      // Ordinary segments are encoded with the path set, so "a b" becomes "a%20b".
      segments.push_back(encode(segment, Set::Path));
    }
    if (last) break;
    i = end + 1;
  }
  std::string path;
  // Each segment is written after a slash; empty input gives one empty segment and so "/".
  for (const auto& s : segments) path += "/" + s;
  return path.empty() ? "/" : path;
}

Result<std::string, std::string> parse_ipv6(std::string_view inner) {
  // Only the characters are checked: hex digits, ':' and '.', with at least one colon. The text is
  // then lower-cased and bracketed, so "2001:DB8::1" gives "[2001:db8::1]".
  if (inner.empty() || !std::all_of(inner.begin(), inner.end(), [](char c) {
        return hex_value(c) >= 0 || c == ':' || c == '.';
      }) || inner.find(':') == std::string_view::npos)
    return err(std::string("invalid IPv6 address"));
  std::string out = "[";
  for (char c : inner) out += ascii_lower(c);
  return out + "]";
}

Result<std::string, std::string> parse_host(std::string_view text, bool special) {
  if (!text.empty() && text.front() == '[') {
    // "[" and "[x" fail here; "[]" fails in parse_ipv6 as empty.
    if (text.back() != ']') return err(std::string("invalid IPv6 address"));
    return parse_ipv6(text.substr(1, text.size() - 2));
  }
  // Hosts of non-special schemes keep their percent-escapes and only encode controls and non-ASCII
  // bytes, once forbidden characters are ruled out.
  if (!special) {
    for (char c : text) {
      if (forbidden_host_char(c)) return err(std::string("invalid domain character"));
    }
    return encode(text, Set::C0);
  }
  // Decoded before checking: "%41" becomes "a" and "%2F" is refused as '/'. Any non-ASCII byte
  // fails, since no international-name mapping is done.
  const std::string decoded = percent_decode(text);
  std::string host;
  for (char c : decoded) {
    if (static_cast<unsigned char>(c) >= 0x80) return err(std::string("invalid international domain name"));
    if (forbidden_domain_char(c)) return err(std::string("invalid domain character"));
    host += ascii_lower(c);
  }
  if (host.empty()) return err(std::string("empty host"));
  return host;
}

Result<std::optional<std::uint16_t>, std::string> parse_port(std::string_view text, std::string_view scheme) {
  if (text.empty()) return std::optional<std::uint16_t>();
  unsigned long value = 0;
  for (char c : text) {
    if (!ascii_digit(c)) return err(std::string("invalid port number"));
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked after every digit, so a long run cannot overflow: "8080" stays 8080 and "70000"
    // fails.
    if (value > 65535) return err(std::string("invalid port number"));
  }
  const auto port = static_cast<std::uint16_t>(value);
  // A default port is stored as none; "443" under https gives no port, and schemes without a
  // default keep theirs.
  if (default_port(scheme) == port) return std::optional<std::uint16_t>();
  return std::optional<std::uint16_t>(port);
}

// Userinfo, host and port from the authority text.
Result<void, std::string> parse_authority(Url& url, std::string_view authority) {
  // The last '@' splits the userinfo off, so earlier '@'s stay in it. In "a@b:c@h", the user is
  // "a%40b", the password "c" and the host "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    url.username = encode(userinfo.substr(0, colon), Set::Userinfo);
    if (colon != std::string_view::npos) url.password = encode(userinfo.substr(colon + 1), Set::Userinfo);
    authority.remove_prefix(at + 1);
  }
  std::size_t host_end = authority.size();
  bool bracket = false;
  // The first colon outside brackets ends the host, so the colons of an IPv6 host never start a
  // port.
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') bracket = true;
    if (authority[i] == ']') bracket = false;
    if (authority[i] == ':' && !bracket) {
      host_end = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, host_end);
  // Special schemes need a host. Other schemes accept an empty one, which becomes an empty string
  // rather than no host.
  if (url.special() && host_text.empty()) return err(std::string("empty host"));
  auto host = host_text.empty() ? Result<std::string, std::string>(std::string()) : parse_host(host_text, url.special());
  if (!host) return err(std::move(host).error());
  url.host = std::move(*host);
  if (host_end < authority.size()) {
    auto port = parse_port(authority.substr(host_end + 1), url.scheme);
    if (!port) return err(std::move(port).error());
    url.port = *port;
  }
  return {};
}

}  // namespace

bool Url::special() const { return is_special(scheme); }

std::string Url::serialize() const {
  std::string out = scheme + ":";
  // Any host, even an empty one, writes the "//" authority. Userinfo is written only when a name
  // or password is set.
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.starts_with("//")) {
    // With no host, a path starting "//" gets "/." in front so reparsing does not take it as an
    // authority; "/.//a" resolves back to "//a".
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  if (!special() || scheme == "file" || !host) return "null";
  return scheme + "://" + *host + (port ? ":" + std::to_string(*port) : "");
}

// Resolved as a hierarchical path whatever the URL held before, using this URL's scheme for
// backslash handling.
void Url::set_path(std::string_view p) { path = resolve_path(p, special()); }

Result<Url, std::string> parse_url(std::string_view input) {
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string text;
  for (char c : input.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  Url url;
  std::size_t i = 0;
  if (text.empty() || !ascii_alpha(text[0])) return err(std::string("relative URL without a base"));
  while (i < text.size() && (ascii_alpha(text[i]) || ascii_digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')) {
    url.scheme += ascii_lower(text[i]);
    ++i;
  }
  // "example.com/x" fails here, while "localhost:8080" parses with the scheme "localhost" and the
  // opaque path "8080".
  if (i >= text.size() || text[i] != ':') return err(std::string("relative URL without a base"));
  std::string_view rest = std::string_view(text).substr(i + 1);

  // The fragment and the query come off the end first; neither can hold the other's delimiter
  // before it.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), Set::Fragment);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    // The set depends on the scheme: an apostrophe in the query becomes %27 under https but stays
    // under a non-special scheme.
    url.query = encode(rest.substr(q + 1), url.special() ? Set::SpecialQuery : Set::Query);
    rest = rest.substr(0, q);
  }

  auto separator = [&url](char c) { return c == '/' || (url.special() && c == '\\'); };
  // Special schemes always read an authority, even without "//"; "https:example.com" gets the host
  // example.com.
  const bool authority = url.special() || rest.starts_with("//");
  if (url.scheme == "file") {
    // A host only between the first two separators and the next; no user, no port; "localhost"
    // is no host. "file:///etc/passwd" has the empty host and the path "/etc/passwd".
    std::string_view host_text;
    if (rest.size() >= 2 && separator(rest[0]) && separator(rest[1])) {
      std::size_t host_end = 2;
      while (host_end < rest.size() && !separator(rest[host_end])) ++host_end;
      host_text = rest.substr(2, host_end - 2);
      rest = rest.substr(host_end);
    }
    auto host = host_text.empty() ? Result<std::string, std::string>(std::string()) : parse_host(host_text, true);
    if (!host) return err(std::move(host).error());
    url.host = *host == "localhost" ? std::string() : std::move(*host);
    url.path = resolve_path(rest, true);
  } else if (authority) {
    std::size_t a = 0;
    if (url.special()) {
      while (a < rest.size() && separator(rest[a])) ++a;
    } else {
      a = 2;
    }
    std::size_t a_end = a;
    while (a_end < rest.size() && !separator(rest[a_end])) ++a_end;
    if (auto done = parse_authority(url, rest.substr(a, a_end - a)); !done) return err(std::move(done).error());
    rest = rest.substr(a_end);
    url.path = rest.empty() && !url.special() ? "" : resolve_path(rest, url.special());
  } else if (rest.starts_with("/")) {
    url.path = resolve_path(rest, false);
  } else {
    // Opaque path: only controls and non-ASCII bytes are encoded, so "mailto:a@b" keeps the path
    // "a@b".
    url.path = encode(rest, Set::C0);
  }
  return url;
}

// Splits on '&' and skips empty sequences; a sequence without '=' gets an empty value. "a=1+2&&b"
// gives ("a", "1 2") and ("b", ""). Decoded text goes through support::lossy_utf8.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto decode = [](std::string_view part) {
    std::string plus(part);
    // '+' becomes a space before percent-decoding, so "%2B" still arrives as a literal plus.
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return support::lossy_utf8(percent_decode(plus));
  };
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view sequence = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (sequence.empty()) continue;
    const auto eq = sequence.find('=');
    pairs.emplace_back(decode(sequence.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : decode(sequence.substr(eq + 1)));
  }
  return pairs;
}

}  // namespace quibel::auth
