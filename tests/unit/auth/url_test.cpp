#include "auth/url.hpp"

#include <gtest/gtest.h>

namespace {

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
    if (url) {
      EXPECT_EQ(url->origin(), c.origin) << c.input;
    }
  }
}

TEST(Url, FormPairsDecodePlusPercentAndStrayBytes) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(quibel::auth::parse_form("a=1&&b&c=x+y%20z&a=%E2%82%AC%FF&=v"),
            (Pairs{{"a", "1"}, {"b", ""}, {"c", "x y z"}, {"a", "\u20ac\xEF\xBF\xBD"}, {"", "v"}}));
  EXPECT_TRUE(quibel::auth::parse_form("").empty());
}

}  // namespace
