#include "notifications/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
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
  if (!center) return std::string(native::to_string(native::Authorization::Unknown));
  return std::string(native::to_string(native::authorization(native::query_authorization(*center), limit)));
}

namespace {

// A desktop's settings program and the argument that opens its notification page.
struct SettingsPanel {
  std::string_view desktop;  // as XDG_CURRENT_DESKTOP names it
  std::string_view program;
  std::string_view page;
};
constexpr std::array<SettingsPanel, 3> kPanels{{
    {"GNOME", "gnome-control-center", "notifications"},
    {"KDE", "systemsettings", "kcm_notifications"},
    {"KDE", "systemsettings5", "kcm_notifications"},
}};

bool names_desktop(std::string_view list, std::string_view desktop) {
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = std::min(list.find(':', start), list.size());
    if (list.substr(start, end - start) == desktop) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

Result<void, std::string> cmd_open_notification_settings(std::string_view current_desktop, const Programs& programs) {
  std::vector<SettingsPanel> order;
  for (bool own : {true, false})
    for (const auto& p : kPanels)
      if (names_desktop(current_desktop, p.desktop) == own) order.push_back(p);
  for (const auto& p : order) {
    auto path = programs.find(std::string(p.program));
    if (!path) continue;
    if (auto started = programs.start({*path, std::string(p.page)}); !started)
      return err(fmt::format("could not open {} {}: {}", p.program, p.page, started.error()));
    return {};
  }
  return err(std::string(
      "could not open the notification settings: none of gnome-control-center, systemsettings and systemsettings5 "
      "is on the PATH"));
}

}  // namespace quibel::notifications
