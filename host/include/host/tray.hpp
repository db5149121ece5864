// Tray icons in the desktop's status area, each with a menu of text items and separators.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/window.hpp"
#include "support/result.hpp"

namespace host {

// One entry of a tray menu: an item with its id, or a separator (empty id). Items have no keyboard
// shortcut.
struct TrayMenuEntry {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator() const { return id.empty(); }
};

// Thread: any; GTK work runs on the main thread.
class TrayMenuItem {
 public:
  virtual ~TrayMenuItem() = default;
  virtual VoidResult set_text(const std::string& text) = 0;
};

class TrayMenu {
 public:
  virtual ~TrayMenu() = default;
  // The item with that id; nullptr for an id the menu does not have.
  virtual std::shared_ptr<TrayMenuItem> item(const std::string& id) = 0;
};

struct TrayOptions {
  std::string id;
  Icon icon;  // straight RGBA; copied by the call
  std::string tooltip;
  std::shared_ptr<TrayMenu> menu;  // opens on a click of the icon, which does nothing else
  // Called on the main thread with the id of the chosen item.
  std::function<void(const std::string& item_id)> on_menu_event;
};

// Thread: any; GTK work runs on the main thread. Fails once the application is ending, and once the
// tray was removed.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual VoidResult set_tooltip(const std::string& text) = 0;
  virtual VoidResult set_icon(const Icon& icon) = 0;
  // A hidden tray keeps its image, texts and menu for when it is shown again.
  virtual VoidResult set_visible(bool visible) = 0;
  // The name status-area hosts show for the icon; an empty title gives that place back to the tooltip.
  virtual VoidResult set_title(const std::string& text) = 0;
  // `menu` comes from create_tray_menu; its items reach the tray's on_menu_event from now on.
  virtual VoidResult set_menu(std::shared_ptr<TrayMenu> menu) = 0;
};

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  virtual quibel::Result<std::shared_ptr<TrayMenu>, std::string> create_tray_menu(
      const std::vector<TrayMenuEntry>& entries) = 0;
  // Fails when the id is taken.
  virtual quibel::Result<std::shared_ptr<TrayIcon>, std::string> create_tray(const TrayOptions& options) = 0;
  // nullptr when no tray has that id.
  virtual std::shared_ptr<TrayIcon> tray(const std::string& id) = 0;
  // Takes the tray off the status area for good; its menu reports nothing more and the id is free
  // again. Fails when no tray has that id.
  virtual VoidResult remove(const std::string& id) = 0;
};

}  // namespace host
