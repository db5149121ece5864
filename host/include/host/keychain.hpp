// The user's keychain: secrets addressed by a service and an account name, kept as bytes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace host {

struct KeychainError {
  // Unavailable: no keychain to reach (no bus, no service, locked or missing keyring, no answer in
  // time). Failure: the keychain answered with an error.
  enum class Kind { Unavailable, Failure };
  Kind kind;
  std::string message;  // the keychain's own words; never holds a secret
};

// Thread: never the main thread. Each call blocks its thread for a few keychain round trips, at most
// for the time limit of the backend, and opens the item afresh: nothing is cached.
class Keychain {
 public:
  using Read = quibel::Result<std::optional<std::string>, KeychainError>;
  using Done = quibel::Result<void, KeychainError>;

  virtual ~Keychain() = default;
  // The secret's bytes as stored; nullopt when there is no such item.
  virtual Read read(const std::string& service, const std::string& account) = 0;
  // Creates the item or replaces its secret.
  virtual Done write(const std::string& service, const std::string& account, std::string_view secret) = 0;
  // Succeeds as well when there is no such item.
  virtual Done remove(const std::string& service, const std::string& account) = 0;
};

// The Secret Service (org.freedesktop.secrets) of the session bus, items in its default collection.
// A call that gets no answer within `time_limit`, or that is in flight or made once `stop` is
// requested, is given up and reported Unavailable. Any process of the same user can read these
// items: the Secret Service has no per-application access control.
std::shared_ptr<Keychain> secret_service_keychain(std::chrono::milliseconds time_limit = std::chrono::seconds(10),
                                                  std::stop_token stop = {});

}  // namespace host
