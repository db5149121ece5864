// The one place that picks the concrete host backends; only the executable links it.
#include "main/backends.hpp"

#include "host/gio/opener.hpp"

namespace quibel::shell {

Backends desktop_backends() {
  auto keychain = [](std::stop_token stopping) {
    return host::secret_service_keychain(std::chrono::seconds(10), std::move(stopping));
  };
  return {keychain,
          host::open_uri,
          {host::find_program, host::start_program},
          host::desktop_file_manager(),
          host::freedesktop_notifications,
          host::freedesktop_notification_center};
}

}  // namespace quibel::shell
