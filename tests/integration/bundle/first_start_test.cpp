// A first build from a host that serves no more connections at once than the shell's transfers and
// keeps an idle connection far longer than the file client waits: a connection the shell kept open
// beside its transfers (the manifest's) would leave one of them unanswered until it failed.
#include <gtest/gtest.h>

#include <string>

#include "bundle/download.hpp"
#include "boot/boot.hpp"
#include "main/bundle_update.hpp"
#include "unit/bundle/loopback_host.hpp"
#include "unit/bundle/test_support.hpp"

namespace {

namespace fs = std::filesystem;

class QuietSplash final : public quibel::boot::SplashController {
 public:
  void set_status(std::string_view) override {}
  void set_progress(std::uint8_t) override {}
  void set_error(std::string_view) override {}
};

// More files than transfers, so that every transfer connection is opened and used again.
constexpr int kFiles = 64;

}  // namespace

TEST(FirstStart, ABundleOfManyFilesBuildsFromAHostWithAThreadPerTransfer) {
  const struct {
    const char* name;
    bool refresh;  // the refresh's staging, else the boot's first start
  } cases[] = {{"first start", false}, {"refresh", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bundle_test::TempDir tmp;
    for (int i = 0; i < kFiles; ++i)
      bundle_test::spit(tmp.path() / "served" / ("f" + std::to_string(i) + ".js"), "f(" + std::to_string(i) + ");");
    bundle_test::LoopbackHost host(tmp.path() / "served", "1.0.0", quibel::bundle::kParallelTransfers,
                                   std::chrono::seconds(3600));
    auto cache = quibel::bundle::BundleCache::open(tmp.path() / "bundles");
    ASSERT_TRUE(cache) << cache.error().message;

    if (c.refresh) {
      auto staged = quibel::shell::stage_update(*cache, host.manifest_url(), {});
      ASSERT_TRUE(staged) << staged.error().text();
      EXPECT_EQ(*staged, std::optional<std::string>("1.0.0"));
      EXPECT_TRUE(cache->is_staged("1.0.0"));
    } else {
      QuietSplash splash;
      auto booted = quibel::boot::run(*cache, host.manifest_url(), splash);
      ASSERT_TRUE(booted) << booted.error().text();
      EXPECT_EQ(booted->version, "1.0.0");
      EXPECT_TRUE(booted->fresh);
    }
    EXPECT_EQ(host.files_answered(), static_cast<std::size_t>(kFiles));
  }
}
