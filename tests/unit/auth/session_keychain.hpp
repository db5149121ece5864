// The token store's keychain during one test: an in-memory FakeKeychain, handed to the code under
// test as the assembly hands it the Secret Service (store()). Seen through the store's item names
// ("access_token", "session_token", "workspace_slug") and its call names ("get access_token",
// "set session_token", "clear workspace_slug"), never a value.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "auth/token_store.hpp"
#include "host/testing/fake_keychain.hpp"
#include "packaged/build_settings.hpp"

namespace quibel::testing {

class SessionKeychain {
 public:
  using Op = host::testing::FakeKeychain::Op;
  static constexpr std::string_view kService = packaged::build::kKeychainService;
  static constexpr const char* kItems[] = {"access_token", "session_token", "workspace_slug"};

  SessionKeychain() = default;
  SessionKeychain(const SessionKeychain&) = delete;
  SessionKeychain& operator=(const SessionKeychain&) = delete;

  // The session items of this keychain.
  auth::TokenStore store() const { return auth::TokenStore(fake_); }

  // Stores a value without a logged call.
  void put(const std::string& item, const std::string& value) { fake_->put(std::string(kService), item, value); }
  // The stored items, by name.
  std::map<std::string, std::string> items() const {
    std::map<std::string, std::string> all;
    for (const char* item : kItems) {
      if (auto value = fake_->item(std::string(kService), item)) all[item] = *value;
    }
    return all;
  }
  // Makes a call ("get session_token", "clear access_token", or "*" for every call) fail from now on.
  void fail(const std::string& call, host::KeychainError error = {host::KeychainError::Kind::Unavailable,
                                                                    "no Secret Service"}) {
    if (call == "*") {
      for (const char* item : kItems) fake_->fail(item, error);
      return;
    }
    const auto space = call.find(' ');
    fake_->fail(op_of(call.substr(0, space)), call.substr(space + 1), std::move(error));
  }
  // The calls made so far, oldest first.
  std::vector<std::string> calls() const {
    std::vector<std::string> names;
    for (const auto& c : fake_->calls()) names.push_back(name_of(c.op) + " " + c.account);
    return names;
  }
  void clear_calls() { fake_->clear_calls(); }

 private:
  static Op op_of(const std::string& name) {
    if (name == "get") return Op::Read;
    if (name == "set") return Op::Write;
    if (name == "clear") return Op::Remove;
    throw std::invalid_argument("no keychain call " + name);
  }
  static std::string name_of(Op op) {
    switch (op) {
      case Op::Read: return "get";
      case Op::Write: return "set";
      case Op::Remove: return "clear";
    }
    return "?";
  }

  std::shared_ptr<host::testing::FakeKeychain> fake_ = std::make_shared<host::testing::FakeKeychain>();
};

}  // namespace quibel::testing
