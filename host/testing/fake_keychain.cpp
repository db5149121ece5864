/*
 * In-memory keychain keyed by (service, account). It logs each read, write and remove, and can
 * inject errors per account or per operation and account. Every operation locks first, then goes
 * through begin, which records the call and picks any injected error. put and item reach the store
 * directly, with no logging or failures.
 */
#include "host/testing/fake_keychain.hpp"

namespace host::testing {

// Callers already hold mutex_. An account-wide failure wins over an operation-specific one, and
// the service is ignored when matching. The call is logged even when it fails.
std::optional<KeychainError> FakeKeychain::begin(Op op, const std::string& service, const std::string& account) {
  calls_.push_back({op, service, account});
  if (auto it = failures_.find(account); it != failures_.end()) return it->second;
  if (auto it = op_failures_.find({op, account}); it != op_failures_.end()) return it->second;
  return std::nullopt;
}

Keychain::Read FakeKeychain::read(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  if (auto f = begin(Op::Read, service, account)) return quibel::err(*f);
  auto it = items_.find({service, account});
  // A missing item is a success with an empty optional, not an error.
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Keychain::Done FakeKeychain::write(const std::string& service, const std::string& account, std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (auto f = begin(Op::Write, service, account)) return quibel::err(*f);
  items_[{service, account}] = std::string(secret);
  return {};
}

Keychain::Done FakeKeychain::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  if (auto f = begin(Op::Remove, service, account)) return quibel::err(*f);
  // Removing an absent item still succeeds.
  items_.erase({service, account});
  return {};
}

void FakeKeychain::fail(const std::string& account, KeychainError error) {
  std::lock_guard lock(mutex_);
  failures_[account] = std::move(error);
}

void FakeKeychain::fail(Op op, const std::string& account, KeychainError error) {
  std::lock_guard lock(mutex_);
  op_failures_[{op, account}] = std::move(error);
}

std::optional<std::string> FakeKeychain::item(const std::string& service, const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

// Seeds the store without logging a call or applying any failure.
void FakeKeychain::put(const std::string& service, const std::string& account, std::string_view secret) {
  std::lock_guard lock(mutex_);
  items_[{service, account}] = std::string(secret);
}

std::vector<FakeKeychain::Call> FakeKeychain::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeKeychain::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

}  // namespace host::testing
