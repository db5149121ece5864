// Backends over the host double for tests that set the shell up: the keychain given (in memory), and
// an opener, file manager and notification service that refuse every call, as on a machine without
// a desktop, so that setup takes the plain notification path.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/testing/fake_keychain.hpp"
#include "main/backends.hpp"

namespace quibel::testing {

inline constexpr const char* kNoDesktop = "no desktop in this test";

class RefusingDesktop final : public host::FileManager, public host::Notifications {
 public:
  Result<void, std::string> reveal(const std::filesystem::path&) override { return err(std::string(kNoDesktop)); }
  host::VoidResult show(const std::string&, const std::string&) override { return err(std::string(kNoDesktop)); }
};

inline shell::Backends double_backends(
    std::shared_ptr<host::Keychain> keychain = std::make_shared<host::testing::FakeKeychain>()) {
  auto desktop = std::make_shared<RefusingDesktop>();
  auto refuse = [](const auto&) -> host::VoidResult { return err(std::string(kNoDesktop)); };
  return {[keychain = std::move(keychain)](std::stop_token) { return keychain; },
          refuse,
          {[](const std::string&) { return std::optional<std::string>(); }, refuse},
          desktop,
          [desktop](std::string, std::string) { return desktop; },
          [](host::NotificationCenterOptions, host::NotificationResponseHandler)
              -> Result<std::shared_ptr<host::NotificationCenter>, std::string> { return err(std::string(kNoDesktop)); }};
}

}  // namespace quibel::testing
