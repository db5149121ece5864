// The desktop-integration backends of GtkApp: AppIndicator tray, GTK menu bar, Unity launcher
// badge. Internal to host/gtk.
#pragma once

#include <memory>

#include "host/launcher_badge.hpp"
#include "host/menu.hpp"
#include "host/tray.hpp"

namespace host::gtk {

class GtkApp;

// Each lives as long as the application and is destroyed on the main thread.
std::unique_ptr<TrayHost> make_tray_host(GtkApp& app);
std::unique_ptr<MenuBar> make_menu_bar(GtkApp& app);
std::unique_ptr<LauncherBadge> make_launcher_badge(GtkApp& app);

}  // namespace host::gtk
