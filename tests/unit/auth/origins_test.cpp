/*
 * Tests how the auth code chooses its service origins. It covers the compiled-in API and web
 * origins, the parsing of a developer-supplied origin, and the rule that only a development build
 * lets that origin replace the compiled pair. read_dev_origin runs against tables of accepted and
 * refused strings, and build_origins against the raw text it is given.
 * workspace_web_origin_for_slug is tried with blank and padded slugs. Expected results switch on
 * kDevBuild, so the same tests hold for either kind of build.
 */
#include "auth/origins.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "packaged/build_settings.hpp"

namespace {

using namespace quibel::auth;

TEST(Origins, AreCompiledInOfTheFormTheBuildAllows) {
  // Both accessors must yield the same compiled API origin.
  EXPECT_EQ(api_base(), default_api_origin_for_bootstrap());
  // A product build speaks https to named hosts only; a development build loopback http only.
  const std::regex allowed = quibel::packaged::build::kDevBuild
                                 ? std::regex(R"(http://(127\.\d+\.\d+\.\d+|localhost|\[::1\])(:\d+)?)")
                                 : std::regex(R"(https://[a-z0-9-]+(\.[a-z0-9-]+)+)");
  // The web origin is checked with a real slug because a blank slug yields an empty string, which
  // neither pattern matches.
  for (const std::string& origin : {api_base(), workspace_web_origin_for_slug("acme")}) {
    EXPECT_TRUE(std::regex_match(origin, allowed)) << origin;
  }
}

TEST(Origins, ADevOriginIsAcceptedOnlyAsPlainHttpOnALoopbackHostWithNoPath) {
  // Accepted forms come back unchanged. A form is accepted when it is plain lowercase http with a
  // host of 127.x.y.z (four decimal octets, each up to 255), localhost or [::1], plus an optional
  // port from 1 to 65535.
  for (const char* accepted : {"http://127.0.0.1:8790", "http://127.0.0.1", "http://127.1.2.3:1", "http://127.255.255.255:65535",
                               "http://localhost:4321", "http://[::1]:4321", "http://[::1]"}) {
    auto origin = read_dev_origin(accepted);
    ASSERT_TRUE(origin) << accepted << ": " << origin.error();
    EXPECT_EQ(*origin, accepted);
  }
  // Refused forms cover https or an upper-case scheme, a missing scheme, and any path, trailing
  // slash, query, fragment or user info. They also cover non-loopback, shortened, octal, mapped or
  // non-localhost names, and a port that is empty, zero, above 65535, zero-padded or not numeric.
  // Trailing white space and empty input are refused as well.
  for (const char* refused :
       {"https://127.0.0.1:8790", "HTTP://127.0.0.1:8790", "127.0.0.1:8790", "http://127.0.0.1:8790/", "http://127.0.0.1:8790/api",
        "http://127.0.0.1:8790?x=1", "http://127.0.0.1:8790#x", "http://user@127.0.0.1:8790", "http://10.0.0.1:8790",
        "http://128.0.0.1", "http://127.0.0.256", "http://127.1", "http://0177.0.0.1", "http://localhost.example.com:80",
        "http://api.quibel.ai", "http://[::2]:80", "http://[::ffff:127.0.0.1]:80", "http://127.0.0.1:", "http://127.0.0.1:0",
        "http://127.0.0.1:65536", "http://127.0.0.1:08790", "http://127.0.0.1:87a0", "http://", "http://127.0.0.1 ", ""}) {
    EXPECT_FALSE(read_dev_origin(refused)) << refused;
  }
}

TEST(Origins, OnlyADevelopmentBuildTakesAnAcceptedDevOriginAndForBothOrigins) {
  const ServiceOrigins compiled{std::string(quibel::packaged::build::kApiOrigin),
                                std::string(quibel::packaged::build::kWebOrigin)};
  // ServiceOrigins is compared field by field here instead of with an equality operator.
  auto same = [](const ServiceOrigins& a, const ServiceOrigins& b) { return a.api == b.api && a.web == b.web; };
  // Null, empty, https, and loopback-with-a-path inputs all fall back to the compiled pair in
  // either build.
  EXPECT_TRUE(same(build_origins(nullptr), compiled));
  EXPECT_TRUE(same(build_origins(""), compiled));
  EXPECT_TRUE(same(build_origins("https://api.example.com"), compiled));
  EXPECT_TRUE(same(build_origins("http://127.0.0.1:1234/"), compiled));
  const ServiceOrigins dev{"http://127.0.0.1:1234", "http://127.0.0.1:1234"};
  // One accepted dev origin sets both api and web, and it does so only when kDevBuild is true.
  EXPECT_TRUE(same(build_origins("http://127.0.0.1:1234"), quibel::packaged::build::kDevBuild ? dev : compiled));
}

TEST(Origins, TheWebOriginNeedsASlugWithTextAndNeverCarriesIt) {
  const std::string web = service_origins().web;
  struct Case {
    const char* slug;
    std::string origin;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"\t\n\u00a0\u2003\u3000", ""},  // white space in the Unicode sense
      {"acme", web},
      {"  acme\t", web},
      {"\u2003acme\u3000", web},
  };
  for (const auto& c : cases) EXPECT_EQ(workspace_web_origin_for_slug(c.slug), c.origin) << c.slug;
  // The slug only decides whether an origin is returned. It is never put into that origin, so
  // "acme" cannot be found in the result.
  EXPECT_EQ(workspace_web_origin_for_slug("acme").find("acme"), std::string::npos);
}

}  // namespace
