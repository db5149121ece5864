// The launcher badge over the com.canonical.Unity.LauncherEntry signal, which docks and task bars
// (Dash to Dock, Plank, KDE's task manager) match to the installed desktop file.
#include <unistd.h>

#include <string>

#include "desktop.hpp"
#include "host/core/glib_ref.hpp"
#include "gtk_app.hpp"

namespace host::gtk {
namespace {

// The desktop file this process was started from, as GIO tells a program it starts from one: the
// file and the pid it was started as, so that a child which inherits both is not misled. Otherwise
// the application's own, as installed.
std::string desktop_file_name(GApplication* gapp) {
  const char* file = g_getenv("GIO_LAUNCHED_DESKTOP_FILE");
  const char* pid = g_getenv("GIO_LAUNCHED_DESKTOP_FILE_PID");
  if (file != nullptr && pid != nullptr && std::to_string(::getpid()) == pid) {
    GCharPtr base(g_path_get_basename(file));
    const std::string name = base.get();
    if (name.size() > 8 && name.ends_with(".desktop") && g_utf8_validate(name.c_str(), -1, nullptr)) return name;
  }
  return std::string(g_application_get_application_id(gapp)) + ".desktop";
}

class UnityLauncherBadge final : public LauncherBadge {
 public:
  explicit UnityLauncherBadge(GtkApp& app) : app_(app) {}

  VoidResult set_badge(const std::optional<std::string>& label, std::int64_t count) override {
    GApplication* gapp = G_APPLICATION(app_.gtk_application());
    GDBusConnection* bus = g_application_get_dbus_connection(gapp);
    if (bus == nullptr) return quibel::err(std::string("no session bus"));
    // The launcher shows numbers only, so a label such as "99+" travels as the count it stands for.
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(label.has_value()));
    const std::string uri = "application://" + desktop_file_name(gapp);
    const std::string path = std::string(g_application_get_dbus_object_path(gapp)) + "/LauncherEntry";
    GError* raw = nullptr;
    g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", uri.c_str(), &properties), &raw);
    GErrorPtr error(raw);
    if (error) return quibel::err(std::string(error->message));
    return {};
  }

 private:
  GtkApp& app_;
};

}  // namespace

std::unique_ptr<LauncherBadge> make_launcher_badge(GtkApp& app) { return std::make_unique<UnityLauncherBadge>(app); }

}  // namespace host::gtk
