/*
 * Drives exchange_task against a scripted loopback API and checks each outcome. The request sent,
 * the debug records, the keychain contents, the stored handoff and the events emitted are all
 * compared. Each case in cases() pairs an HTTP answer with its expected trail. After every case,
 * the access token, the refresh token, the verifier and the code must appear in no record, app
 * call, stderr line or log file line. Further tests cover refused keychain writes, a navigation
 * failure after success, and cmd_sign_in_with_browser, which clears the earlier attempt's handoff
 * and log file and opens the sign-in page. They also check that a failed browser open keeps the
 * attempt's query out of what it reports.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "auth/sign_in.hpp"
#include "auth_env.hpp"
#include "scripted_api.hpp"
#include "host/log.hpp"

namespace {

using auth_test::AuthEnv;
using auth_test::ScriptedApi;
using quibel::auth::AuthCallback;
using quibel::auth::Record;

constexpr const char* kExchange = "/api/v1/auth/desktop/exchange";
// Distinctive token texts: none of them may show up in a record, an event or a log line.
constexpr const char* kAccess = "AT-7f3a9c-secret";
constexpr const char* kRefresh = "RT-51d0e2-secret";
constexpr const char* kVerifier = "VERIFIER-a8b9c0-secret";

// Wraps fields in the success envelope, {"ok":true,"data":{…}}.
std::string data_with(const std::string& fields) { return R"({"ok":true,"data":{)" + fields + "}}"; }
// The access token is padded with spaces on both sides, so a keychain holding exactly kAccess
// shows it was trimmed.
std::string tokens() { return std::string(R"("access_token":" )") + kAccess + R"( ","refresh_token":")" + kRefresh + "\""; }

struct Case {
  const char* name;
  int status;
  std::string body;
  // The slug carried by the callback, which is sent with the exchange request.
  std::optional<std::string> callback_slug;
  // Outcome: "" for success, else the error text ("{size}" stands for the body's length).
  std::string error;
  std::vector<std::string> records;  // after "exchange-started"
  // The whole keychain after the exchange. It starts with workspace_slug set to "kept", so a
  // failure or an exchange that chooses no workspace leaves it as it was.
  std::map<std::string, std::string> keychain;
  std::string handoff;               // the handoff record's JSON, "" for none
  bool navigated;
};

std::vector<Case> cases() {
  // w1 carries an extra "plan" field that the handoff keeps, and w2 has no name, which the handoff
  // shows as null.
  const std::string w1 = R"({"id":"1","slug":"one","name":"One","plan":"pro"})";
  const std::string w2 = R"({"id":"2","slug":"two"})";
  const std::string long_body(1000, 'x');
  return {
      {"valid, the answer's selected slug", 200,
       data_with(tokens() + R"(,"workspaces":[)" + w1 + "," + w2 + R"(],"selected_workspace_slug":" two ","identity":{"b":1,"a":2})"),
       "acme", "",
       {"exchange-succeeded", "main-navigation-requested"},
       {{"access_token", kAccess}, {"session_token", kRefresh}, {"workspace_slug", "two"}},
       R"({"auto_selected_slug":"two","identity":{"a":2,"b":1},"workspaces":[{"id":"1","name":"One","plan":"pro","slug":"one"},{"id":"2","name":null,"slug":"two"}]})",
       true},
      {"the callback's slug beside a blank selected one", 200,
       data_with(tokens() + R"(,"workspaces":[)" + w1 + "," + w2 + R"(],"selected_workspace_slug":"  ")"),
       "acme", "", {"exchange-succeeded", "main-navigation-requested"},
       {{"access_token", kAccess}, {"session_token", kRefresh}, {"workspace_slug", "acme"}},
       R"({"auto_selected_slug":"acme","identity":null,"workspaces":[{"id":"1","name":"One","plan":"pro","slug":"one"},{"id":"2","name":null,"slug":"two"}]})",
       true},
      {"one workspace chooses itself", 200, data_with(tokens() + R"(,"workspaces":[)" + w1 + "]"), std::nullopt, "",
       {"exchange-succeeded", "main-navigation-requested"},
       {{"access_token", kAccess}, {"session_token", kRefresh}, {"workspace_slug", "one"}},
       R"({"auto_selected_slug":"one","identity":null,"workspaces":[{"id":"1","name":"One","plan":"pro","slug":"one"}]})",
       true},
      {"two workspaces choose nothing; the session token stands in", 200,
       data_with(std::string(R"("access_token":")") + kAccess + R"(","refresh_token":"  ","session_token":" )" + kRefresh +
                 R"( ","workspaces":[)" + w1 + "," + w2 + "]"),
       std::nullopt, "", {"exchange-succeeded"},
       {{"access_token", kAccess}, {"session_token", kRefresh}, {"workspace_slug", "kept"}},
       R"({"auto_selected_slug":null,"identity":null,"workspaces":[{"id":"1","name":"One","plan":"pro","slug":"one"},{"id":"2","name":null,"slug":"two"}]})",
       false},
      {"401 with a long body", 401, long_body, std::nullopt,
       "backend: exchange failed with status 401 Unauthorized: " + std::string(240, 'x'),
       {"exchange-http-failed", "exchange-command-failed"}, {{"workspace_slug", "kept"}}, "", false},
      {"a redirect is not followed", 302, "", std::nullopt, "backend: exchange failed with status 302 Found: ",
       {"exchange-http-failed", "exchange-command-failed"}, {{"workspace_slug", "kept"}}, "", false},
      {"not JSON", 200, std::string("<html>") + kAccess, std::nullopt,
       "backend: exchange response was not valid JSON: parse error at line 1, column 1; body: <{size} bytes>",
       {"exchange-command-failed"}, {{"workspace_slug", "kept"}}, "", false},
      {"a duplicate key", 200, data_with(tokens() + R"(,"access_token":"other")"), std::nullopt,
       "backend: exchange response was not valid JSON: duplicate field `access_token` in struct ExchangeData; body: <{size} bytes>",
       {"exchange-command-failed"}, {{"workspace_slug", "kept"}}, "", false},
      {"a null refresh token", 200, data_with(std::string(R"("access_token":")") + kAccess + R"(","refresh_token":null)"),
       std::nullopt,
       "backend: exchange response was not valid JSON: invalid type: null, expected a string for field `refresh_token` in "
       "struct ExchangeData; body: <{size} bytes>",
       {"exchange-command-failed"}, {{"workspace_slug", "kept"}}, "", false},
      {"ok false without error", 200, R"({"ok":false})", std::nullopt, "backend: exchange returned ok=false with no error",
       {"exchange-command-failed"}, {{"workspace_slug", "kept"}}, "", false},
      {"no ok at all", 200, R"({"data":{)" + tokens() + "}}", std::nullopt, "backend: exchange returned ok=false with no error",
       {"exchange-command-failed"}, {{"workspace_slug", "kept"}}, "", false},
      {"ok false with an error text", 200, R"({"ok":false,"error":"code expired"})", std::nullopt, "backend: code expired",
       {"exchange-command-failed"}, {{"workspace_slug", "kept"}}, "", false},
      {"error as an object", 200, R"({"ok":false,"error":{"message":"x"}})", std::nullopt,
       "backend: exchange returned ok=false with no error", {"exchange-command-failed"}, {{"workspace_slug", "kept"}}, "",
       false},
      {"ok true and data null", 200, R"({"ok":true,"data":null,"error":"later"})", std::nullopt, "backend: later",
       {"exchange-command-failed"}, {{"workspace_slug", "kept"}}, "", false},
      {"a blank access token", 200, data_with(std::string(R"("access_token":"  ","refresh_token":")") + kRefresh + "\""),
       std::nullopt, "backend: exchange response did not include access_token",
       {"exchange-missing-access-token", "exchange-command-failed"}, {{"workspace_slug", "kept"}}, "", false},
      {"a blank refresh token", 200, data_with(std::string(R"("access_token":")") + kAccess + R"(","session_token":" ")"),
       std::nullopt, "backend: exchange response did not include refresh_token",
       {"exchange-missing-refresh-token", "exchange-command-failed"}, {{"workspace_slug", "kept"}}, "", false},
  };
}

TEST(Exchange, AgainstALoopbackApiOrigin) {
  for (auto c : cases()) {
    SCOPED_TRACE(c.name);
    // Puts the body's length, as text, in place of the six-character "{size}".
    if (auto at = c.error.find("{size}"); at != std::string::npos) c.error.replace(at, 6, std::to_string(c.body.size()));
    ScriptedApi api;
    // The fourth field is the redirect target, used only for the 302 answer.
    api.answer(kExchange, {c.status, c.body, "application/json", c.status == 302 ? api.origin() + "/elsewhere" : ""});
    AuthEnv e(api.origin());
    e.keychain.put("workspace_slug", "kept");
    // The picker page, with its query and fragment, must be replaced by index.html on success.
    ASSERT_TRUE(e.app.create_window(auth_test::window_at("main", "app://localhost/workspace-picker.html?x=1#top")));
    // Clears calls from the setup so only the exchange's window calls are compared.
    e.app.clear_calls();

    // Trace-level logging exposes the most log lines to the secret check below; info is restored
    // afterwards.
    host::log::set_filter("trace");
    ::testing::internal::CaptureStderr();
    quibel::auth::exchange_task(e.env, AuthCallback{"the-code", "st", c.callback_slug}, kVerifier);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    host::log::set_filter("info");

    // The request: the code, the verifier and the callback's slug, as sorted JSON.
    const auto received = api.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].path, kExchange);
    EXPECT_EQ(received[0].headers.at("Content-Type"), "application/json");
    EXPECT_EQ(received[0].headers.count("User-Agent"), 0u);
    // Sorted keys; workspace_slug is present only when the callback carried a slug.
    EXPECT_EQ(received[0].body, std::string(R"({"code":"the-code","code_verifier":")") + kVerifier + "\"" +
                                    (c.callback_slug ? R"(,"workspace_slug":")" + *c.callback_slug + "\"" : "") + "}");

    std::vector<std::string> names;
    std::string records_text;
    for (const auto& r : e.state->take_desktop_auth_debug_events()) {
      names.push_back(r["event"]);
      records_text += quibel::auth::compact(r);
    }
    std::vector<std::string> expected{"exchange-started"};
    expected.insert(expected.end(), c.records.begin(), c.records.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(e.keychain.items(), c.keychain);
    // An empty Record prints as "null", the expected text when no handoff was stored.
    EXPECT_EQ(quibel::auth::compact(e.state->take_desktop_auth_handoff().value_or(Record())),
              c.handoff.empty() ? "null" : c.handoff);

    std::string events;
    for (const auto& call : e.app.calls()) events += call + "\n";
    if (c.error.empty()) {
      EXPECT_EQ(e.emitted("auth:succeeded"), (std::vector<std::string>{c.handoff}));
      EXPECT_TRUE(e.emitted("auth:failed").empty());
    } else {
      // The error text appears, JSON-escaped, among the records.
      EXPECT_THAT(records_text, ::testing::HasSubstr(Record(c.error).dump()));
      EXPECT_EQ(e.emitted("auth:failed"), (std::vector<std::string>{"\"exchange-command-failed\""}));
      EXPECT_THAT(logged, ::testing::HasSubstr("auth exchange failed: " + c.error));
    }
    EXPECT_EQ(events.find("window main navigate app://localhost/index.html\nwindow main show\nwindow main focus") !=
                  std::string::npos,
              c.navigated);

    std::ifstream file(e.log_file());
    const std::string lines((std::istreambuf_iterator<char>(file)), {});
    // One log file line per record, starting with exchange-started.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), static_cast<long>(expected.size()));
    for (const char* secret : {kAccess, kRefresh, kVerifier, "the-code"}) {
      for (const std::string& where : std::vector<std::string>{records_text, events, logged, lines})
        EXPECT_EQ(where.find(secret), std::string::npos) << secret << " in " << where;
    }
  }
}

TEST(Exchange, KeychainRefusalsAreReportedAsSuchAndLeaveNoMixedSession) {
  ScriptedApi api;
  api.answer(kExchange, {200, data_with(tokens()), "application/json", {}});
  // Fails the keychain write of each token in turn, with both tokens already stored from an
  // earlier session.
  for (const char* failing : {"set access_token", "set session_token"}) {
    SCOPED_TRACE(failing);
    AuthEnv e(api.origin());
    e.keychain.put("access_token", "old-access");
    e.keychain.put("session_token", "old-refresh");
    e.keychain.fail(failing);
    quibel::auth::exchange_task(e.env, AuthCallback{"c", "s", std::nullopt}, "v");
    EXPECT_EQ(e.taken_events(), (std::vector<std::string>{"exchange-started", "exchange-keychain-refused"}));
    EXPECT_EQ(e.emitted("auth:failed"), (std::vector<std::string>{"\"exchange-keychain-refused\""}));
    // Never the new access token beside the old refresh token.
    const auto items = e.keychain.items();
    // A missing access token compares as "", which is never kAccess.
    EXPECT_NE(items.count("access_token") ? items.at("access_token") : "", kAccess);
  }
}

TEST(Exchange, NavigationFailureAfterSuccessIsRecordedAndTheSignInStands) {
  ScriptedApi api;
  api.answer(kExchange, {200, data_with(tokens() + R"(,"selected_workspace_slug":"acme")"), "application/json", {}});
  // Without a main window, navigation cannot happen, but the exchange still succeeds and the
  // chosen slug is saved.
  AuthEnv e(api.origin());  // no main window
  ASSERT_TRUE(quibel::auth::run_exchange(e.env, AuthCallback{"c", "s", std::nullopt}, "v"));
  const auto records = e.state->take_desktop_auth_debug_events();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2]["event"], "main-navigation-failed");
  EXPECT_EQ(records[2]["data"], Record({{"message", "backend: main window is unavailable"}}));
  EXPECT_EQ(e.keychain.items().at("workspace_slug"), "acme");
}

TEST(SignInCommand, RecordsTheAttemptDropsTheOldHandoffAndOpensTheBrowser) {
  AuthEnv e("https://api.example", "https://web.example");
  // An earlier handoff, a queued record and a log file line stand in for a previous attempt.
  e.state->store_desktop_auth_handoff({{"old", true}});
  e.state->record_desktop_auth_debug({{"event", "earlier"}});
  std::filesystem::create_directories(e.log_file().parent_path());
  std::ofstream(e.log_file()) << "old line\n";

  ASSERT_TRUE(quibel::auth::cmd_sign_in_with_browser(e.env));
  EXPECT_FALSE(e.state->take_desktop_auth_handoff());
  ASSERT_EQ(e.opened.size(), 1u);
  EXPECT_TRUE(e.opened[0].starts_with("https://web.example/login?desktop=1&client_id=quibel-desktop&code_challenge="));
  const auto records = e.state->take_desktop_auth_debug_events();
  // Starting an attempt keeps queued records but drops the handoff.
  ASSERT_EQ(records.size(), 2u);  // the earlier record stays queued
  EXPECT_EQ(records[1]["event"], "sign-in-started");
  EXPECT_EQ(records[1]["data"], Record({{"clientId", "quibel-desktop"}, {"redirectUri", "quibel://auth/callback"},
                                        {"stateLength", 43}}));
  std::ifstream file(e.log_file());
  std::string first;
  std::getline(file, first);
  // The log file was truncated, so its first line is now this attempt's record.
  EXPECT_TRUE(first.starts_with(R"({"data":{"clientId")")) << first;  // the old line is gone

  e.open_failure = "no browser";
  auto failed = quibel::auth::cmd_sign_in_with_browser(e.env);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "shell: no web browser could be opened to sign in (no browser)");
}

// An opener whose text quotes the whole address: the query with the attempt's state and challenge
// reaches neither the diagnostics nor the page, and the attempt stays pending.
TEST(SignInCommand, ABrowserThatCannotBeOpenedIsRecordedAndNamedWithoutTheAttemptsSecrets) {
  AuthEnv e("https://api.example", "https://web.example");
  // A copy of the services, so replacing open_url affects only this environment.
  auto services = std::make_shared<quibel::auth::Services>(*e.services);
  std::string asked;
  services->open_url = [&asked](const std::string& url) -> host::VoidResult {
    asked = url;
    return quibel::err("cannot open \"" + url + "\": Operation not supported");
  };
  e.env.services = services;

  auto failed = quibel::auth::cmd_sign_in_with_browser(e.env);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), quibel::auth::AuthCommandError::Kind::Shell);
  // The opener quoted the full address, but the reported reason keeps only the part before the
  // query.
  const std::string reason = "cannot open \"https://web.example/login\": Operation not supported";
  EXPECT_EQ(failed.error().text(), "shell: no web browser could be opened to sign in (" + reason + ")");

  const auto records = e.state->take_desktop_auth_debug_events();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["event"], "browser-open-failed");
  EXPECT_EQ(records[1]["data"], Record({{"reason", reason}}));
  std::ifstream file(e.log_file());
  const std::string lines((std::istreambuf_iterator<char>(file)), {});
  EXPECT_NE(lines.find("browser-open-failed"), std::string::npos);
  // The attempt's state is the 43 characters following "&state=" in the address that was opened.
  const std::string state = asked.substr(asked.find("&state=") + 7, 43);
  for (const std::string& secret : {asked.substr(asked.find('?')), state}) {
    EXPECT_EQ(lines.find(secret), std::string::npos) << secret;
    EXPECT_EQ(failed.error().text().find(secret), std::string::npos) << secret;
  }
  // The open failed, yet the attempt is still pending, so its state can be consumed once.
  EXPECT_TRUE(e.state->consume(state).has_value());
}

}  // namespace
