// The manifest URL and the boot task's two ends, over the host double. What a user sees of them is
// read from the real page in tests/integration/splash.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "boot/boot.hpp"
#include "packaged/build_settings.hpp"
#include "unit/boot/boot_support.hpp"
#include "unit/boot/over_double.hpp"

namespace {

using boot_test::OverDouble;

TEST(ManifestUrl, TheVariableIsTakenAsSetUnlessItIsUnsetUnreadableOrBlank) {
  const std::string builtin(quibel::packaged::build::kBundleManifestUrl);
  // A development build asks the dev service on its loopback origin, a product build the bundle host.
  EXPECT_TRUE(builtin.starts_with(quibel::packaged::build::kDevBuild ? "http://127." : "https://")) << builtin;
  EXPECT_TRUE(builtin.ends_with("/user/stable/bundle.json")) << builtin;
  const struct {
    std::optional<std::string> value;
    std::string url;
  } cases[] = {
      {std::nullopt, builtin},
      {"", builtin},
      {"   ", builtin},
      {"\t\n \u3000", builtin},  // Unicode white space too
      {"http://127.0.0.1:9/b/bundle.json\xff", builtin},
      {"http://127.0.0.1:9/b/bundle.json", "http://127.0.0.1:9/b/bundle.json"},
      {" http://127.0.0.1:9/b/bundle.json", " http://127.0.0.1:9/b/bundle.json"},  // never trimmed
      {"http://127.0.0.1:9/b/bundle.json\n", "http://127.0.0.1:9/b/bundle.json\n"},
  };
  for (const auto& c : cases) {
    auto getenv = [&c](const char* name) {
      EXPECT_STREQ(name, "QUIBEL_BUNDLE_URL");
      return c.value;
    };
    EXPECT_EQ(quibel::boot::manifest_url(getenv), c.url) << (c.value ? "'" + *c.value + "'" : "unset");
  }
}
// What the page shows of it: SplashPage.ABootShowsOnThePageWhatItDid.
TEST_F(OverDouble, AFirstStartWithoutNetworkLogsWhyAndAnnouncesTheStartFailure) {
  auto cache = quibel::bundle::BundleCache::open(tmp_.path() / "bundles");
  ASSERT_TRUE(cache);
  const std::string reason = "no cached bundle and remote is unreachable: no cached bundle and the manifest could not be fetched";
  testing::internal::CaptureStderr();
  const auto calls = run_boot(*cache, "not a url");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls.back(), "emit splash:error " + nlohmann::json("Couldn't start Quibel: " + reason).dump());
  EXPECT_TRUE(boot_test::logged(log, "quibel_desktop_lib::boot", "manifest fetch failed: http: ")) << log;
  EXPECT_TRUE(boot_test::logged(log, "quibel_desktop", "boot failed: " + reason)) << log;
  EXPECT_TRUE(outcomes_.empty());
}

TEST_F(OverDouble, WhileAnotherShellHoldsTheLockTheCurrentVersionOpensAsItIs) {
  auto cache = quibel::bundle::BundleCache::open(tmp_.path() / "bundles");
  ASSERT_TRUE(cache);
  boot_test::install_version(*cache, "1.0.0", {{"index.html", "<p>1</p>"}});
  ASSERT_TRUE(cache->set_current("1.0.0"));
  boot_test::HeldLock other(*cache);
  // An unusable URL: a fetch would end in the offline fallback, not in this outcome.
  (void)run_boot(*cache, "not a url");
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0].version, "1.0.0");
  EXPECT_FALSE(outcomes_[0].fresh);
  EXPECT_FALSE(outcomes_[0].sync_failed);
}

}  // namespace
