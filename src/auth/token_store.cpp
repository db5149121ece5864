/*
 * Implements TokenStore on a host keychain. Each get, set and clear of the three items becomes one
 * keychain read, write or remove under the compiled-in service name and a fixed account name,
 * after a main-thread check. Keychain failures become a TokenStoreError, worded by whether storage
 * was unavailable or failed otherwise. read_session gathers the three reads into one SessionReads.
 */
#include "auth/token_store.hpp"

#include <utility>

#include "host/core/thread_check.hpp"
#include "packaged/build_settings.hpp"
#include "support/text.hpp"

namespace quibel::auth {
namespace {

TokenStoreError store_error(const host::KeychainError& e) {
  // Unavailable storage gets its own wording; every other keychain failure shares the generic one.
  if (e.kind == host::KeychainError::Kind::Unavailable) {
    return {"Couldn't access platform secure storage: " + e.message};
  }
  return {"Platform secure storage failure: " + e.message};
}

// Compiled in, never looked up: the application identifier, with a suffix of its own in a
// development build, whose tokens must never be a product build's.
const std::string kService(packaged::build::kKeychainService);

}  // namespace

TokenStore::TokenStore(std::shared_ptr<host::Keychain> keychain) : keychain_(std::move(keychain)) {}
TokenStore::TokenStore(std::shared_ptr<host::Keychain> keychain, const host::App& app)
    : keychain_(std::move(keychain)), app_(&app) {}

void TokenStore::check_thread() const {
  // A keychain round trip there would hold up every window and page call.
  if (app_ != nullptr && host::thread_checks() && app_->on_main_thread()) {
    host::thread_rule_violation("the token store is called on the main thread; keychain calls run on the blocking pool");
  }
}

TokenStore::Value TokenStore::get(const char* account) const {
  check_thread();
  auto read = keychain_->read(kService, account);
  if (!read) return err(store_error(read.error()));
  // A stored value that is not valid UTF-8 is an error, not an absent item. A missing item passes
  // through as an empty optional.
  if (*read && !support::is_valid_utf8(**read)) return err(TokenStoreError{"Data is not UTF-8 encoded"});
  return std::move(*read);
}

TokenStore::Done TokenStore::set(const char* account, const std::string& value) const {
  check_thread();
  auto written = keychain_->write(kService, account, value);
  if (!written) return err(store_error(written.error()));
  return {};
}

TokenStore::Done TokenStore::clear(const char* account) const {
  check_thread();
  auto removed = keychain_->remove(kService, account);
  if (!removed) return err(store_error(removed.error()));
  return {};
}

TokenStore::Value TokenStore::get_access_token() const { return get("access_token"); }
TokenStore::Done TokenStore::set_access_token(const std::string& value) const { return set("access_token", value); }
TokenStore::Done TokenStore::clear_access_token() const { return clear("access_token"); }

TokenStore::Value TokenStore::get_session_token() const { return get("session_token"); }
TokenStore::Done TokenStore::set_session_token(const std::string& value) const { return set("session_token", value); }
TokenStore::Done TokenStore::clear_session_token() const { return clear("session_token"); }

TokenStore::Value TokenStore::get_workspace_slug() const { return get("workspace_slug"); }
TokenStore::Done TokenStore::set_workspace_slug(const std::string& value) const { return set("workspace_slug", value); }
TokenStore::Done TokenStore::clear_workspace_slug() const { return clear("workspace_slug"); }

SessionReads read_session(const TokenStore& tokens) {
  // The reads run in order: access, refresh, slug. Each keeps its own result, so one failure does
  // not stop the others.
  return {tokens.get_access_token(), tokens.get_session_token(), tokens.get_workspace_slug()};
}

}  // namespace quibel::auth
