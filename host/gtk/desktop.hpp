// The desktop-integration backends of GtkApp: AppIndicator tray, GTK menu bar, Unity launcher
// badge. Internal to host/gtk.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "host/launcher_badge.hpp"
#include "host/menu.hpp"
#include "host/tray.hpp"

namespace host::gtk {

class GtkApp;

// The shell's menu bar, and the menu bars pages set: a page's menu as one window's menu bar, or as
// the application's menu bar in place of the shell's own, on the window that shows the shell's.
// A page's bar sits above the window's webview; a window's own bar goes before the application's.
class MenuBars : public MenuBar {
 public:
  // Builds a fresh bar for the window labelled `window_label`, its clicks going to that window's page.
  using Make = std::function<GtkWidget*(const std::string& window_label)>;
  // Main thread. The window's own bar, for as long as the window lives.
  virtual void set_window_menu(GtkWindow* window, const std::string& label, Make make) = 0;
  // Main thread. The application's bar, until the shell sets its own again.
  virtual void set_app_menu(Make make) = 0;
  // Main thread. Builds the pages' bars again, after a change to their menus.
  virtual void refresh() = 0;
};

// Each lives as long as the application and is destroyed on the main thread.
std::unique_ptr<TrayHost> make_tray_host(GtkApp& app);
std::unique_ptr<MenuBars> make_menu_bar(GtkApp& app);
std::unique_ptr<LauncherBadge> make_launcher_badge(GtkApp& app);

}  // namespace host::gtk
