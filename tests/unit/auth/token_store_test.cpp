// How the store words the keychain's failures; the real Secret Service is tested in
// tests/integration/auth.
#include "auth/token_store.hpp"

#include <gtest/gtest.h>

#include "host/core/thread_check.hpp"
#include "host/testing/fake_app.hpp"
#include "host/testing/fake_keychain.hpp"
#include "packaged/build_settings.hpp"

namespace {

using quibel::auth::TokenStore;
using Kind = host::KeychainError::Kind;

// The store keeps its items under this same service name, so the item lookups below read the
// store's own entries.
const std::string kService(quibel::packaged::build::kKeychainService);

class TokenStoreWords : public ::testing::Test {
 protected:
  // Declared before the store so it is constructed first. The test keeps this handle to script
  // failures and to read items back.
  std::shared_ptr<host::testing::FakeKeychain> keychain = std::make_shared<host::testing::FakeKeychain>();
  TokenStore store{keychain};
};

TEST_F(TokenStoreWords, KeychainFailuresBecomeTheStoresTexts) {
  // Failures are scripted per item, so only these two keys fail. The Unavailable and Failure kinds
  // get different wording after the "keyring: " prefix.
  keychain->fail("access_token", {Kind::Unavailable, "no bus"});
  keychain->fail("session_token", {Kind::Failure, "it broke"});
  EXPECT_EQ(store.get_access_token().error().text(), "keyring: Couldn't access platform secure storage: no bus");
  EXPECT_EQ(store.set_access_token("x").error().text(), "keyring: Couldn't access platform secure storage: no bus");
  EXPECT_EQ(store.clear_session_token().error().text(), "keyring: Platform secure storage failure: it broke");
  // The debug form wraps the message in Keyring(...) instead of prefixing it.
  EXPECT_EQ(store.get_session_token().error().debug(), "Keyring(Platform secure storage failure: it broke)");
  // Another item is untouched by those failures.
  ASSERT_TRUE(store.set_workspace_slug("acme"));
  EXPECT_EQ(keychain->item(kService, "workspace_slug"), "acme");
}

TEST_F(TokenStoreWords, BytesThatAreNotUtf8AreAReadError) {
  // 0xC3 starts a two-byte UTF-8 sequence that never finishes, so the stored value cannot be read
  // back as text.
  ASSERT_TRUE(keychain->write(kService, "access_token", "ok \xc3"));
  EXPECT_EQ(store.get_access_token().error().text(), "keyring: Data is not UTF-8 encoded");
}

// The shell's store refuses its application's main thread, where a keychain round trip would hold
// up every window; on the blocking pool it works.
TEST(TokenStoreThreads, TheMainThreadIsRefusedAndTheBlockingPoolServed) {
  // The threadsafe style re-executes the test binary for each death check instead of forking a
  // process that may have other threads running.
  if (!host::thread_checks()) GTEST_SKIP() << "release builds check no thread rules";
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  auto keychain = std::make_shared<host::testing::FakeKeychain>();
  host::testing::FakeApp app;
  const TokenStore store(keychain, app);
  app.spawn_blocking([&] {
    ASSERT_TRUE(store.set_workspace_slug("acme"));
    EXPECT_EQ(store.get_workspace_slug()->value_or(""), "acme");
  });
  app.run_pending();
  EXPECT_EQ(keychain->item(kService, "workspace_slug"), "acme");
  // Called from the test's own thread; the expected message shows the store treats it as the main
  // thread and aborts.
  EXPECT_DEATH((void)store.get_access_token(), "token store is called on the main thread");
  EXPECT_DEATH((void)store.set_access_token("x"), "token store is called on the main thread");
  EXPECT_DEATH((void)store.clear_workspace_slug(), "token store is called on the main thread");
}

}  // namespace
