// What both notification backends send to the freedesktop notification service.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

namespace host::gio {

inline constexpr const char* kNotificationService = "org.freedesktop.Notifications";
inline constexpr const char* kNotificationPath = "/org/freedesktop/Notifications";
inline constexpr const char* kNotificationInterface = "org.freedesktop.Notifications";

// Whether every text is valid UTF-8 without NUL bytes, as D-Bus strings must be.
bool is_dbus_text(const std::vector<const std::string*>& texts);

// The texts of a reply "(as)", such as the capabilities of GetCapabilities.
std::vector<std::string> string_list(GVariant* reply);
// Whether the service reads markup in bodies.
bool reads_body_markup(const std::vector<std::string>& capabilities);

// The parameters of one Notify call (floating). The body is escaped when the service reads markup
// in it ("body-markup"): message texts are other people's, and must show as they were written.
struct NotifyCall {
  std::string app_name;
  std::string desktop_entry;  // also the icon
  guint32 replaces_id = 0;
  std::string title;
  std::string body;
  bool body_markup = false;
  std::vector<std::string> actions;  // key, label, key, label...
};
GVariant* notify_parameters(const NotifyCall& call);

}  // namespace host::gio
