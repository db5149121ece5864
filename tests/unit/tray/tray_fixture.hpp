// What the tray's tests share: the token store's keychain in memory with failures on demand and every
// call logged, and a fixture that starts each test in English with no unread conversation.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "host/testing/fake_app.hpp"
#include "i18n/i18n.hpp"
#include "tray/tray.hpp"
#include "unit/auth/session_keychain.hpp"

namespace quibel::tray::testing {

using Value = auth::TokenStore::Value;
using quibel::testing::SessionKeychain;

inline Value absent() { return std::optional<std::string>(); }
inline Value stored(std::string value) { return std::optional<std::string>(std::move(value)); }
inline Value unreadable() { return err(auth::TokenStoreError{"Couldn't access platform secure storage: locked"}); }

// Makes `item` hold what `value` says: nothing, a value, or a read that fails as `unreadable()`.
inline void keep(SessionKeychain& keychain, const std::string& item, const Value& value) {
  if (!value) {
    keychain.fail("get " + item, {host::KeychainError::Kind::Unavailable, "locked"});
  } else if (*value) {
    keychain.put(item, **value);
  }
}

// Makes every later clear of `item` fail as the keychain refusing it.
inline void fail_clear(SessionKeychain& keychain, const std::string& item) {
  keychain.fail("clear " + item, {host::KeychainError::Kind::Failure, "denied"});
}

inline void open_window(host::testing::FakeApp& app, const std::string& label) {
  host::WindowOptions options;
  options.label = label;
  options.url = label == "splash" ? "shell://localhost/splash.html" : "app://localhost/index.html";
  ASSERT_TRUE(app.create_window(options));
}

// Installs the tray over `keychain`, with the session it holds now as read at start, and runs the
// queued work; the outcome given to `done`. The keychain's log shows the tray's own calls only.
inline Result<void, std::string> install_tray(host::testing::FakeApp& app, SessionKeychain& keychain,
                                              std::function<void()> clear_notifications = {}) {
  const auth::SessionReads at_start = read_session(keychain.store());
  keychain.clear_calls();
  std::optional<Result<void, std::string>> outcome;
  install(app, {keychain.store(), std::move(clear_notifications)}, at_start,
          [&outcome](Result<void, std::string> r) { outcome = std::move(r); });
  app.run_pending();
  if (!outcome) return err(std::string("install never finished"));
  return std::move(*outcome);
}

class TrayTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    UNREAD_COUNT = 0;
    i18n::set_current("en-US");
  }
  void TearDown() override { i18n::set_current("en-US"); }

  host::testing::FakeApp app;
  SessionKeychain keychain;
};

}  // namespace quibel::tray::testing
