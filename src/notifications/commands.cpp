/*
 * The page's notification commands. Each *_command reads its arguments and managed state from the
 * request, with QTRY returning early when one is missing, then wraps a cmd_* function in an
 * answer. When a native centre is managed it handles showing, clearing and the permission;
 * otherwise showing goes through the blocking plugin and the other commands do nothing or report
 * "unknown". Opening the settings walks a fixed table of desktop settings programs, preferring the
 * desktops that XDG_CURRENT_DESKTOP names, and starts the first one found on the PATH.
 */
#include "notifications/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <array>
#include <vector>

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
  // No centre means the plain path, which has no permission to ask about, so this answers at once
  // without waiting.
  if (!center) return std::string(native::to_string(native::Authorization::Unknown));
  // Waits on this thread up to `limit` for the centre's answer, which is why the command is
  // registered as Blocking.
  return std::string(native::to_string(native::authorization(native::query_authorization(*center), limit)));
}

namespace {

// A desktop's settings program and the arguments that open its notification page.
struct SettingsPanel {
  // Compared exactly, case included, with one colon-separated entry of the variable.
  std::string_view desktop;  // as XDG_CURRENT_DESKTOP names it
  std::string_view program;
  // Empty means no argument is passed after the program.
  std::string_view page;  // empty: the program is the page
};
// KDE has two rows, so on KDE systemsettings is tried before systemsettings5.
constexpr std::array<SettingsPanel, 6> kPanels{{
    {"GNOME", "gnome-control-center", "notifications"},
    {"KDE", "systemsettings", "kcm_notifications"},
    {"KDE", "systemsettings5", "kcm_notifications"},
    {"XFCE", "xfce4-notifyd-config", ""},
    {"X-Cinnamon", "cinnamon-settings", "notifications"},
    {"MATE", "mate-notification-properties", ""},
}};

// The panels of the desktops `current_desktop` lists, in its order, then every other one.
std::vector<const SettingsPanel*> panels_in_order(std::string_view current_desktop) {
  // Holds pointers into kPanels, so duplicates are found by address and a panel named twice in the
  // variable is added once.
  std::vector<const SettingsPanel*> order;
  const auto add = [&order](const SettingsPanel& p) {
    if (std::find(order.begin(), order.end(), &p) == order.end()) order.push_back(&p);
  };
  // For "ubuntu:GNOME": start 0, ':' at 6 gives "ubuntu", which matches nothing; start 7, find
  // returns npos, clamped to 12, gives "GNOME", which adds the GNOME row; start becomes 13 and the
  // loop ends. An empty variable skips the loop and leaves the plain table order.
  for (std::size_t start = 0; start < current_desktop.size();) {
    const std::size_t end = std::min(current_desktop.find(':', start), current_desktop.size());
    for (const auto& p : kPanels)
      if (p.desktop == current_desktop.substr(start, end - start)) add(p);
    start = end + 1;
  }
  for (const auto& p : kPanels) add(p);
  return order;
}

std::string none_found_text() {
  std::string names;
  for (std::size_t i = 0; i < kPanels.size(); ++i)
    names += fmt::format("{}{}", i == 0 ? "" : i + 1 == kPanels.size() ? " and " : ", ", kPanels[i].program);
  return fmt::format("could not open the notification settings: none of {} is on the PATH", names);
}

}  // namespace

Result<void, std::string> cmd_open_notification_settings(std::string_view current_desktop, const Programs& programs) {
  // The first panel whose program is found wins; a failed start is returned as the error without
  // trying the later panels.
  for (const SettingsPanel* p : panels_in_order(current_desktop)) {
    auto path = programs.find(std::string(p->program));
    if (!path) continue;
    // argv[0] is the resolved path from `find`, not the bare program name.
    std::vector<std::string> argv{*path};
    if (!p->page.empty()) argv.emplace_back(p->page);
    if (auto started = programs.start(argv); !started) {
      const std::string shown = p->page.empty() ? std::string(p->program) : fmt::format("{} {}", p->program, p->page);
      return err(fmt::format("could not open {}: {}", shown, started.error()));
    }
    return {};
  }
  return err(none_found_text());
}

namespace {

ipc::Prepared show_native_notification_command(const ipc::Request& q) {
  QTRY(auto id, q.args.get<std::string>("id"));
  QTRY(auto title, q.args.get<std::string>("title"));
  QTRY(auto body, q.args.get<std::string>("body"));
  QTRY(auto url, q.args.optional<std::string>("url"));
  QTRY(auto tag, q.args.optional<std::string>("tag"));
  // The native path answers before the service does; the plain one waits for it.
  if (auto center = native::center(q.app)) {
    return ipc::answer_with([center, id, title, body, url, tag]() -> ipc::Answer {
      native::show(*center, id, title, body, url, tag);
      return host::Json();
    });
  }
  // The plain path becomes Blocking work because cmd_show_native_notification waits for the
  // service; id, url and tag are dropped here.
  QTRY(auto plugin, q.state<host::Notifications>("notification"));
  return ipc::Work(ipc::Kind::Blocking, ipc::answer_with([plugin, title, body] {
                     return ipc::done(cmd_show_native_notification(*plugin, title, body));
                   }));
}

ipc::Prepared take_pending_notification_click_command(const ipc::Request& q) {
  QTRY(auto pending, q.state<PendingNotificationClick>("pending"));
  return ipc::answer_with([pending]() -> ipc::Answer { return cmd_take_pending_notification_click(*pending); });
}

ipc::Prepared request_notification_authorization_command(const ipc::Request& q) {
  return ipc::answer_with([&app = q.app]() -> ipc::Answer {
    cmd_request_notification_authorization(app);
    return host::Json();
  });
}

ipc::Prepared clear_native_notification_command(const ipc::Request& q) {
  QTRY(auto tag, q.args.get<std::string>("tag"));
  return ipc::answer_with([&app = q.app, tag]() -> ipc::Answer {
    cmd_clear_native_notification(app, tag);
    return host::Json();
  });
}

ipc::Prepared notification_authorization_command(const ipc::Request& q) {
  // Uses the default limit, native::kAuthorizationWait.
  return ipc::answer_with([&app = q.app]() -> ipc::Answer { return host::Json(cmd_notification_authorization(app)); });
}

ipc::Prepared open_notification_settings_command(const ipc::Request& q) {
  QTRY(auto programs, q.state<Programs>("programs"));
  return ipc::answer_with([programs] {
    // An unset variable becomes "", which tries the panels in table order.
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    return ipc::done(cmd_open_notification_settings(desktop != nullptr ? desktop : "", *programs));
  });
}

}  // namespace

ipc::Commands commands() {
  return {
      // Blocking on the plain path alone: there it waits for the service.
      {"cmd_show_native_notification", ipc::Kind::Sync, show_native_notification_command},
      {"cmd_take_pending_notification_click", ipc::Kind::Sync, take_pending_notification_click_command},
      {"cmd_request_notification_authorization", ipc::Kind::Sync, request_notification_authorization_command},
      {"cmd_clear_native_notification", ipc::Kind::Sync, clear_native_notification_command},
      {"cmd_notification_authorization", ipc::Kind::Blocking, notification_authorization_command},
      {"cmd_open_notification_settings", ipc::Kind::Blocking, open_notification_settings_command},
  };
}

}  // namespace quibel::notifications
