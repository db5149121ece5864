// The application menu in the shell language: the application menu, File, Edit, View, Window and
// Help, each entry one of the platform's predefined items. Built anew, whole, on every install.
#pragma once

#include <string>
#include <string_view>

#include "host/app.hpp"
#include "host/menu.hpp"
#include "support/result.hpp"

namespace quibel::app_menu {

// The texts of the menu in one language, each by key with the fallbacks of the shell text.
struct Labels {
  std::string about;         // "menu.app.about"
  std::string hide;          // "menu.app.hide"
  std::string quit;          // "menu.app.quit"
  std::string file_title;    // "menu.file.title"
  std::string close_window;  // "menu.closeWindow", in File and in Window
  std::string edit_title;    // "menu.edit.title"
  std::string undo;          // "menu.edit.undo"
  std::string redo;          // "menu.edit.redo"
  std::string cut;           // "menu.edit.cut"
  std::string copy;          // "menu.edit.copy"
  std::string paste;         // "menu.edit.paste"
  std::string select_all;    // "menu.edit.selectAll"
  std::string view_title;    // "menu.view.title"
  std::string full_screen;   // "menu.view.fullScreen"
  std::string window_title;  // "menu.window.title"
  std::string minimize;      // "menu.window.minimize"
  std::string zoom;          // "menu.window.zoom"
  std::string help_title;    // "menu.help.title"
};

Labels labels(std::string_view locale);

// The menu bar: the application menu under the product's name (not translated), then File, Edit,
// View, Window and an empty Help; About shows the product's name and version.
host::MenuBarModel build(const Labels& labels);

// Builds the menu in the current language and makes it the menu bar, shown on the main window.
// Call it again once the main window is created. The previous menu bar stays on failure.
Result<void, std::string> install(host::App& app);

}  // namespace quibel::app_menu
