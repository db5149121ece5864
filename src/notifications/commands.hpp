// The page's notification commands on the plain-notification path: showing sends the title and the
// body to the desktop's notification service; ids, URLs and tags are not used there, so removing by
// tag and asking for permission do nothing and the permission is "unknown".
#pragma once

#include <optional>
#include <string>

#include "host/app.hpp"
#include "host/notifications.hpp"
#include "notifications/click.hpp"

namespace quibel::notifications {

// Blocks for the notification service: never call it on the main thread.
Result<void, std::string> cmd_show_native_notification(host::Notifications& plugin, const std::string& title,
                                                       const std::string& body);
host::Json cmd_take_pending_notification_click(PendingNotificationClick& pending);
// "authorized", "denied", "not_determined" or "unknown".
std::string cmd_notification_authorization();
// The address of the shell's notification settings.
std::string notification_settings_address();
// Opens it with `open_url`; blocks for the opener.
Result<void, std::string> cmd_open_notification_settings(
    const std::function<host::VoidResult(const std::string&)>& open_url);

}  // namespace quibel::notifications
