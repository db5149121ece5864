/*
 * Reveals a file in the desktop's file manager over the session bus, and falls back to opening its
 * parent folder in the default handler. reveal turns the path into a file URI and asks the bus
 * daemon whether the FileManager1 name has an owner or can be activated. It then sends ShowItems
 * without waiting for a reply. When the bus connection, that check or the send fails, the parent
 * folder's URI goes to open_uri instead.
 */
#include "host/file_manager.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <span>

#include "host/core/glib_ref.hpp"
#include "host/gio/opener.hpp"

namespace host::gio {
namespace {

// Used both as the bus name and as the interface name of the ShowItems call.
constexpr const char* kName = "org.freedesktop.FileManager1";
constexpr const char* kObjectPath = "/org/freedesktop/FileManager1";
// The bus daemon answers its own questions at once; this only bounds a daemon that hangs.
constexpr int kBusTimeLimitMs = 5000;

// Returns null on any failure, mismatched reply type or timeout, since the error is discarded.
GVariantPtr ask_bus(GDBusConnection* bus, const char* method, GVariant* args, const char* reply_type) {
  return GVariantPtr(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(reply_type),
                                                 G_DBUS_CALL_FLAGS_NONE, kBusTimeLimitMs, nullptr, nullptr));
}

// Whether a file manager holds the name now, or the bus can start one for it.
bool has_file_manager(GDBusConnection* bus) {
  // A failed NameHasOwner call still falls through to the list of activatable names.
  if (auto owned = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", kName), "(b)")) {
    gboolean has = FALSE;
    g_variant_get(owned.get(), "(b)", &has);
    if (has) return true;
  }
  auto listed = ask_bus(bus, "ListActivatableNames", nullptr, "(as)");
  if (!listed) return false;
  GVariantPtr names(g_variant_get_child_value(listed.get(), 0));
  gsize count = 0;
  // The strings point into names, which must outlive the span; only the array itself is freed.
  RefPtr<const gchar*, g_free> strings(g_variant_get_strv(names.get(), &count));
  const std::span<const gchar*> all(strings.get(), count);
  return std::any_of(all.begin(), all.end(), [](const gchar* n) { return g_strcmp0(n, kName) == 0; });
}

// Sent without waiting for the answer: a file manager that is slow to start or to draw its window
// keeps nobody waiting.
bool show_items(GDBusConnection* bus, const char* uri) {
  GObjectPtr<GDBusMessage> message(g_dbus_message_new_method_call(kName, kObjectPath, kName, "ShowItems"));
  const gchar* uris[] = {uri, nullptr};
  // The list holds the one URI, followed by an empty startup id.
  g_dbus_message_set_body(message.get(), g_variant_new("(^ass)", uris, ""));
  g_dbus_message_set_flags(message.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  // True means only that the message was queued, not that any file manager acted on it.
  return g_dbus_connection_send_message(bus, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr) != FALSE;
}

quibel::Result<GCharPtr, std::string> file_uri(const std::filesystem::path& path) {
  GError* raw = nullptr;
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, &raw));
  // A relative path makes g_filename_to_uri fail, so an error comes back instead of a URI.
  if (!uri) {
    GErrorPtr error(raw);
    return quibel::err(std::string(error ? error->message : "not a file name"));
  }
  return uri;
}

class DesktopFileManager final : public FileManager {
 public:
  quibel::Result<void, std::string> reveal(const std::filesystem::path& file) override {
    auto uri = file_uri(file);
    if (!uri) return quibel::err(std::move(uri).error());
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (bus && has_file_manager(bus.get()) && show_items(bus.get(), uri->get())) return {};
    // For /home/a/b.txt this opens /home/a.
    return open_folder(file.parent_path());
  }

 private:
  static quibel::Result<void, std::string> open_folder(const std::filesystem::path& folder) {
    auto uri = file_uri(folder);
    if (!uri) return quibel::err(std::move(uri).error());
    return open_uri(uri->get());
  }
};

}  // namespace
}  // namespace host::gio

namespace host {

std::shared_ptr<FileManager> desktop_file_manager() {
  static const auto instance = std::make_shared<gio::DesktopFileManager>();
  return instance;
}

}  // namespace host
