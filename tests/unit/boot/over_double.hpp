// What the boot, splash and setup tests over the host double share: a splash window, boot tasks run
// to their end on the test's thread, and the splash page's script calls as the double records them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "boot/boot.hpp"
#include "host/testing/fake_app.hpp"
#include "i18n/i18n.hpp"
#include "splash/splash.hpp"
#include "unit/boot/boot_support.hpp"

namespace boot_test {

using quibel::boot::BootOutcome;
using quibel::splash::WebviewSplash;

inline constexpr const char* kApi = "window splash eval window.__QUIBEL_SPLASH_API__?.";

// The host double with a splash window; boot tasks run to their end on this thread, and what
// they hand to `on_success` is recorded.
class OverDouble : public ::testing::Test {
 protected:
  ~OverDouble() override { quibel::i18n::set_current("en-US"); }

  void open_splash() {
    host::WindowOptions o;
    o.label = "splash";
    app_.forget_window("splash");
    ASSERT_TRUE(app_.create_window(o));
    app_.clear_calls();
  }

  std::vector<std::string> run_boot(const quibel::bundle::BundleCache& cache, const std::string& url) {
    open_splash();
    quibel::boot::boot_task(app_, cache, url, std::make_shared<WebviewSplash>(app_),
                            [this](host::App&, const BootOutcome& outcome) { outcomes_.push_back(outcome); });
    return app_.calls();
  }

  bundle_test::TempDir tmp_;
  host::testing::FakeApp app_{host::AppPaths{tmp_.path() / "config", tmp_.path() / "data", tmp_.path() / "cache",
                                             tmp_.path() / "log", tmp_.path()}};
  std::vector<BootOutcome> outcomes_;
};

}  // namespace boot_test
