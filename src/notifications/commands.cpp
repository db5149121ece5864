#include "notifications/commands.hpp"

#include "packaged/config.hpp"

namespace quibel::notifications {

Result<void, std::string> cmd_show_native_notification(host::Notifications& plugin, const std::string& title,
                                                       const std::string& body) {
  if (auto shown = plugin.show(title, body); !shown) return err("notification plugin: " + shown.error());
  return {};
}

void cmd_clear_native_notification(host::App& app, const std::string& tag) {
  if (auto center = native::center(app)) native::remove_delivered(*center, tag);
}

host::Json cmd_take_pending_notification_click(PendingNotificationClick& pending) {
  auto click = pending.take();
  return click ? click->to_json() : host::Json();
}

void cmd_request_notification_authorization(host::App& app) {
  if (auto center = native::center(app)) native::request_authorization(*center);
}

std::string cmd_notification_authorization(host::App& app, std::chrono::milliseconds limit) {
  auto center = native::center(app);
  if (!center) return std::string(native::to_string(native::Authorization::Unknown));
  return std::string(native::to_string(native::authorization(native::query_authorization(*center), limit)));
}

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
