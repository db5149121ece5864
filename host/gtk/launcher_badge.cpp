// The launcher badge over the com.canonical.Unity.LauncherEntry signal, which docks and task bars
// (Dash to Dock, Plank, KDE's task manager) match to the installed desktop file.
#include <string>

#include "desktop.hpp"
#include "host/core/glib_ref.hpp"
#include "gtk_app.hpp"

namespace host::gtk {
namespace {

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
    const std::string uri = std::string("application://") + g_application_get_application_id(gapp) + ".desktop";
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
