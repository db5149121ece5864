// The splash's script calls, over the host double. What a user sees of them is read from the real
// page in tests/integration/splash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "splash/splash.hpp"
#include "unit/boot/over_double.hpp"

namespace {

using boot_test::kApi;
using boot_test::OverDouble;
using quibel::splash::WebviewSplash;

TEST_F(OverDouble, EachReportIsOneScriptInTheSplashWindowAndAnErrorIsAlsoAnnounced) {
  open_splash();
  WebviewSplash splash(app_);
  splash.set_status("Checking \"updates\"…");
  for (std::uint8_t p : {0, 7, 100}) splash.set_progress(p);
  splash.set_error("Couldn't start Quibel: http: boom\n");
  const std::vector<std::string> want = {
      std::string(kApi) + R"(setStatus("Checking \"updates\"…"))",
      std::string(kApi) + "setProgress(0)",
      std::string(kApi) + "setProgress(7)",
      std::string(kApi) + "setProgress(100)",
      std::string(kApi) + R"(setError("Couldn't start Quibel: http: boom\n"))",
      R"(emit splash:error "Couldn't start Quibel: http: boom\n")",
  };
  EXPECT_EQ(app_.calls(), want);
}

// A page that loads after the reports (or loads again) is given the latest of each once more, the
// error last; a later report is remembered in its place.
TEST_F(OverDouble, APageThatLoadsIsGivenTheLatestStatusProgressAndErrorAgain) {
  open_splash();
  WebviewSplash splash(app_);
  auto window = app_.fake_window("splash");
  window->finish_load("shell://localhost/splash.html");
  EXPECT_TRUE(app_.calls().empty()) << "nothing reported yet, nothing to show";

  splash.set_status("Checking for updates…");
  splash.set_progress(10);
  splash.set_status("Downloading update…");
  splash.set_progress(40);
  app_.run_pending();
  app_.clear_calls();
  window->finish_load("shell://localhost/splash.html");
  EXPECT_EQ(app_.calls(), (std::vector<std::string>{kApi + std::string(R"(setStatus("Downloading update…"))"),
                                                    kApi + std::string("setProgress(40)")}));

  splash.set_error("Couldn't start Quibel: boom");
  app_.clear_calls();
  window->finish_load("shell://localhost/splash.html");
  EXPECT_EQ(app_.calls(), (std::vector<std::string>{kApi + std::string(R"(setStatus("Downloading update…"))"),
                                                    kApi + std::string("setProgress(40)"),
                                                    kApi + std::string(R"(setError("Couldn't start Quibel: boom"))")}));
}

TEST_F(OverDouble, WithoutTheWindowNothingIsEvaluatedButTheErrorIsStillAnnounced) {
  WebviewSplash splash(app_);
  splash.set_status("Opening Quibel…");
  splash.set_progress(50);
  splash.set_error("a\xff");
  EXPECT_EQ(app_.calls(), std::vector<std::string>{"emit splash:error \"a\uFFFD\""});
}

}  // namespace
