// A test's own connection to the session bus, holding a well-known name, so that the code under test
// meets it there as it would meet the real service.
#pragma once

#include <gio/gio.h>

#include <stdexcept>
#include <string>

#include "deadline.hpp"

namespace test_bus {

// A new connection (not the process's shared one) that owns `name`; throws when the bus cannot be
// reached or another connection has the name.
inline GDBusConnection* connection_owning(const char* name) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* connection =
      address == nullptr ? nullptr
                         : g_dbus_connection_new_for_address_sync(
                               address,
                               static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                               nullptr, nullptr, &error);
  g_free(address);
  GVariant* reply = connection == nullptr
                        ? nullptr
                        : g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", name, 4u /* do not queue */),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                                      static_cast<int>(quibel::test::deadline().count()), nullptr,
                                                      &error);
  guint32 code = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
  }
  if (code == 1) return connection;  // the primary owner
  std::string why = error != nullptr ? error->message : std::string(name) + " is owned already";
  if (error != nullptr) g_error_free(error);
  if (connection != nullptr) g_object_unref(connection);
  throw std::runtime_error(why);
}

}  // namespace test_bus
