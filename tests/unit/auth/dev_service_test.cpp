// A whole sign-in against the loopback dev service: the sign-in page's redirect, the exchange with
// its S256 and single-use checks, and the refresh.
#include <gtest/gtest.h>
#include <httplib.h>

#include "auth/deep_link.hpp"
#include "auth/refresh.hpp"
#include "auth/sign_in.hpp"
#include "auth_env.hpp"
#include "auth_service.hpp"
#include "server_thread.hpp"

namespace {

// Starts the loopback dev auth service for the "acme" workspace on its own port and points a test
// environment at it as both the API and the web origin.
class DevService : public ::testing::Test {
 protected:
  DevService() {
    // Routes are installed on the server before the thread starts serving them.
    service.install(server);
    running.emplace(server);
    // The port is known only once the server is running, and origin() depends on it.
    port = running->port();
    // Built last because its origins need the port; the unique_ptr lets construction wait until
    // then.
    e = std::make_unique<auth_test::AuthEnv>(origin(), origin());
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  quibel::devserver::AuthService service{"acme"};
  httplib::Server server;
  // Held as an optional so the thread can be started in the constructor body, after install.
  std::optional<quibel::devserver::ServerThread> running;
  int port = -1;
  std::unique_ptr<auth_test::AuthEnv> e;
};

TEST_F(DevService, SignsInOnceAndRefreshes) {
  // A main window is needed for the navigation that follows a successful exchange.
  ASSERT_TRUE(e->app.create_window(auth_test::window_at("main", "app://localhost/workspace-picker.html")));
  ASSERT_TRUE(quibel::auth::cmd_sign_in_with_browser(e->env));
  ASSERT_EQ(e->opened.size(), 1u);

  httplib::Client browser("127.0.0.1", port);
  // The client is already bound to the service's host, so only the path and query after the origin
  // are requested.
  auto page = browser.Get(e->opened[0].substr(origin().size()));
  ASSERT_TRUE(page);
  // The dev sign-in page answers with a redirect whose Location is the app's callback link.
  ASSERT_EQ(page->status, 302);
  const std::string link = page->get_header_value("Location");
  ASSERT_TRUE(link.starts_with("quibel://auth/callback?code=")) << link;

  quibel::auth::dispatch_url(e->env, nullptr, quibel::auth::DeepLink(link));
  e->app.run_pending();
  EXPECT_EQ(e->taken_events(), (std::vector<std::string>{"sign-in-started", "callback-received", "exchange-started",
                                                         "exchange-succeeded", "main-navigation-requested"}));
  EXPECT_EQ(service.exchanges(), 1);
  const auto items = e->keychain.items();
  // The refresh token issued by the service is what the keychain keeps under session_token.
  EXPECT_TRUE(service.issued_refresh_token(items.at("session_token")));
  EXPECT_EQ(items.at("workspace_slug"), "acme");

  // The browser opens the link again: a duplicate, and no second exchange.
  quibel::auth::dispatch_url(e->env, nullptr, quibel::auth::DeepLink(link));
  e->app.run_pending();
  EXPECT_EQ(e->taken_events(), (std::vector<std::string>{"callback-received", "callback-duplicate"}));
  EXPECT_EQ(service.exchanges(), 1);

  auto token = quibel::auth::cmd_refresh_access_token(e->env, std::nullopt);
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(e->keychain.items().at("access_token"), *token);
  // The refresh stores a new access token in place of the one the exchange saved.
  EXPECT_NE(*token, items.at("access_token"));
}

TEST_F(DevService, TheExchangeWantsTheRightVerifierAndUsesACodeOnce) {
  const auto params = quibel::auth::PkceParams::generate();
  ASSERT_TRUE(params);
  httplib::Client browser("127.0.0.1", port);
  auto login = [&] {
    // With an empty web origin, the entry address starts at its path, which the client requests on
    // its own host.
    auto page = browser.Get(quibel::auth::browser_sign_in_entry_url({origin(), ""}, *params));  // the path alone
    EXPECT_TRUE(page && page->status == 302);
    auto callback = quibel::auth::parse_auth_callback(quibel::auth::DeepLink(page ? page->get_header_value("Location") : ""));
    EXPECT_TRUE(callback);
    EXPECT_EQ(callback->state, params->state);
    return callback->code;
  };
  auto exchange = [&](const std::string& code, const std::string& verifier) {
    auto r = browser.Post("/api/v1/auth/desktop/exchange",
                          quibel::auth::Record{{"code", code}, {"code_verifier", verifier}}.dump(), "application/json");
    return r ? r->status : -1;
  };
  const std::string first = login();
  // A wrong verifier is refused, and the code is used up all the same.
  EXPECT_EQ(exchange(first, params->verifier + "x"), 400);
  EXPECT_EQ(exchange(first, params->verifier), 400);  // spent by the wrong attempt
  const std::string second = login();
  EXPECT_EQ(exchange(second, params->verifier), 200);
  EXPECT_EQ(exchange(second, params->verifier), 400);
  EXPECT_EQ(service.exchanges(), 1);
  // Every POST is counted as a request, but only the one that succeeded counts as an exchange.
  EXPECT_EQ(service.exchange_requests(), 4);
  auto counts = browser.Get("/__devserver/auth");
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->body, R"({"exchangeRequests":4,"exchanges":1})");
  // A refresh token the service never issued gets 401.
  auto refused = browser.Post("/api/v1/auth/refresh", httplib::Headers{{"X-Quibel-Refresh-Token", "made-up"}}, "", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // A sign-in page request without the PKCE parameters is refused with 400.
  EXPECT_EQ(browser.Get("/login?desktop=1")->status, 400);
}

}  // namespace
