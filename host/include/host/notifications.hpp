// Desktop notifications over the freedesktop notification service (org.freedesktop.Notifications):
// plain ones (a title and a body, no actions), and the notification centre of the native path, whose
// notifications carry the shell's identifiers and bring clicks back.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "host/window.hpp"

namespace host {

class Notifications {
 public:
  virtual ~Notifications() = default;
  // Thread: any, never the main thread: blocks for the notification service.
  virtual VoidResult show(const std::string& title, const std::string& body) = 0;
};

// The freedesktop notification service (org.freedesktop.Notifications) on the session bus. Each
// notification names `app_name` as its sender and `desktop_entry` (the desktop file's name without
// ".desktop") for its icon and grouping. A body is escaped when the service reads markup in it.
std::shared_ptr<Notifications> freedesktop_notifications(std::string app_name, std::string desktop_entry);

// One notification of the native path. A later request with the same identifier replaces it.
struct NotificationRequest {
  std::string identifier;
  std::string title;
  std::string body;
  std::map<std::string, std::string> user_info;  // handed back with its responses
};

// The user acted on a notification the centre posted.
struct NotificationResponse {
  std::string action;  // kDefaultAction when the notification itself was clicked
  std::map<std::string, std::string> user_info;
};
inline constexpr const char* kDefaultAction = "default";

// How a request ended: refused when the service did not answer before it was asked to show it,
// failed when it did not show it; `error` says why.
struct PostOutcome {
  enum class Kind { Posted, Refused, Failed };
  Kind kind = Kind::Posted;
  std::string error;
};

// Calls answer at once; the service's answers arrive later on the main context (GLib's default,
// which the main loop runs), where `done` callbacks and the response handler run.
class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  // Why the service is usable ("org.freedesktop.Notifications is owned by :1.4").
  virtual std::string availability() const = 0;
  // Thread: any. Asks the service what it supports, then shows the request. `done` is not called
  // for a request that a later one with the same identifier, or a removal, overtook before it
  // reached the service.
  virtual void add(NotificationRequest request, std::function<void(PostOutcome)> done) = 0;
  // Thread: any. Removes the notification with this identifier, also one still on its way.
  virtual void remove(const std::string& identifier) = 0;
  // Thread: any. Removes every notification of the centre.
  virtual void remove_all() = 0;
  // Thread: any. The service's capabilities, or the error of asking for them.
  virtual void capabilities(std::function<void(quibel::Result<std::vector<std::string>, std::string>)> done) = 0;
};

struct NotificationCenterOptions {
  std::string app_name;
  std::string desktop_entry;
  std::string default_action_label;  // some services show the click action by this name
  // Requested when the shell stops: capability questions still unanswered are dropped then.
  std::stop_token stopping;
};
using NotificationResponseHandler = std::function<void(NotificationResponse)>;

// Connects to the session bus and checks that the freedesktop notification service runs there or
// can be started there; fails with the reason otherwise. Responses are accepted only from the
// service's owner, and only for notifications this centre posted and still shows. Main thread.
quibel::Result<std::shared_ptr<NotificationCenter>, std::string> freedesktop_notification_center(
    NotificationCenterOptions options, NotificationResponseHandler on_response);

}  // namespace host
