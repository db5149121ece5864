#include "host/testing/fake_keychain.hpp"

namespace host::testing {

std::optional<KeychainError> FakeKeychain::failure(const std::string& account) const {
  auto it = failures_.find(account);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

Keychain::Read FakeKeychain::read(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  if (auto f = failure(account)) return quibel::err(*f);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Keychain::Done FakeKeychain::write(const std::string& service, const std::string& account, std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (auto f = failure(account)) return quibel::err(*f);
  items_[{service, account}] = std::string(secret);
  return {};
}

Keychain::Done FakeKeychain::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  if (auto f = failure(account)) return quibel::err(*f);
  items_.erase({service, account});
  return {};
}

void FakeKeychain::fail(const std::string& account, KeychainError error) {
  std::lock_guard lock(mutex_);
  failures_[account] = std::move(error);
}

std::optional<std::string> FakeKeychain::item(const std::string& service, const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

}  // namespace host::testing
