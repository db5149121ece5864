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

// A desktop's settings program and the arguments that open its notification page.
struct SettingsPanel {
  std::string_view desktop;  // as XDG_CURRENT_DESKTOP names it
  std::string_view program;
  std::string_view page;  // empty: the program is the page
};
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
  std::vector<const SettingsPanel*> order;
  const auto add = [&order](const SettingsPanel& p) {
    if (std::find(order.begin(), order.end(), &p) == order.end()) order.push_back(&p);
  };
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
  for (const SettingsPanel* p : panels_in_order(current_desktop)) {
    auto path = programs.find(std::string(p->program));
    if (!path) continue;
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

}  // namespace quibel::notifications
