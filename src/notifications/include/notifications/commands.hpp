// The page's notification commands. On the native path (a notification centre is installed) they
// show, remove and ask about the centre's notifications; otherwise showing sends the title and the
// body as a plain notification, whose id, URL and tag are not used, and the others do nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.hpp"
#include "host/notifications.hpp"
#include "ipc/command.hpp"
#include "notifications/click.hpp"
#include "notifications/native.hpp"

namespace quibel::notifications {

// The plain path. Blocks for the notification service: never call it on the main thread.
Result<void, std::string> cmd_show_native_notification(host::Notifications& plugin, const std::string& title,
                                                       const std::string& body);
void cmd_clear_native_notification(host::App& app, const std::string& tag);
host::Json cmd_take_pending_notification_click(PendingNotificationClick& pending);
void cmd_request_notification_authorization(host::App& app);
// "authorized", "denied", "not_determined" or "unknown": "unknown" at once on the plain path; on
// the native path the service's answer, waited for at most `limit` on this thread.
std::string cmd_notification_authorization(host::App& app, std::chrono::milliseconds limit = native::kAuthorizationWait);
// How programs are found and started: host::find_program and host::start_program.
struct Programs {
  std::function<std::optional<std::string>(const std::string& name)> find;
  std::function<host::VoidResult(const std::vector<std::string>& argv)> start;
};
// Starts the desktop's notification settings (GNOME, KDE, Xfce, Cinnamon or MATE), whichever is on
// the PATH: the panels of the desktops `current_desktop` lists (XDG_CURRENT_DESKTOP, a list such as
// "ubuntu:GNOME") first, in its order. Blocks while the program starts, not until it ends.
Result<void, std::string> cmd_open_notification_settings(std::string_view current_desktop, const Programs& programs);

// The six notification commands. What waits on the notification service or starts a program runs on
// the blocking pool.
ipc::Commands commands();

}  // namespace quibel::notifications
