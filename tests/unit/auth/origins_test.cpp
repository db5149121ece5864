#include "auth/origins.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "packaged/build_settings.hpp"

namespace {

using namespace quibel::auth;

TEST(Origins, AreCompiledInOfTheFormTheBuildAllows) {
  EXPECT_EQ(api_base(), default_api_origin_for_bootstrap());
  // A product build speaks https to named hosts only; a development build loopback http only.
  const std::regex allowed = quibel::packaged::build::kDevBuild
                                 ? std::regex(R"(http://(127\.\d+\.\d+\.\d+|localhost|\[::1\])(:\d+)?)")
                                 : std::regex(R"(https://[a-z0-9-]+(\.[a-z0-9-]+)+)");
  for (const std::string& origin : {api_base(), workspace_web_origin_for_slug("acme")}) {
    EXPECT_TRUE(std::regex_match(origin, allowed)) << origin;
  }
}

TEST(Origins, TheWebOriginNeedsASlugWithTextAndNeverCarriesIt) {
  const std::string web(quibel::packaged::build::kWebOrigin);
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
  EXPECT_EQ(workspace_web_origin_for_slug("acme").find("acme"), std::string::npos);
}

}  // namespace
