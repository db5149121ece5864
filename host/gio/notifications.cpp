#include "host/notifications.hpp"

#include <gio/gio.h>

#include "gtk/gobject.hpp"

namespace host {
namespace {

// A notification service that answers slower than this is treated as failing.
constexpr int kCallTimeoutMs = 5000;

class FreedesktopNotifications final : public Notifications {
 public:
  FreedesktopNotifications(std::string app_name, std::string desktop_entry)
      : app_name_(std::move(app_name)), desktop_entry_(std::move(desktop_entry)) {}

  VoidResult show(const std::string& title, const std::string& body) override {
    if (!g_utf8_validate(title.data(), static_cast<gssize>(title.size()), nullptr) ||
        !g_utf8_validate(body.data(), static_cast<gssize>(body.size()), nullptr))
      return quibel::err(std::string("notification text is not UTF-8"));
    GError* raw = nullptr;
    gtk::GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    if (!bus) return failure(raw);

    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_entry_.c_str()));
    const gchar* const no_actions[] = {nullptr};
    GVariant* args = g_variant_new("(susss^asa{sv}i)", app_name_.c_str(), 0u, desktop_entry_.c_str(), title.c_str(),
                                   body.c_str(), no_actions, &hints, -1);
    gtk::GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify", args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw));
    if (!reply) return failure(raw);
    return {};
  }

 private:
  static VoidResult failure(GError* raw) {
    gtk::GErrorPtr error(raw);
    return quibel::err(std::string(error ? error->message : "the notification service failed"));
  }

  std::string app_name_;
  std::string desktop_entry_;
};

}  // namespace

std::shared_ptr<Notifications> freedesktop_notifications(std::string app_name, std::string desktop_entry) {
  return std::make_shared<FreedesktopNotifications>(std::move(app_name), std::move(desktop_entry));
}

}  // namespace host
