/*
 * Manages the native notification centre. install connects it once through the factory and stores
 * it as managed state, whose presence marks the native path for the whole run; every response goes
 * to did_receive. show builds a request keyed by tag or id and posts it without waiting, logging
 * only refusals and failures. The permission calls use the centre's capabilities callback, where
 * any successful answer counts as authorized, and did_receive turns a default-action response
 * carrying a non-empty id into a click for deliver_click.
 */
#include "notifications/native.hpp"

#include <fmt/format.h>

#include "host/log.hpp"
#include "notifications/click.hpp"
#include "log_target.hpp"

namespace quibel::notifications {
void install_native_delegate(host::App& app, const CenterFactory& connect) {
  if (auto installed = native::install(app, connect); !installed) {
    QLOG_INFO(kTarget, "notifications: using the notification plugin's path ({})", installed.error());
    return;
  }
  // center is non-null here, since a successful install either found a centre or managed the new
  // one.
  QLOG_INFO(kTarget, "notifications: notification centre delegate installed ({})", native::center(app)->availability());
}

namespace native {

std::string_view to_string(Authorization a) {
  switch (a) {
    case Authorization::Authorized: return "authorized";
    case Authorization::Denied: return "denied";
    case Authorization::NotDetermined: return "not_determined";
    case Authorization::Unknown: break;
  }
  // Unknown falls through to here, as does any value outside the four cases.
  return "unknown";
}

std::shared_ptr<host::NotificationCenter> center(const host::App& app) { return app.state<host::NotificationCenter>(); }

bool is_active(const host::App& app) { return center(app) != nullptr; }

Result<void, std::string> install(host::App& app, const CenterFactory& connect) {
  // A second install keeps the first centre and does not call `connect` again.
  if (is_active(app)) return {};
  auto connected = connect([&app](const host::NotificationResponse& response) { did_receive(app, response); });
  if (!connected) return err(std::move(connected).error());
  // Managed before the capabilities query so center(app) and is_active see it from now on.
  app.manage(*connected);
  (*connected)->capabilities([](Result<std::vector<std::string>, std::string> capabilities) {
    if (capabilities) {
      QLOG_INFO(kNativeTarget, "notifications: authorization authorized (capabilities: {})", fmt::join(*capabilities, ", "));
    } else {
      QLOG_INFO(kNativeTarget, "notifications: authorization unknown ({})", capabilities.error());
    }
  });
  return {};
}

host::NotificationRequest request_for(const std::string& id, const std::string& title, const std::string& body,
                                      const std::optional<std::string>& url, const std::optional<std::string>& tag) {
  host::NotificationRequest r;
  // With tag "chat-1" and id "42" the identifier is "chat-1"; with an empty or absent tag it is
  // "42". Clearing by tag relies on this.
  r.identifier = tag && !tag->empty() ? *tag : id;
  r.title = title;
  r.body = body;
  r.user_info[kIdKey] = id;
  // An empty URL is still stored; did_receive treats it as no URL.
  if (url) r.user_info[kUrlKey] = *url;
  return r;
}

void show(host::NotificationCenter& center, const std::string& id, const std::string& title, const std::string& body,
          const std::optional<std::string>& url, const std::optional<std::string>& tag) {
  center.add(request_for(id, title, body, url, tag), [](const host::PostOutcome& outcome) {
    switch (outcome.kind) {
      case host::PostOutcome::Kind::Posted: break;
      case host::PostOutcome::Kind::Refused:
        QLOG_WARN(kNativeTarget, "notification not posted: {}", refusal(outcome.error));
        break;
      case host::PostOutcome::Kind::Failed:
        QLOG_WARN(kNativeTarget, "notification request failed ({})", outcome.error);
        break;
    }
  });
}

void remove_delivered(host::NotificationCenter& center, const std::string& identifier) { center.remove(identifier); }

std::shared_future<Authorization> query_authorization(host::NotificationCenter& center) {
  // The promise sits in a shared_ptr so the callback can still set it after this function has
  // returned.
  auto answer = std::make_shared<std::promise<Authorization>>();
  std::shared_future<Authorization> future = answer->get_future().share();
  center.capabilities([answer](Result<std::vector<std::string>, std::string> capabilities) {
    answer->set_value(capabilities ? Authorization::Authorized : Authorization::Unknown);
  });
  return future;
}

Authorization authorization(const std::shared_future<Authorization>& answer, std::chrono::milliseconds limit) {
  // On timeout the answer is Unknown; a value set later is never read by this call.
  if (answer.wait_for(limit) != std::future_status::ready) return Authorization::Unknown;
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // get throws broken_promise when the callback was destroyed without running.
    return Authorization::Unknown;  // the centre stopped before the service answered
  }
}

void request_authorization(host::NotificationCenter& center) {
  center.capabilities([](Result<std::vector<std::string>, std::string> capabilities) {
    if (capabilities) {
      QLOG_INFO(kNativeTarget, "notifications: authorization granted");
    } else {
      QLOG_INFO(kNativeTarget, "notifications: {}", refusal(capabilities.error()));
    }
  });
}

std::string refusal(const std::optional<std::string>& error) {
  // An error "x" gives "not authorized (x)".
  return error ? "not authorized (" + *error + ")" : "not authorized";
}

std::optional<std::string> read_string(const std::map<std::string, std::string>& user_info, const std::string& key) {
  auto it = user_info.find(key);
  if (it == user_info.end()) return std::nullopt;
  return it->second;
}

void did_receive(host::App& app, const host::NotificationResponse& response) {
  // Only the default action, a click on the notification itself, is delivered; other actions are
  // logged.
  const bool is_default = response.action == host::kDefaultAction;
  auto id = read_string(response.user_info, kIdKey);
  auto url = read_string(response.user_info, kUrlKey);
  if (is_default && id && !id->empty()) {
    // An empty URL becomes nullopt, keeping NotificationClick's rule that a present URL is never
    // empty.
    deliver_click(app, {*id, url && !url->empty() ? url : std::nullopt});
    return;
  }
  QLOG_INFO(kNativeTarget, "notification response ignored: action={} default={}", response.action, is_default);
}

}  // namespace native
}  // namespace quibel::notifications
