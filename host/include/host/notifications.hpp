// Plain desktop notifications (a title and a body, no actions).
#pragma once

#include <memory>
#include <string>

#include "host/window.hpp"

namespace host {

class Notifications {
 public:
  virtual ~Notifications() = default;
  // Thread: any, never the main thread: blocks for one round trip to the notification service.
  virtual VoidResult show(const std::string& title, const std::string& body) = 0;
};

// The freedesktop notification service (org.freedesktop.Notifications) on the session bus. Each
// notification names `app_name` as its sender and `desktop_entry` (the desktop file's name without
// ".desktop") for its icon and grouping.
std::shared_ptr<Notifications> freedesktop_notifications(std::string app_name, std::string desktop_entry);

}  // namespace host
