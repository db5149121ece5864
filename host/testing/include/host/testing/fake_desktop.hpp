// Recording doubles of the tray, the menu bar and the launcher badge. Each call is one line of the
// FakeApp's log ("tray quibel-tray tooltip Quibel", "tray_item tray.open text Open Quibel",
// "tray quibel-tray removed", "menu_bar set main", "launcher_badge 99+ 120"); tests read the
// current state back.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/launcher_badge.hpp"
#include "host/menu.hpp"
#include "host/tray.hpp"

namespace host::testing {

class FakeApp;

class FakeTrayMenu final : public TrayMenu, public std::enable_shared_from_this<FakeTrayMenu> {
 public:
  FakeTrayMenu(FakeApp& app, std::vector<TrayMenuEntry> entries) : app_(app), entries_(std::move(entries)) {}
  std::shared_ptr<TrayMenuItem> item(const std::string& id) override;

  // The entries with their current texts.
  std::vector<TrayMenuEntry> entries() const;
  void set_text(const std::string& id, const std::string& text);

 private:
  FakeApp& app_;
  mutable std::mutex mutex_;
  std::vector<TrayMenuEntry> entries_;
};

class FakeTrayIcon final : public TrayIcon {
 public:
  FakeTrayIcon(FakeApp& app, const TrayOptions& options);
  VoidResult set_tooltip(const std::string& text) override;
  VoidResult set_icon(const Icon& icon) override;
  VoidResult set_visible(bool visible) override;
  VoidResult set_title(const std::string& text) override;
  VoidResult set_menu(std::shared_ptr<TrayMenu> menu) override;

  std::string tooltip() const;
  std::vector<std::uint8_t> icon_pixels() const;
  bool visible() const;
  std::string title() const;
  std::shared_ptr<FakeTrayMenu> menu() const;
  // What a click on the item `id` of the menu does: nothing once the tray was removed.
  void choose(const std::string& id) const;
  // What the host's remove does to the tray.
  void remove();

 private:
  // Records `line` and applies the change under the lock; fails once the tray was removed.
  template <class F>
  VoidResult change(const std::string& line, F apply);

  FakeApp& app_;
  const std::string id_;
  const std::function<void(const std::string&)> on_menu_event_;
  mutable std::mutex mutex_;
  std::shared_ptr<FakeTrayMenu> menu_;
  std::string tooltip_;
  std::string title_;
  std::vector<std::uint8_t> pixels_;
  bool visible_ = true;
  bool removed_ = false;
};

class FakeTrayHost final : public TrayHost {
 public:
  explicit FakeTrayHost(FakeApp& app) : app_(app) {}
  quibel::Result<std::shared_ptr<TrayMenu>, std::string> create_tray_menu(
      const std::vector<TrayMenuEntry>& entries) override;
  quibel::Result<std::shared_ptr<TrayIcon>, std::string> create_tray(const TrayOptions& options) override;
  std::shared_ptr<TrayIcon> tray(const std::string& id) override { return fake_tray(id); }
  VoidResult remove(const std::string& id) override;

  std::shared_ptr<FakeTrayIcon> fake_tray(const std::string& id);
  // Makes "create_tray_menu" or "create_tray" fail from now on.
  void fail(const std::string& operation);

 private:
  FakeApp& app_;
  std::mutex mutex_;
  std::set<std::string> failing_;
  std::map<std::string, std::shared_ptr<FakeTrayIcon>> trays_;
};

class FakeMenuBar final : public MenuBar {
 public:
  explicit FakeMenuBar(FakeApp& app) : app_(app) {}
  VoidResult set_menu_bar(const MenuBarModel& model, const std::string& window_label) override;

  // The menu bar in place, if one was set.
  std::optional<MenuBarModel> model() const;
  void fail(bool failing);

 private:
  FakeApp& app_;
  mutable std::mutex mutex_;
  std::optional<MenuBarModel> model_;
  bool failing_ = false;
};

class FakeLauncherBadge final : public LauncherBadge {
 public:
  explicit FakeLauncherBadge(FakeApp& app) : app_(app) {}
  VoidResult set_badge(const std::optional<std::string>& label, std::int64_t count) override;

 private:
  FakeApp& app_;
};

}  // namespace host::testing
