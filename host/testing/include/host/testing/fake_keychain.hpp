// An in-memory keychain for unit tests of the shell's logic: items by (service, account), and
// failures that tests switch on per account.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "host/keychain.hpp"

namespace host::testing {

class FakeKeychain final : public Keychain {
 public:
  Read read(const std::string& service, const std::string& account) override;
  Done write(const std::string& service, const std::string& account, std::string_view secret) override;
  Done remove(const std::string& service, const std::string& account) override;

  // Every later call for `account` fails with `error`.
  void fail(const std::string& account, KeychainError error);
  // The stored bytes, without going through a call.
  std::optional<std::string> item(const std::string& service, const std::string& account) const;

 private:
  std::optional<KeychainError> failure(const std::string& account) const;

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::map<std::string, KeychainError> failures_;
};

}  // namespace host::testing
