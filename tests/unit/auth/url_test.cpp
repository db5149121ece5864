/*
 * Runs the auth URL helpers against fixed tables and checks each result. Parsed URLs are compared
 * by their serialisation and origin, and failed parses by their error text. Scrubbed links must
 * parse back to the same text. State suffixes are checked after invalid bytes are replaced, and
 * form strings are checked as decoded pairs. Each failing row is reported with its input.
 */
#include "auth/url.hpp"

#include "auth/deep_link.hpp"

#include <gtest/gtest.h>

namespace {

// Schemes outside the special set (app, quibel, file) have an opaque origin, serialised as "null".
// A default port such as 80 for http is dropped from both the serialisation and the origin.
TEST(Url, ParsesAndSerialisesAsTheUrlStandardDoes) {
  struct Case {
    std::string input;
    std::string serialized;  // or the parser's message
    std::string origin;
  } cases[] = {
      {"HTTP://User:Pw@App.LocalHost:80/a/./b/../c?q=1 2#f g", "http://User:Pw@app.localhost/a/c?q=1%202#f%20g", "http://app.localhost"},
      {"https:\\\\example.com\\x\\..\\y", "https://example.com/y", "https://example.com"},
      {"https://example.com:8443", "https://example.com:8443/", "https://example.com:8443"},
      {"https://[::1]:99/%2e%2E/z'", "https://[::1]:99/z'", "https://[::1]:99"},
      {"https://example.com/?a='b'", "https://example.com/?a=%27b%27", "https://example.com"},
      {"app://localhost/index.html?x#y", "app://localhost/index.html?x#y", "null"},
      {"app://Local%41host/\xC3\xA9/{x}", "app://Local%41host/%C3%A9/%7Bx%7D", "null"},
      {"quibel://", "quibel://", "null"},
      {"quibel:/.//x", "quibel:/.//x", "null"},
      {"quibel:opaque path", "quibel:opaque path", "null"},
      {"file:///etc/passwd", "file:///etc/passwd", "null"},
      {"FILE://LocalHost/a/../b", "file:///b", "null"},
      {"file://Server/share", "file://server/share", "null"},
      {"file:/etc/passwd", "file:///etc/passwd", "null"},
      {"file:etc", "file:///etc", "null"},
      {"file:////x", "file:////x", "null"},
      {"file://u@h/", "invalid domain character", ""},
      {"https://", "empty host", ""},
      {"https://exa mple.com/", "invalid domain character", ""},
      {"https://ex%41mple.com/", "https://example.com/", "https://example.com"},
      {"https://b\xC3\xBC" "cher.example/", "invalid international domain name", ""},
      {"https://[::1/", "invalid IPv6 address", ""},
      {"https://x:8a/", "invalid port number", ""},
      {"/relative", "relative URL without a base", ""},
      {"1http://x", "relative URL without a base", ""},
  };
  for (const auto& c : cases) {
    auto url = quibel::auth::parse_url(c.input);
    EXPECT_EQ(url ? url->serialize() : url.error(), c.serialized) << c.input;
    // Only parsed rows have an origin to check; error rows carry an empty origin that is never
    // read.
    if (url) {
      EXPECT_EQ(url->origin(), c.origin) << c.input;
    }
  }
}

// What the diagnostics show of a link reads again as the same link, and a state's end is six
// characters of valid text whatever the state's bytes.
TEST(Url, ScrubbedLinksParseAgainAndStateSuffixesAreSixCharacters) {
  struct Case {
    const char* link;
    const char* scrubbed;
  } cases[] = {
      {"file:///etc/passwd?x#y", "file:///etc/passwd"},
      {"file://localhost/etc/passwd", "file:///etc/passwd"},
      {"file:////etc", "file:////etc"},
      {"quibel:/.//x?code=1", "quibel:/.//x"},
      {"quibel://u:p@auth/callback?code=1", "quibel://auth/callback"},
      {"https://u@[::1]:443/a/%2e%2e/b?q#f", "https://[::1]/b"},
  };
  for (const auto& c : cases) {
    const std::string scrubbed = quibel::auth::scrub_query(c.link);
    EXPECT_EQ(scrubbed, c.scrubbed) << c.link;
    // Scrubbing drops the query, fragment, userinfo and a default port (443 for https). Reparsing
    // must reproduce the scrubbed text exactly, so the scrubbed form is already in the parser's
    // canonical shape.
    auto again = quibel::auth::parse_url(scrubbed);
    ASSERT_TRUE(again) << scrubbed << ": " << again.error();
    EXPECT_EQ(again->serialize(), scrubbed);
  }

  struct Suffix {
    std::string state;
    std::string suffix;
  } suffixes[] = {
      {std::string(54, '\x80'), "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"abc\xC3", "abc\uFFFD"},
      {"ab\xFF\xFE" "cdef", "\uFFFD\uFFFDcdef"},
      {"xy\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
  };
  // Each invalid byte becomes U+FFFD before the last six code points are taken. For example,
  // "ab\xFF\xFE" "cdef" becomes a, b, FFFD, FFFD, c, d, e, f, whose last six are FFFD FFFD c d e
  // f. A shorter text such as "abc" plus a cut-off byte gives only four.
  for (const auto& c : suffixes) EXPECT_EQ(quibel::auth::state_suffix(c.state), c.suffix) << c.state.size();
}

TEST(Url, FormPairsDecodePlusPercentAndStrayBytes) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Empty segments between && are skipped, and a key without = gets an empty value. A + becomes a
  // space, %FF becomes U+FFFD (bytes EF BF BD), and repeated keys stay in their order.
  EXPECT_EQ(quibel::auth::parse_form("a=1&&b&c=x+y%20z&a=%E2%82%AC%FF&=v"),
            (Pairs{{"a", "1"}, {"b", ""}, {"c", "x y z"}, {"a", "\u20ac\xEF\xBF\xBD"}, {"", "v"}}));
  EXPECT_TRUE(quibel::auth::parse_form("").empty());
}

}  // namespace
