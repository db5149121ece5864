// The native notification path: notifications of the desktop's notification centre that carry the
// page's identifiers in their user information and bring clicks back to the page. Setup chooses it
// once, when the notification service is on the session bus; otherwise the shell shows plain
// notifications (title and body) for the whole run.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "host/notifications.hpp"
#include "support/result.hpp"

namespace quibel::notifications {

// Connects the centre, whose responses go to the handler; fails with the reason it is unusable.
using CenterFactory = std::function<Result<std::shared_ptr<host::NotificationCenter>, std::string>(
    host::NotificationResponseHandler)>;

// Chooses the path once, at setup, and logs which one is in use and why. Never fails.
void install_native_delegate(host::App& app, const CenterFactory& connect);

namespace native {

inline constexpr const char* kIdKey = "ai.quibel.notification.id";
inline constexpr const char* kUrlKey = "ai.quibel.notification.url";
// How long the page's permission question waits for the service.
inline constexpr std::chrono::milliseconds kAuthorizationWait{2000};

// The notification permission as the page sees it.
enum class Authorization { Authorized, Denied, NotDetermined, Unknown };
// "authorized", "denied", "not_determined", "unknown".
std::string_view to_string(Authorization a);

// The installed centre; nullptr on the plugin's path. Installed once, never replaced: the native
// path is active exactly when there is one.
std::shared_ptr<host::NotificationCenter> center(const host::App& app);
bool is_active(const host::App& app);

// Connects and registers the centre; once one is registered, does nothing more.
Result<void, std::string> install(host::App& app, const CenterFactory& connect);

// The request for a page's notification: identified by the tag when there is a non-empty one, else
// by the id; the user information holds the id, and the URL whenever the page gave one.
host::NotificationRequest request_for(const std::string& id, const std::string& title, const std::string& body,
                                      const std::optional<std::string>& url, const std::optional<std::string>& tag);
// Posts it and returns at once; a refusal or failure is only logged.
void show(host::NotificationCenter& center, const std::string& id, const std::string& title, const std::string& body,
          const std::optional<std::string>& url, const std::optional<std::string>& tag);
// Removes the notification with this identifier, also one still on its way.
void remove_delivered(host::NotificationCenter& center, const std::string& identifier);

// The permission arrives later: authorized when the service answers, else unknown.
std::shared_future<Authorization> query_authorization(host::NotificationCenter& center);
// Waits at most `limit` for it: "unknown" when nothing usable arrives in time.
Authorization authorization(const std::shared_future<Authorization>& answer, std::chrono::milliseconds limit);
// Asks the service whether it takes notifications and logs the outcome.
void request_authorization(host::NotificationCenter& center);
// Why notifications are not taken: "not authorized", with the service's error when there is one.
std::string refusal(const std::optional<std::string>& error);

std::optional<std::string> read_string(const std::map<std::string, std::string>& user_info, const std::string& key);
// A click on a notification with an id goes to the page; any other response is logged and dropped.
void did_receive(host::App& app, const host::NotificationResponse& response);

}  // namespace native
}  // namespace quibel::notifications
