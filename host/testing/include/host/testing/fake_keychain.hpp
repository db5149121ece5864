// An in-memory keychain for unit tests of the shell's logic: items by (service, account), every call
// logged, and failures that tests switch on per account, or per account and operation.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/keychain.hpp"

namespace host::testing {

class FakeKeychain final : public Keychain {
 public:
  enum class Op { Read, Write, Remove };
  struct Call {
    Op op;
    std::string service;
    std::string account;  // never the secret
    bool operator==(const Call&) const = default;
  };

  Read read(const std::string& service, const std::string& account) override;
  Done write(const std::string& service, const std::string& account, std::string_view secret) override;
  Done remove(const std::string& service, const std::string& account) override;

  // Every later call for `account` fails with `error`.
  void fail(const std::string& account, KeychainError error);
  // Every later call of `op` for `account` fails with `error`.
  void fail(Op op, const std::string& account, KeychainError error);
  // The stored bytes, without going through a call.
  std::optional<std::string> item(const std::string& service, const std::string& account) const;
  // Stores bytes without going through a call: not logged, never failing.
  void put(const std::string& service, const std::string& account, std::string_view secret);
  // The calls made so far, oldest first; failed ones too.
  std::vector<Call> calls() const;
  void clear_calls();

 private:
  // Logs the call; the failure switched on for it, if any. Called with the mutex held.
  std::optional<KeychainError> begin(Op op, const std::string& service, const std::string& account);

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::map<std::string, KeychainError> failures_;  // by account, every operation
  std::map<std::pair<Op, std::string>, KeychainError> op_failures_;
  std::vector<Call> calls_;
};

}  // namespace host::testing
