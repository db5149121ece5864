/*
 * Shows desktop notifications through the freedesktop notification service on the session bus.
 * `show` checks that the texts are UTF-8, connects to the session bus, asks the service whether it
 * reads body markup, then sends Notify. Every failure becomes an error result carrying the
 * GError's message, or a fixed text when no GError was set.
 */
#include "host/notifications.hpp"

#include "host/core/glib_ref.hpp"
#include "host/gio/notify_call.hpp"

namespace host {
namespace {

// A notification service that answers slower than this is treated as failing.
constexpr int kCallTimeoutMs = 5000;

class FreedesktopNotifications final : public Notifications {
 public:
  FreedesktopNotifications(std::string app_name, std::string desktop_entry)
      : app_name_(std::move(app_name)), desktop_entry_(std::move(desktop_entry)) {}

  VoidResult show(const std::string& title, const std::string& body) override {
    if (!gio::is_dbus_text({&title, &body})) return quibel::err(std::string("notification text is not UTF-8"));
    GError* raw = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    if (!bus) return failure(raw);

    // A replaces id of 0 asks the service for a new notification rather than replacing one; the
    // action list is empty.
    gio::NotifyCall notify{app_name_, desktop_entry_, 0, title, body, reads_markup(bus.get()), {}};
    // The "(u)" reply type makes the call fail unless the service answers with one unsigned id,
    // which is then dropped.
    GVariantPtr reply(call(bus.get(), "Notify", gio::notify_parameters(notify), G_VARIANT_TYPE("(u)"), &raw));
    if (!reply) return failure(raw);
    return {};
  }

 private:
  static GVariant* call(GDBusConnection* bus, const char* method, GVariant* parameters, const GVariantType* reply,
                        GError** error) {
    return g_dbus_connection_call_sync(bus, gio::kNotificationService, gio::kNotificationPath,
                                       gio::kNotificationInterface, method, parameters, reply, G_DBUS_CALL_FLAGS_NONE,
                                       kCallTimeoutMs, nullptr, error);
  }

  // A service that cannot say what it supports gets the body as it is.
  static bool reads_markup(GDBusConnection* bus) {
    // No error is collected here: a failed or mistyped capability reply counts as no markup
    // support.
    GVariantPtr reply(call(bus, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), nullptr));
    return reply && gio::reads_body_markup(gio::string_list(reply.get()));
  }

  // Takes ownership of `raw` and frees it; a null `raw` yields the fixed fallback text.
  static VoidResult failure(GError* raw) {
    GErrorPtr error(raw);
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
