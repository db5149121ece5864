// opener: links in the user's default application, and files shown in the file manager.
#include <gio/gio.h>

#include "gobject.hpp"
#include "host/opener.hpp"
#include "platform.hpp"

namespace host::gtk::platform {
namespace {

std::string file_uri(const std::filesystem::path& path) {
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  if (!uri) throw Failure("not a file path: " + path.string());
  return uri.get();
}

// The file manager shows the files selected; without one on the bus, the first file's folder opens.
void reveal(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> uris;
  for (const auto& p : paths) uris.push_back(file_uri(p));
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr bus_error(raw);
  if (bus) {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const auto& u : uris) g_variant_builder_add(&items, "s", u.c_str());
    raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
    GErrorPtr call_error(raw);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return;
    }
  }
  if (auto opened = open_uri(file_uri(paths.front().parent_path())); !opened) throw Failure(opened.error());
}

}  // namespace

void add_opener_commands(Registry& r) {
  r["opener.open_url"] = [](Request& q) {
    auto url = q.args.get<std::string>("url");
    if (q.args.has("with")) throw Failure("opener.open_url opens links only in the default application");
    if (!q.scope || !q.scope->allows_url(url)) throw Failure("Not allowed to open url " + url);
    q.blocking([url] {
      if (auto opened = open_uri(url); !opened) throw Failure(opened.error());
      return host::Json(nullptr);
    });
  };
  r["opener.reveal_item_in_dir"] = [](Request& q) {
    std::vector<std::string> given;
    if (auto paths = q.args.optional<std::vector<std::string>>("paths")) {
      given = std::move(*paths);
    } else {
      given.push_back(q.args.get<std::string>("path"));
    }
    if (given.empty()) throw Failure(argument_error(q.command, "paths", "expected at least one path"));
    std::vector<std::filesystem::path> paths;
    for (const auto& p : given) paths.push_back(q.scoped_path(p, std::nullopt));
    q.blocking([paths] {
      for (const auto& p : paths) {
        std::error_code ec;
        if (!std::filesystem::exists(p, ec)) throw Failure("no such file: " + p.string());
      }
      reveal(paths);
      return host::Json(nullptr);
    });
  };
}

}  // namespace host::gtk::platform
