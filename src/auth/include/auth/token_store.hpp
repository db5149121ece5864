// The three session values in the user's keychain: access token, refresh token and workspace slug.
// Keeps no values: every call opens the item afresh. Every call blocks its thread for one keychain
// round trip, so it belongs on the blocking pool and never runs on the main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "host/app.hpp"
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

  // The items of this build's service (kKeychainService) in `keychain`: the Secret Service in the
  // shell, the double in tests. Copies share the keychain.
  explicit TokenStore(std::shared_ptr<host::Keychain> keychain);
  // The same, holding the thread rule of `app`: a call on its main thread stops the process in every
  // build that checks thread rules (host/core/thread_check.hpp). The shell's store is made so.
  TokenStore(std::shared_ptr<host::Keychain> keychain, const host::App& app);

  Value get_access_token() const;
  Done set_access_token(const std::string& value) const;
  Done clear_access_token() const;

  // The item "session_token" holds the refresh token.
  Value get_session_token() const;
  Done set_session_token(const std::string& value) const;
  Done clear_session_token() const;

  Value get_workspace_slug() const;
  Done set_workspace_slug(const std::string& value) const;
  Done clear_workspace_slug() const;

 private:
  Value get(const char* account) const;
  Done set(const char* account, const std::string& value) const;
  Done clear(const char* account) const;
  void check_thread() const;

  std::shared_ptr<host::Keychain> keychain_;
  const host::App* app_ = nullptr;  // the application outlives every store
};

// The three items as one read of them found them.
struct SessionReads {
  TokenStore::Value access_token;
  TokenStore::Value session_token;  // the refresh token
  TokenStore::Value workspace_slug;
};
// Reads the access token, then the session item, then the workspace slug.
SessionReads read_session(const TokenStore& tokens);

}  // namespace quibel::auth
