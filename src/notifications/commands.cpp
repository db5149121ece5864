#include "notifications/commands.hpp"

#include "packaged/config.hpp"

namespace quibel::notifications {

Result<void, std::string> cmd_show_native_notification(host::Notifications& plugin, const std::string& title,
                                                       const std::string& body) {
  if (auto shown = plugin.show(title, body); !shown) return err("notification plugin: " + shown.error());
  return {};
}

host::Json cmd_take_pending_notification_click(PendingNotificationClick& pending) {
  auto click = pending.take();
  return click ? click->to_json() : host::Json();
}

std::string cmd_notification_authorization() { return "unknown"; }

std::string notification_settings_address() {
  return "x-apple.systempreferences:com.apple.Notifications-Settings.extension?id=" +
         std::string(packaged::config().identity.identifier);
}

Result<void, std::string> cmd_open_notification_settings(
    const std::function<host::VoidResult(const std::string&)>& open_url) {
  const std::string address = notification_settings_address();
  if (auto opened = open_url(address); !opened) return err("could not open " + address + ": " + opened.error());
  return {};
}

}  // namespace quibel::notifications
