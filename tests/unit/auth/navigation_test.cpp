/*
 * Tests navigate_main_window. It starts from the page the main window shows and a requested path,
 * then either sends the window to that path in the same origin and shows and focuses it, or fails
 * with an error. A refused path or origin makes no window calls. The helper turns each result into
 * "ok" or its error text, so a table of cases can compare plain strings. FakeApp's call log proves
 * which window operations ran and in what order. The second test checks that a missing window is
 * reported before the path is looked at, and that each window request reports its own failure.
 */
#include "auth/navigation.hpp"

#include <gtest/gtest.h>

#include "auth_env.hpp"

namespace {

using auth_test::window_at;

// Any error becomes its full text, prefix included, so every expectation is a plain string.
std::string navigate(host::testing::FakeApp& app, const std::string& path) {
  auto r = quibel::auth::navigate_main_window(app, path);
  return r ? "ok" : r.error().text();
}

TEST(Navigation, StaysInTheShownOriginOnACheckedPath) {
  struct Case {
    std::string shown;
    std::string path;
    std::string result;
    std::string target;  // where the window went, "" for nowhere
  } cases[] = {
      {"app://localhost/workspace-picker.html?x=1#top", "/index.html", "ok", "app://localhost/index.html"},
      {"app://localhost/index.html", "/workspace-picker.html", "ok", "app://localhost/workspace-picker.html"},
      {"http://app.localhost:5173/picker?x", "/index.html", "ok", "http://app.localhost:5173/index.html"},
      {"https://app.localhost/", "/a b/./c", "ok", "https://app.localhost/a%20b/c"},
      {"app://localhost/index.html", "", "backend: invalid desktop entry path", ""},
      {"app://localhost/index.html", "index.html", "backend: invalid desktop entry path", ""},
      {"app://localhost/index.html", "/../a", "backend: invalid desktop entry path", ""},
      {"app://localhost/index.html", "/a..b", "backend: invalid desktop entry path", ""},
      {"https://evil.example/x", "/index.html", "backend: unexpected desktop origin: https://evil.example", ""},
      {"https://app.localhost.evil:8443/", "/index.html", "backend: unexpected desktop origin: https://app.localhost.evil:8443", ""},
      {"http://app.localhost:80/", "/index.html", "ok", "http://app.localhost/index.html"},
      {"app://other/index.html", "/index.html", "backend: unexpected desktop origin: null", ""},
      {"app://LOCALHOST/index.html", "/index.html", "backend: unexpected desktop origin: null", ""},
      {"app:/index.html", "/index.html", "backend: unexpected desktop origin: null", ""},
      {"", "/index.html", "backend: could not read Quibel URL: the window shows no page", ""},
  };
  // Each case gets a fresh app, so no call log or window state carries between rows. The row
  // outcomes show several rules: the path is normalized and percent-encoded ("/a b/./c" becomes
  // "/a%20b/c"), an explicit port 80 on http is dropped, and an app: URL whose host is not
  // lowercase localhost has the origin "null".
  for (const auto& c : cases) {
    host::testing::FakeApp app;
    ASSERT_TRUE(app.create_window(window_at("main", c.shown)));
    app.clear_calls();
    EXPECT_EQ(navigate(app, c.path), c.result) << c.shown << " " << c.path;
    std::vector<std::string> expected;
    // On success the log is exactly navigate, show, focus, in that order. On failure the expected
    // log stays empty, so the window must not be touched at all.
    if (!c.target.empty()) expected = {"window main navigate " + c.target, "window main show", "window main focus"};
    EXPECT_EQ(app.calls(), expected) << c.shown << " " << c.path;
  }
}

// No window exists yet, and even the invalid path "bad" yields the window error, so the window
// lookup comes before the path check.
TEST(Navigation, TheWindowIsCheckedFirstAndEachRequestsFailureIsItsOwn) {
  host::testing::FakeApp app;
  EXPECT_EQ(navigate(app, "bad"), "backend: main window is unavailable");

  ASSERT_TRUE(app.create_window(window_at("main", "app://localhost/x")));
  auto main = app.fake_window("main");
  // Failures are armed from the last step backwards. With focus failing, navigate and show succeed
  // and the error names focus. Each step armed later comes earlier in the sequence, so it fails
  // before any earlier-armed step is reached.
  main->fail("focus");
  EXPECT_EQ(navigate(app, "/index.html"), "backend: could not focus Quibel: focus failed");
  main->fail("show");
  EXPECT_EQ(navigate(app, "/index.html"), "backend: could not show Quibel: show failed");
  // The navigate failure is keyed by the full call text, resolved URL included, so the armed name
  // must match the target exactly.
  main->fail("navigate app://localhost/index.html");
  EXPECT_EQ(navigate(app, "/index.html"), "backend: could not open Quibel: navigate app://localhost/index.html failed");
}

}  // namespace
