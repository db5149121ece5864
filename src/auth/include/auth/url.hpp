// URLs as the WHATWG URL Standard parses them, without a base: the lower-cased scheme, the host
// (a lower-cased domain or an IP literal for the special schemes, an opaque host kept as written for
// the others), the port without the scheme's default, the path with its dot segments resolved, the
// query and the fragment, each percent-encoded as the standard says. Not supported: international
// domain names (refused) and the numeric forms of IPv4 addresses (kept as domains).
//
// Use it where the shell must read a URL exactly as a browser and the page do: the links of the
// shell's scheme "quibel" (where "quibel:/auth/callback" has no host and a host stays as written) and
// their scrubbed form for diagnostics, and the URLs the shell builds and serialises back, such as the
// main window's address that navigation checks by its origin and rewrites with a new path. The
// checks of which pages are the shell's own, the HTTP client and the bundle's download URLs use
// host::url (host/core/url.hpp) instead, over libcurl: that one is the host layer's, which cannot use this
// one, and it reads some URLs otherwise than the Standard, so the two are not merged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace quibel::auth {

struct Url {
  std::string scheme;
  std::string username;  // percent-encoded
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::string path;  // "/a/b" for a hierarchical path, the text itself for an opaque one
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  std::string serialize() const;
  // The ASCII serialisation of the origin: scheme "://" host [":" port] for http, https, ws, wss and
  // ftp; "null" for every other (opaque) origin.
  std::string origin() const;
  // Replaces the path, escaped and resolved as the parser does it.
  void set_path(std::string_view path);
};

// Fails with the parser's message ("relative URL without a base", "invalid port number", ...).
Result<Url, std::string> parse_url(std::string_view input);

// application/x-www-form-urlencoded pairs: "+" is a space, percent escapes are bytes, and bytes that
// are not UTF-8 become U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);

}  // namespace quibel::auth
