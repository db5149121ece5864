/*
 * Checks how host::url::parse splits a URL into host and path, then which URLs count as the
 * shell's own origins and which navigations between two addresses are allowed. Each test walks a
 * table of cases and reports the URL, or both ends of a navigation, on failure. The origin checks
 * refuse everything that is not the exact scheme, host and form, and may_navigate uses that: an
 * address in the shell's schemes may be reached only from a shell origin, while other targets stay
 * open to any page.
 */
#include "host/core/origin.hpp"

#include <gtest/gtest.h>

#include "host/core/url.hpp"

namespace {

// A missing path reads as "/", a port, query and fragment are dropped, and IPv6 brackets are
// removed from the host; of these cases only file takes an empty host after three slashes.
TEST(Url, AHostIsReadOnlyAfterExactlyTwoSlashes) {
  struct Case {
    const char* url;
    bool parses;
    const char* host;
    const char* path;
  } cases[] = {
      {"app://localhost/x", true, "localhost", "/x"},
      {"APP://localhost", true, "localhost", "/"},
      {"https://example.com:8443/a?b#c", true, "example.com", "/a"},
      {"http://[::1]/", true, "::1", "/"},
      {"file:///etc/passwd", true, "", "/etc/passwd"},
      // The parser would read these three as app://localhost/x.
      {"app:/localhost/x", false, "", ""},
      {"app:///localhost/x", false, "", ""},
      {"http:/example.com/", false, "", ""},
      {"app:localhost/x", false, "", ""},
      {"app:////localhost/x", false, "", ""},
      {"localhost/x", false, "", ""},
  };
  for (const auto& c : cases) {
    auto parts = host::url::parse(c.url);
    // An assertion here ends the test before an empty result would be dereferenced below.
    ASSERT_EQ(parts.has_value(), c.parses) << c.url;
    // For refused URLs the host and path columns are not read.
    if (!parts) continue;
    EXPECT_EQ(parts->host, c.host) << c.url;
    EXPECT_EQ(parts->path, c.path) << c.url;
  }
}

TEST(Origin, OnlyTheExactOriginsAreTheShells) {
  struct Case {
    const char* url;
    bool app;
    bool shell;
  } cases[] = {
      {"app://localhost/index.html", true, true},
      {"app://localhost", true, true},
      {"shell://localhost/splash.html", false, true},
      {"app:/localhost/index.html", false, false},
      {"app:///localhost/index.html", false, false},
      {"shell:/localhost/splash.html", false, false},
      {"shell:///localhost/splash.html", false, false},
      {"app://localhost:1/index.html", false, false},
      {"app://user@localhost/index.html", false, false},
      {"app://localhost.example/index.html", false, false},
      {"http://localhost/index.html", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::is_app_origin(c.url), c.app) << c.url;
    EXPECT_EQ(host::is_shell_origin(c.url), c.shell) << c.url;
  }
}

// The target is refused if it is in the app or shell scheme and the source is not a shell origin,
// whatever the host, case or slash form; targets in other schemes are allowed from any page.
TEST(Origin, OnlyTheShellsOwnPagesMayNavigateIntoItsSchemes) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  } cases[] = {
      {"app://localhost/workspace-picker.html", "app://localhost/index.html", true},
      {"shell://localhost/splash.html", "app://localhost/index.html", true},
      {"app://localhost/index.html", "https://example.com/", true},
      {"http://127.0.0.1:8080/page.html", "http://127.0.0.1:8080/other.html", true},
      {"http://127.0.0.1:8080/page.html", "https://example.com/", true},
      {"http://127.0.0.1:8080/page.html", "app://localhost/index.html", false},
      {"http://127.0.0.1:8080/page.html", "APP://localhost/index.html", false},
      {"http://127.0.0.1:8080/page.html", "shell://localhost/splash.html", false},
      // Any address of the shell's schemes, whatever its host or form.
      {"http://127.0.0.1:8080/page.html", "app:/localhost/index.html", false},
      {"http://127.0.0.1:8080/page.html", "app://other/index.html", false},
      {"app:/localhost/x", "app://localhost/index.html", false},
      {"app://localhost:1/x", "app://localhost/index.html", false},
      // Nothing shown yet: only the shell's own load may go there.
      {"", "app://localhost/index.html", false},
      {"", "about:blank", true},
  };
  // Both ends are printed so a failing row can be found in the table.
  for (const auto& c : cases) EXPECT_EQ(host::may_navigate(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
}

}  // namespace
