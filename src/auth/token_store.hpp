// The three session values in the user's keychain (Secret Service): access token, refresh token and
// workspace slug. Stateless: every call opens the item afresh. Every call blocks its thread for one
// keychain round trip, so never call it on the main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "host/keychain.hpp"
#include "support/result.hpp"

namespace quibel::auth {

// The keychain layer's failure, worded as the page and the diagnostics log see it.
struct TokenStoreError {
  std::string detail;  // the keychain layer's own text for the failure
  std::string text() const { return "keyring: " + detail; }
  // The form logs show: the variant and the wrapped failure.
  std::string debug() const { return "Keyring(" + detail + ")"; }
};

class TokenStore {
 public:
  using Value = Result<std::optional<std::string>, TokenStoreError>;
  using Done = Result<void, TokenStoreError>;

  static Value get_access_token();
  static Done set_access_token(const std::string& value);
  static Done clear_access_token();

  // The item "session_token" holds the refresh token.
  static Value get_session_token();
  static Done set_session_token(const std::string& value);
  static Done clear_session_token();

  static Value get_workspace_slug();
  static Done set_workspace_slug(const std::string& value);
  static Done clear_workspace_slug();

  // The keychain every operation goes to: the Secret Service unless replaced (tests). Gives the one
  // it replaces, null when none was in use yet, so a test can put it back.
  static std::shared_ptr<host::Keychain> use_keychain(std::shared_ptr<host::Keychain> keychain);
};

}  // namespace quibel::auth
