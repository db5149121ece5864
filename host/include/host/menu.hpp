// The application's menu bar: submenus of predefined items whose actions the platform performs.
#pragma once

#include <string>
#include <vector>

#include "host/window.hpp"

namespace host {

// What an entry does. The edit commands act on the focused window's webview, the window commands on
// the focused window; CloseWindow asks the window to close, so its close handler may refuse.
enum class MenuAction {
  Separator,
  About,
  Hide,  // hides every window of the application
  Quit,  // exits with code 0
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  FullScreen,  // toggles
  Minimize,
  Zoom,  // toggles maximized
};

struct MenuEntry {
  MenuAction action;
  std::string text;  // empty for a separator
};

struct Submenu {
  std::string title;
  std::vector<MenuEntry> entries;
};

// What the About panel shows.
struct AboutInfo {
  std::string name;
  std::string version;
};

struct MenuBarModel {
  std::vector<Submenu> submenus;
  AboutInfo about;
};

// Thread: any; GTK work runs on the main thread. No entry gets a keyboard shortcut, so every key
// reaches the page.
class MenuBar {
 public:
  virtual ~MenuBar() = default;
  // Replaces the application's menu bar. It is shown on the window labelled `window_label` when that
  // window exists (call again once it is created); every other window shows none.
  virtual VoidResult set_menu_bar(const MenuBarModel& model, const std::string& window_label) = 0;
};

}  // namespace host
