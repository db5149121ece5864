/*
 * Checks that host::app_paths builds the config, data, cache and log folders from HOME and the XDG
 * variables through an injected lookup, so the process environment is never read.
 */
#include "host/paths.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

// The map is copied into the lambda; a name not in it reads as unset.
host::Getenv env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AppPaths, FollowTheXdgRules) {
  auto p = host::app_paths("ai.quibel.desktop", env({{"HOME", "/home/u"}}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->config, "/home/u/.config/ai.quibel.desktop");
  EXPECT_EQ(p->data, "/home/u/.local/share/ai.quibel.desktop");
  EXPECT_EQ(p->cache, "/home/u/.cache/ai.quibel.desktop");
  EXPECT_EQ(p->log, "/home/u/.local/state/ai.quibel.desktop/logs");

  // An empty XDG_CACHE_HOME is handled like an unset one and falls back to HOME.
  auto q = host::app_paths("id", env({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "relative"},
                                      {"XDG_CACHE_HOME", ""}, {"XDG_STATE_HOME", "/s"}}));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->config, "/c/id");
  EXPECT_EQ(q->data, "/h/.local/share/id");  // a relative value does not count
  EXPECT_EQ(q->cache, "/h/.cache/id");
  EXPECT_EQ(q->log, "/s/id/logs");
}

// No HOME, or a relative one, gives no paths at all.
TEST(AppPaths, FailWithoutAnAbsoluteHome) {
  EXPECT_FALSE(host::app_paths("id", env({})));
  EXPECT_FALSE(host::app_paths("id", env({{"HOME", "rel"}})));
}

}  // namespace
