/*
 * Checks how quibel deep links are parsed, scrubbed for diagnostics, routed, and turned into a
 * browser sign-in address. parse_auth_callback accepts only the exact auth/callback target and
 * reads code, state and an optional workspace slug from the query. scrub_query and state_suffix
 * produce the only forms of a link and a state that reach diagnostics. The Dispatch fixture sends
 * links through dispatch_url: a callback for a pending attempt queues an exchange that runs only
 * on run_pending, while any other link is emitted as a deep-link event and parked in a
 * DeepLinkNavState. browser_sign_in_entry_url is checked for the order and escaping of its query.
 */
#include "auth/deep_link.hpp"

#include <gtest/gtest.h>

#include "auth/sign_in.hpp"
#include "auth_env.hpp"

namespace {

using namespace std::chrono_literals;
using quibel::auth::DeepLink;
using quibel::auth::parse_auth_callback;

// Expected text for bytes that do not decode as UTF-8, whether they come from a percent escape or
// stand raw in the link.
const std::string kReplacement = "\xEF\xBF\xBD";

// The scheme is matched without regard to case, but the host "auth" and the path "/callback" must
// match exactly, with no trailing slash. Parameter names are case-sensitive, empty values count as
// present, and the last of repeated parameters wins: code=1…code=2 gives "2". '+' becomes a space
// and a malformed escape such as %zz stays as written. The slug is trimmed and lowercased,
// non-ASCII letters included, and a blank slug counts as none.
TEST(CallbackParsing, AcceptsOnlyTheCallbackAndReadsItsQuery) {
  struct Case {
    std::string link;
    std::string expect;  // "code|state|slug" ("-" for no slug), or the error text
  } cases[] = {
      {"quibel://auth/callback?code=c&state=s", "c|s|-"},
      {"quibel:/auth/callback?code=c&state=s", "c|s|-"},
      {"quibel://anything/auth/callback?code=c&state=s", "c|s|-"},
      {"QUIBEL://auth/callback?code=c&state=s#fragment", "c|s|-"},
      {" \tquibel://auth/call\nback?code=c&state=s \n", "c|s|-"},
      {"quibel://AUTH/callback?code=c&state=s", "invalid URL: expected quibel://auth/callback, got host=AUTH path=/callback"},
      {"quibel://auth/callback/?code=c&state=s", "invalid URL: expected quibel://auth/callback, got host=auth path=/callback/"},
      {"quibel://auth?code=c&state=s", "invalid URL: expected quibel://auth/callback, got host=auth path="},
      {"quibel:auth/callback?code=c&state=s", "invalid URL: expected quibel://auth/callback, got host= path=auth/callback"},
      {"https://auth/callback?code=c&state=s", "invalid URL: scheme must be 'quibel', got 'https'"},
      {"no url at all", "invalid URL: relative URL without a base"},
      {"quibel://auth:99999/callback?code=c&state=s", "invalid URL: invalid port number"},
      {"quibel://au th/callback?code=c&state=s", "invalid URL: invalid domain character"},
      {"quibel://auth/callback?state=s", "missing required parameter: code"},
      {"quibel://auth/callback", "missing required parameter: code"},
      {"quibel://auth/callback?Code=c&state=s", "missing required parameter: code"},
      {"quibel://auth/callback?code=c", "missing required parameter: state"},
      {"quibel://auth/callback?code=&state=", "||-"},
      {"quibel://auth/callback?code&state=s&&", "|s|-"},
      {"quibel://auth/callback?code=1&state=s&code=2", "2|s|-"},
      {"quibel://auth/callback?code=a+b%2Fc%zz&state=%7e", "a b/c%zz|~|-"},
      {"quibel://auth/callback?code=%FF%C3&state=\xC3", kReplacement + kReplacement + "|" + kReplacement + "|-"},
      {"quibel://auth/callback?code=c&state=s&workspace_slug=%20%09AcMe%C2%A0", "c|s|acme"},
      {"quibel://auth/callback?code=c&state=s&workspace_slug=%C3%84RGER", "c|s|\xC3\xA4rger"},
      {"quibel://auth/callback?code=c&state=s&workspace_slug=%20%20", "c|s|-"},
      {"quibel://auth/callback?code=c&state=s&workspace_slug=", "c|s|-"},
  };
  for (const auto& c : cases) {
    auto r = parse_auth_callback(DeepLink(c.link));
    // Folding success and failure into one string lets a single expected text cover both outcomes.
    const std::string got = r ? r->code + "|" + r->state + "|" + r->workspace_slug.value_or("-") : r.error().text();
    EXPECT_EQ(got, c.expect) << c.link;
  }
}

// Scrubbing drops the query, the fragment and any user and password, and lowercases the scheme. It
// keeps the slashes as written, so "quibel:/" stays single. A string that does not parse gives a
// fixed placeholder, and the raw-string overload must agree with the DeepLink one.
TEST(CallbackParsing, DiagnosticsShowNoQueryNoUserAndTheStatesEnd) {
  struct Case {
    const char* link;
    const char* scrubbed;
  } cases[] = {
      {"quibel://auth/callback?code=secret&state=s#f", "quibel://auth/callback"},
      {"QUIBEL://user:pw@auth/callback?code=secret", "quibel://auth/callback"},
      {"quibel:/auth/callback?code=x", "quibel:/auth/callback"},
      {"not a link", "<unparseable-url>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quibel::auth::scrub_query(DeepLink(c.link)), c.scrubbed) << c.link;
    EXPECT_EQ(quibel::auth::scrub_query(c.link), c.scrubbed) << c.link;
  }

  EXPECT_EQ(quibel::auth::state_suffix("abcd"), "abcd");
  // Surrounding whitespace is trimmed first, then the last six characters are kept: "abcdefgh"
  // gives "cdefgh", and a four-character state is kept whole.
  EXPECT_EQ(quibel::auth::state_suffix("  abcdefgh \t"), "cdefgh");
  // Counting is by character, not by byte: each é is two bytes, yet all six are kept and the "xy"
  // before them is dropped.
  EXPECT_EQ(quibel::auth::state_suffix("xy\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"), "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
  EXPECT_EQ(quibel::auth::state_suffix(""), "");
}

// Runs dispatch_url against a fresh test environment and a nav state of its own, so parked links
// can be read back with take().
class Dispatch : public ::testing::Test {
 protected:
  auth_test::AuthEnv e;
  quibel::auth::DeepLinkNavState nav;

  // Registers a pending sign-in attempt and returns its state. An empty string stands in only if
  // recording failed, which the EXPECT already reports.
  std::string pending_state() {
    auto p = e.state->record_pending();
    EXPECT_TRUE(p);
    return p ? p->state : "";
  }
  void dispatch(const std::string& link) { quibel::auth::dispatch_url(e.env, &nav, DeepLink(link)); }
};

TEST_F(Dispatch, ACallbackOfAPendingAttemptStartsTheExchangeAndIsNoDeepLink) {
  const std::string state = pending_state();
  dispatch("quibel://auth/callback?code=c1&state=" + state + "&workspace_slug=Acme#x");
  const auto records = e.state->take_desktop_auth_debug_events();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["event"], "callback-received");
  // The state is 43 characters long, so substr(37) is its last six. The URL appears scrubbed and
  // the slug lowercased from "Acme".
  EXPECT_EQ(records[0]["data"], quibel::auth::Record({{"stateSuffix", state.substr(37)},
                                                      {"url", "quibel://auth/callback"},
                                                      {"workspaceSlug", "acme"}}));
  // A recognised callback is handled as sign-in and is never announced or parked as a navigation
  // link.
  EXPECT_TRUE(e.emitted("deep-link").empty());
  EXPECT_FALSE(nav.take());

  // Until run_pending, the exchange is only queued, so the dispatch itself writes the single
  // record checked above.
  e.app.run_pending();  // the exchange: nothing listens on its API origin
  EXPECT_EQ(e.taken_events(), (std::vector<std::string>{"exchange-started", "exchange-command-failed"}));
  EXPECT_EQ(e.emitted("auth:failed"), (std::vector<std::string>{"\"exchange-command-failed\""}));

  // The same link again, after the exchange failed: only a duplicate record.
  e.app.clear_calls();
  // The first dispatch used up the pending state, so this dispatch is recognised as a repeat and
  // neither starts another exchange nor fails the sign-in again.
  dispatch("quibel://auth/callback?code=c1&state=" + state);
  e.app.run_pending();
  EXPECT_EQ(e.taken_events(), (std::vector<std::string>{"callback-received", "callback-duplicate"}));
  EXPECT_TRUE(e.emitted("auth:failed").empty());
}

TEST_F(Dispatch, UnknownEmptyOrExpiredStatesFailTheSignIn) {
  const std::string expired = pending_state();
  (void)e.app.manual_clock().sleep_for(600s + 1ns, {});
  // Each state must miss: one never recorded, an empty one, and the expired one.
  for (const std::string& state : {std::string("unknown"), std::string(), expired}) {
    e.app.clear_calls();
    dispatch("quibel://auth/callback?code=c&state=" + state);
    const auto records = e.state->take_desktop_auth_debug_events();
    // Two records per link, of which the second is the miss.
    ASSERT_EQ(records.size(), 2u) << state;
    EXPECT_EQ(records[1]["event"], "callback-state-miss");
    EXPECT_EQ(records[1]["data"], quibel::auth::Record({{"stateSuffix", quibel::auth::state_suffix(state)},
                                                        {"workspaceSlug", nullptr}}));
    EXPECT_EQ(e.emitted("auth:failed"), (std::vector<std::string>{"\"callback-state-miss\""}));
  }
  e.app.run_pending();
  EXPECT_TRUE(e.taken_events().empty());  // no exchange ran
}

// A link that is not a callback, including one whose code is missing, is emitted as it arrived.
TEST_F(Dispatch, OtherLinksAreParkedAsReceivedAndAnnounced) {
  dispatch("quibel://open/channel?id=1");
  dispatch("quibel://auth/callback?state=s");  // no code: not a callback
  EXPECT_EQ(e.emitted("deep-link"), (std::vector<std::string>{"\"quibel://open/channel?id=1\"",
                                                               "\"quibel://auth/callback?state=s\""}));
  // The nav state holds only the latest link, and take() empties it.
  EXPECT_EQ(nav.take(), "quibel://auth/callback?state=s");
  EXPECT_FALSE(nav.take());
  EXPECT_TRUE(e.taken_events().empty());
}

TEST_F(Dispatch, ManagedDispatchWaitsForTheStateAndStartupLinksGoOnceEach) {
  // Before the app manages the auth state and services, this overload has nothing to dispatch with
  // and makes no calls.
  quibel::auth::dispatch_url(e.app, DeepLink("quibel://open/x"));  // before setup: nothing
  EXPECT_TRUE(e.app.calls().empty());

  e.app.manage(e.state);
  // e.services is held as a pointer to const; the cast lets the same instance be managed.
  e.app.manage(std::const_pointer_cast<quibel::auth::Services>(e.services));
  auto parked = std::make_shared<quibel::auth::DeepLinkNavState>();
  e.app.manage(parked);
  quibel::auth::dispatch_startup_urls(e.app, {"quibel://open/a", "quibel://open/b"});
  EXPECT_EQ(e.emitted("deep-link"), (std::vector<std::string>{"\"quibel://open/a\"", "\"quibel://open/b\""}));
  // Startup links are emitted once each in order, and the nav state ends up holding the last one.
  EXPECT_EQ(parked->take(), "quibel://open/b");
}

TEST(SignInUrl, ListsItsSixPartsInOrderWithTheirEncoding) {
  // Letters, digits and "-._~" stay as they are. A space becomes %20 rather than '+', '/' is
  // escaped, and each UTF-8 byte of é gets its own escape.
  EXPECT_EQ(quibel::auth::url_encode("a z/~\u00e9-._"), "a%20z%2F~%C3%A9-._");
  quibel::auth::PkceParams p{"verifier", "CHALLENGE-_x", "STATE_-y"};
  // The challenge and the state contain only unreserved characters, so they appear unchanged. The
  // redirect URI is fully escaped.
  EXPECT_EQ(quibel::auth::browser_sign_in_entry_url({"https://api.example", "https://web.example"}, p),
            "https://web.example/login?desktop=1&client_id=quibel-desktop&code_challenge=CHALLENGE-_x"
            "&code_challenge_method=S256&state=STATE_-y&redirect_uri=quibel%3A%2F%2Fauth%2Fcallback");
  // The web origin is taken exactly as given, and only the first 44 characters, up to the first
  // parameter's name, are compared.
  EXPECT_EQ(quibel::auth::browser_sign_in_entry_url({"", "https://web.example/?tenant=1"}, p).substr(0, 44),
            "https://web.example/?tenant=1/login&desktop=");
}

}  // namespace
