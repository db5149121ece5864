// The platform services the shell's modules are handed at assembly: the keychain, the opener, the
// file manager and the notification service. The executable gives the desktop's (desktop_backends);
// tests give the host double the same way. Nothing else in src/ picks a backend.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "host/file_manager.hpp"
#include "host/keychain.hpp"
#include "host/notifications.hpp"
#include "notifications/commands.hpp"
#include "support/result.hpp"

namespace quibel::shell {

struct Backends {
  // Where the session items live (auth::TokenStore); its calls give up once `stopping` is requested.
  std::function<std::shared_ptr<host::Keychain>(std::stop_token stopping)> keychain;
  // Opens a URI in the user's default application (the browser for sign-in) without waiting for it.
  std::function<host::VoidResult(const std::string& uri)> open_uri;
  // Finds and starts desktop programs (the notification settings).
  notifications::Programs programs;
  std::shared_ptr<host::FileManager> file_manager;
  // Plain notifications sent as `app_name` for the desktop file `desktop_entry`.
  std::function<std::shared_ptr<host::Notifications>(std::string app_name, std::string desktop_entry)> notifications;
  // Connects the notification centre of the native path; fails with the reason it is unusable.
  std::function<Result<std::shared_ptr<host::NotificationCenter>, std::string>(host::NotificationCenterOptions,
                                                                              host::NotificationResponseHandler)>
      notification_center;
};

// The desktop's: the Secret Service, GIO's default handlers, the freedesktop file manager and
// notification service. Defined in quibel_desktop_backends, which only the executable links.
Backends desktop_backends();

}  // namespace quibel::shell
