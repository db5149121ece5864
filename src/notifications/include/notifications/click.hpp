// Notification clicks brought back to the page: with a main window the window comes to the front
// and the page gets "desktop://notification-click"; without one the click is parked until the page
// takes it. Also the sign-out's clearing of the shell's notifications.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "host/app.hpp"

namespace quibel::notifications {

struct NotificationClick {
  std::string id;                  // never empty
  std::optional<std::string> url;  // never empty when present

  // {"id", "url"} in this order; "url" null when there is none.
  host::Json to_json() const;
};

// At most one parked click: a newer one replaces it.
class PendingNotificationClick {
 public:
  void remember(NotificationClick click);
  std::optional<NotificationClick> take();

 private:
  std::mutex mutex_;
  std::optional<NotificationClick> click_;
};

// How the log shows an optional text: None, or Some("...") with quotes, backslashes and control
// characters escaped, so that a page's text cannot forge log lines.
std::string debug_form(const std::optional<std::string>& v);

void deliver_click(host::App& app, NotificationClick click);
// Drops the parked click, then removes every notification of the native path. Plain notifications
// are outside the shell's reach.
void clear_all(host::App& app);

}  // namespace quibel::notifications
