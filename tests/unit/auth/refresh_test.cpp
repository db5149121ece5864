/*
 * Tests cmd_refresh_access_token against a ScriptedApi on loopback, with keychain items kept in a
 * fake and an AuthEnv tying app, state and services together. The command reads the stored refresh
 * token and workspace slug and sends them as headers on a bodyless POST. It checks the answer's
 * JSON envelope and only then writes the new tokens back. The tests compare the exact request
 * received, the keychain after each outcome and the error text. They include cases where no
 * request may leave at all, and a sign-out that lands while the request is out.
 */
#include "auth/refresh.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/session.hpp"
#include "auth_env.hpp"
#include "scripted_api.hpp"

namespace {

using auth_test::AuthEnv;
using auth_test::ScriptedApi;

// The command posts to this one path; every scripted answer and every received request is matched
// against it.
constexpr const char* kRefresh = "/api/v1/auth/refresh";

// Wraps a data object in the ok:true envelope the command expects.
std::string answer_of(const std::string& data) { return R"({"ok":true,"data":)" + data + "}"; }

class Refresh : public ::testing::Test {
 protected:
  // Members are built in declaration order, so api exists and has its port before e is given
  // api.origin().
  Refresh() : e(api.origin()) {}
  // The command's answer or its error text.
  std::string refresh(std::optional<std::string> slug = std::nullopt) {
    auto r = quibel::auth::cmd_refresh_access_token(e.env, slug);
    // A successful result is prefixed with "token " so it cannot be mistaken for an error text.
    return r ? "token " + *r : r.error().text();
  }
  ScriptedApi api;
  AuthEnv e;
};

TEST_F(Refresh, SendsExactlyItsHeadersAndStoresTheAnswer) {
  // The padded access token shows trimming: the returned and the stored value are both
  // "new-access".
  api.answer(kRefresh, {200, answer_of(R"({"access_token":" new-access ","refresh_token":"rotated"})"), "application/json", {}});
  e.keychain.put("session_token", "stored-refresh");
  EXPECT_EQ(refresh(), "token new-access");
  auto received = api.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].path, kRefresh);
  EXPECT_EQ(received[0].body, "");
  std::set<std::string> names;
  for (const auto& [k, v] : received[0].headers) names.insert(k);
  // Ours is the token header alone; the rest is what the HTTP client always sends.
  EXPECT_EQ(names, (std::set<std::string>{"Accept", "Content-Length", "Host", "X-Quibel-Refresh-Token"}));
  EXPECT_EQ(received[0].headers.at("X-Quibel-Refresh-Token"), "stored-refresh");
  EXPECT_EQ(received[0].headers.at("Content-Length"), "0");
  // refresh_token rotates the stored session_token. No slug is written, since none was given or
  // stored.
  EXPECT_EQ(e.keychain.items(), (std::map<std::string, std::string>{{"access_token", "new-access"}, {"session_token", "rotated"}}));
}

TEST_F(Refresh, TheSlugComesFromTheArgumentElseTheKeychainAndOnlyTheArgumentIsStored) {
  // The rotated token arrives under session_token instead of refresh_token, and it is still
  // stored.
  api.answer(kRefresh, {200, answer_of(R"({"access_token":"a","session_token":"from-session"})"), "application/json", {}});
  e.keychain.put("session_token", "r");
  e.keychain.put("workspace_slug", " stored ");
  EXPECT_EQ(refresh("   "), "token a");  // blank: the stored slug, trimmed, and nothing written
  EXPECT_EQ(e.keychain.items().at("workspace_slug"), " stored ");
  EXPECT_EQ(e.keychain.items().at("session_token"), "from-session");
  // A non-blank argument is trimmed, sent, and written back as the stored slug.
  EXPECT_EQ(refresh(" Acme "), "token a");
  EXPECT_EQ(e.keychain.items().at("workspace_slug"), "Acme");
  // A blank stored slug means no X-Workspace-Slug header at all, not an empty one.
  e.keychain.put("workspace_slug", "  ");
  EXPECT_EQ(refresh(), "token a");
  const auto received = api.received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].headers.at("X-Workspace-Slug"), "stored");
  EXPECT_EQ(received[1].headers.at("X-Workspace-Slug"), "Acme");
  EXPECT_EQ(received[2].headers.count("X-Workspace-Slug"), 0u);
}

// Status, redirect and undecodable-body failures come out as http errors, and envelope problems as
// backend errors. Missing data reads the same as ok=false with no error, and a blank access token
// counts as missing.
TEST_F(Refresh, RefusalsLeaveTheKeychainAsItWas) {
  struct Case {
    const char* name;
    ScriptedApi::Answer answer;
    std::string error;
  } cases[] = {
      {"401", {401, R"({"ok":false,"error":"expired"})", "application/json", {}},
       "http: the server answered 401 Unauthorized for " + api.origin() + kRefresh},
      {"a redirect is not followed", {307, "", "text/plain", api.origin() + "/elsewhere"},
       "http: the server answered 307 Temporary Redirect for " + api.origin() + kRefresh},
      {"not JSON", {200, "<html>new-access</html>", "text/html", {}},
       "http: error decoding response body: parse error at line 1, column 1"},
      {"ok false with a text", {200, R"({"ok":false,"error":"nope"})", "application/json", {}}, "backend: nope"},
      {"ok false, error null", {200, R"({"ok":false,"error":null})", "application/json", {}},
       "backend: refresh returned ok=false with no error"},
      {"ok true without data", {200, R"({"ok":true})", "application/json", {}},
       "backend: refresh returned ok=false with no error"},
      {"a blank access token", {200, answer_of(R"({"access_token":" ","refresh_token":"x"})"), "application/json", {}},
       "backend: refresh response did not include access_token"},
  };
  // Both items are set once. Every case must leave them as they were, so nothing is written before
  // the answer has passed all checks.
  e.keychain.put("session_token", "r");
  e.keychain.put("access_token", "old");
  // Each case replaces the answer on the same path, so each case sends one request to the one
  // server.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.answer(kRefresh, c.answer);
    EXPECT_EQ(refresh("acme"), c.error);
    EXPECT_EQ(e.keychain.items(), (std::map<std::string, std::string>{{"access_token", "old"}, {"session_token", "r"}}));
  }
  // Every request hit the refresh path, so the 307 was not followed to /elsewhere.
  for (const auto& r : api.received()) EXPECT_EQ(r.path, kRefresh);
}

TEST_F(Refresh, NoRequestLeavesWithoutAUsableTokenOrWithLineBreaksInAHeader) {
  // No stored token, or one that is only white space, fails locally with "missing auth state".
  EXPECT_EQ(refresh(), "missing auth state");
  e.keychain.put("session_token", " \t ");
  EXPECT_EQ(refresh(), "missing auth state");
  // A CR or LF in the token or the slug, whether from the argument or the keychain, is refused
  // before sending, so no extra header line can be formed.
  e.keychain.put("session_token", "r\r\nX-Injected: 1");
  EXPECT_EQ(refresh(), "http: the stored refresh token holds control characters");
  e.keychain.put("session_token", "r");
  EXPECT_EQ(refresh("acme\nX-Injected: 1"), "http: the workspace slug holds control characters");
  e.keychain.put("workspace_slug", "ac\rme");
  EXPECT_EQ(refresh(), "http: the workspace slug holds control characters");
  // A keychain read failure surfaces as a token store error.
  e.keychain.fail("get session_token");
  EXPECT_EQ(refresh(), "token store: keyring: " + auth_test::kKeyringDown);
  // None of the cases above sent a request.
  EXPECT_TRUE(api.received().empty());
}

TEST_F(Refresh, TheProductSpeaksHttpsOnly) {
  // A copy of the services with https_only set. The scripted origin is http, so the URL is refused
  // before anything is sent.
  auto https_only = std::make_shared<quibel::auth::Services>(*e.services);
  https_only->https_only = true;
  e.keychain.put("session_token", "r");
  auto r = quibel::auth::cmd_refresh_access_token({&e.app, e.state, https_only}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "http: only https is allowed: " + api.origin() + kRefresh);
  EXPECT_TRUE(api.received().empty());
}

TEST_F(Refresh, WritesAfterTheAnswerFailAsStoreErrors) {
  api.answer(kRefresh, {200, answer_of(R"({"access_token":"a","refresh_token":"b"})"), "application/json", {}});
  e.keychain.put("session_token", "r");
  // The access token write is not armed to fail and lands first. The later session_token failure
  // is still reported, and the new access token stays stored.
  e.keychain.fail("set session_token");
  e.keychain.fail("set workspace_slug");
  EXPECT_EQ(refresh(), "token store: keyring: " + auth_test::kKeyringDown);
  EXPECT_EQ(e.keychain.items().at("access_token"), "a");
}

TEST_F(Refresh, ARefreshThatEndsAfterSignOutBeganWritesNothing) {
  e.keychain.put("session_token", "r");
  e.keychain.put("access_token", "old");
  // The handler runs while the command waits for its answer, so sign-out happens before the answer
  // arrives. The command then reports missing auth state and writes nothing, and the cleared
  // keychain stays empty.
  api.on(kRefresh, [this](const httplib::Request&) {
    // The user signs out while the request is out.
    EXPECT_TRUE(quibel::auth::cmd_clear_session(e.env));
    return ScriptedApi::Answer{200, answer_of(R"({"access_token":"a","refresh_token":"b"})"), "application/json", {}};
  });
  EXPECT_EQ(refresh("acme"), "missing auth state");
  EXPECT_TRUE(e.keychain.items().empty());
}

}  // namespace
