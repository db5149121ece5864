#include "auth/token_store.hpp"

#include <mutex>
#include <utility>

#include "support/text.hpp"

namespace quibel::auth {
namespace {

// Equals the application identifier; compiled in, never looked up.
constexpr const char* kService = "ai.quibel.desktop";

std::mutex keychain_mutex;
std::shared_ptr<host::Keychain> current_keychain;

std::shared_ptr<host::Keychain> keychain() {
  std::lock_guard lock(keychain_mutex);
  if (!current_keychain) current_keychain = host::secret_service_keychain();
  return current_keychain;
}

TokenStoreError store_error(const host::KeychainError& e) {
  if (e.kind == host::KeychainError::Kind::Unavailable) {
    return {"Couldn't access platform secure storage: " + e.message};
  }
  return {"Platform secure storage failure: " + e.message};
}

TokenStore::Value get(const char* account) {
  auto read = keychain()->read(kService, account);
  if (!read) return err(store_error(read.error()));
  if (*read && !support::is_valid_utf8(**read)) return err(TokenStoreError{"Data is not UTF-8 encoded"});
  return std::move(*read);
}

TokenStore::Done set(const char* account, const std::string& value) {
  auto written = keychain()->write(kService, account, value);
  if (!written) return err(store_error(written.error()));
  return {};
}

TokenStore::Done clear(const char* account) {
  auto removed = keychain()->remove(kService, account);
  if (!removed) return err(store_error(removed.error()));
  return {};
}

}  // namespace

std::shared_ptr<host::Keychain> TokenStore::use_keychain(std::shared_ptr<host::Keychain> keychain) {
  std::lock_guard lock(keychain_mutex);
  return std::exchange(current_keychain, std::move(keychain));
}

TokenStore::Value TokenStore::get_access_token() { return get("access_token"); }
TokenStore::Done TokenStore::set_access_token(const std::string& value) { return set("access_token", value); }
TokenStore::Done TokenStore::clear_access_token() { return clear("access_token"); }

TokenStore::Value TokenStore::get_session_token() { return get("session_token"); }
TokenStore::Done TokenStore::set_session_token(const std::string& value) { return set("session_token", value); }
TokenStore::Done TokenStore::clear_session_token() { return clear("session_token"); }

TokenStore::Value TokenStore::get_workspace_slug() { return get("workspace_slug"); }
TokenStore::Done TokenStore::set_workspace_slug(const std::string& value) { return set("workspace_slug", value); }
TokenStore::Done TokenStore::clear_workspace_slug() { return clear("workspace_slug"); }

}  // namespace quibel::auth
