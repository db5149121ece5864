/*
 * Brings a notification click back to the page or parks it. deliver_click looks for the "main"
 * window: without it the click goes into the managed PendingNotificationClick, and with it the
 * window is raised and the click's JSON is emitted to the page. The page later drains a parked
 * click through take, and clear_all empties that slot together with the native centre's
 * notifications.
 */
#include "notifications/click.hpp"

#include "host/log.hpp"
#include "window/front.hpp"
#include "notifications/native.hpp"
#include "support/text.hpp"
#include "log_target.hpp"

namespace quibel::notifications {
std::string debug_form(const std::optional<std::string>& v) {
  if (!v) return "None";
  return "Some(\"" + support::escape_control_chars(*v, "\"\\") + "\")";
}

host::Json NotificationClick::to_json() const {
  host::Json j = host::Json::object();
  j["id"] = id;
  j["url"] = url ? host::Json(*url) : host::Json();
  return j;
}

void PendingNotificationClick::remember(NotificationClick click) {
  std::lock_guard lock(mutex_);
  click_ = std::move(click);
}

std::optional<NotificationClick> PendingNotificationClick::take() {
  std::lock_guard lock(mutex_);
  // exchange leaves the slot empty, so each parked click is handed out once and a second take
  // returns nullopt.
  return std::exchange(click_, std::nullopt);
}

void deliver_click(host::App& app, NotificationClick click) {
  QLOG_INFO(kTarget, "notification click: id={} url={}", click.id, debug_form(click.url));
  if (!app.window("main")) {
    if (auto pending = app.state<PendingNotificationClick>()) {
      pending->remember(std::move(click));
    } else {
      // Only reached when the parking state was never managed; the click is then lost.
      QLOG_WARN(kTarget, "notification click dropped: no main window and no parking state");
    }
    return;
  }
  window::bring_main_to_front(app);
  app.emit("desktop://notification-click", click.to_json());
}

void clear_all(host::App& app) {
  if (auto pending = app.state<PendingNotificationClick>()) (void)pending->take();
  if (auto center = native::center(app)) center->remove_all();
}

}  // namespace quibel::notifications
