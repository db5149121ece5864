// How the store words the keychain's failures; the real Secret Service is tested in
// tests/integration/auth.
#include "auth/token_store.hpp"

#include <gtest/gtest.h>

#include "host/testing/fake_keychain.hpp"

namespace {

using quibel::auth::TokenStore;
using Kind = host::KeychainError::Kind;

class TokenStoreWords : public ::testing::Test {
 protected:
  void SetUp() override { TokenStore::use_keychain(keychain); }
  void TearDown() override { TokenStore::use_keychain(nullptr); }
  std::shared_ptr<host::testing::FakeKeychain> keychain = std::make_shared<host::testing::FakeKeychain>();
};

TEST_F(TokenStoreWords, KeychainFailuresBecomeTheStoresTexts) {
  keychain->fail("access_token", {Kind::Unavailable, "no bus"});
  keychain->fail("session_token", {Kind::Failure, "it broke"});
  EXPECT_EQ(TokenStore::get_access_token().error().text(), "keyring: Couldn't access platform secure storage: no bus");
  EXPECT_EQ(TokenStore::set_access_token("x").error().text(), "keyring: Couldn't access platform secure storage: no bus");
  EXPECT_EQ(TokenStore::clear_session_token().error().text(), "keyring: Platform secure storage failure: it broke");
  EXPECT_EQ(TokenStore::get_session_token().error().debug(), "Keyring(Platform secure storage failure: it broke)");
  // Another item is untouched by those failures.
  ASSERT_TRUE(TokenStore::set_workspace_slug("acme"));
  EXPECT_EQ(keychain->item("ai.quibel.desktop", "workspace_slug"), "acme");
}

TEST_F(TokenStoreWords, BytesThatAreNotUtf8AreAReadError) {
  ASSERT_TRUE(keychain->write("ai.quibel.desktop", "access_token", "ok \xc3"));
  EXPECT_EQ(TokenStore::get_access_token().error().text(), "keyring: Data is not UTF-8 encoded");
}

}  // namespace
