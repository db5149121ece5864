// What the tray's tests share: a keychain in memory with failures on demand and every call logged,
// and a fixture that starts each test in English with no unread conversation.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "host/testing/fake_app.hpp"
#include "i18n/i18n.hpp"
#include "tray.hpp"

namespace quibel::tray::testing {

using Value = auth::TokenStore::Value;

// The three shapes a keychain read can take: no item, an item with a value, or a read error.
inline Value absent() { return std::optional<std::string>(); }
inline Value stored(std::string value) { return std::optional<std::string>(std::move(value)); }
inline Value unreadable() { return err(auth::TokenStoreError{"Couldn't access platform secure storage: locked"}); }

// Each account's Value is the item that the getters return and the clears reset. `calls` logs
// every get and clear in order, for example "get access_token".
struct FakeKeychain {
  Value access = absent();
  Value session = absent();
  Value slug = absent();
  // A clear for an account listed here returns an error and leaves the item unchanged.
  std::set<std::string> failing_clears;  // account names
  std::vector<std::string> calls;

  // The lambdas capture `this` and references to the item members, so this FakeKeychain must
  // outlive the Keychain and must not be moved. Any change made to access, session or slug
  // afterwards is seen by later gets. The Keychain gets the three getters first, then the three
  // clears.
  Keychain keychain() {
    auto get = [this](const char* account, Value& item) {
      return [this, account, &item] {
        calls.push_back(std::string("get ") + account);
        return item;
      };
    };
    auto clear = [this](const char* account, Value& item) {
      return [this, account, &item]() -> auth::TokenStore::Done {
        calls.push_back(std::string("clear ") + account);
        if (failing_clears.count(account) != 0) return err(auth::TokenStoreError{"Platform secure storage failure: denied"});
        item = absent();
        return {};
      };
    };
    return {get("access_token", access),        get("session_token", session),        get("workspace_slug", slug),
            clear("access_token", access), clear("session_token", session), clear("workspace_slug", slug)};
  }
};

inline void open_window(host::testing::FakeApp& app, const std::string& label) {
  host::WindowOptions options;
  options.label = label;
  options.url = label == "splash" ? "shell://localhost/splash.html" : "app://localhost/index.html";
  ASSERT_TRUE(app.create_window(options));
}

// Installs the tray over `keychain` and runs the queued work; the outcome given to `done`.
inline Result<void, std::string> install_tray(host::testing::FakeApp& app, FakeKeychain& keychain,
                                              std::function<void()> clear_notifications = {}) {
  // Stays empty if install never calls its callback while the queued work runs, which becomes the
  // "install never finished" error.
  std::optional<Result<void, std::string>> outcome;
  install(app, {keychain.keychain(), std::move(clear_notifications)},
          [&outcome](Result<void, std::string> r) { outcome = std::move(r); });
  app.run_pending();
  if (!outcome) return err(std::string("install never finished"));
  return std::move(*outcome);
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unread count is a global, so it is reset before each test.
    UNREAD_COUNT = 0;
    i18n::set_current("en-US");
  }
  void TearDown() override { i18n::set_current("en-US"); }

  host::testing::FakeApp app;
  FakeKeychain keychain;
};

}  // namespace quibel::tray::testing
