/*
 * Test doubles for the tray, menu bar and launcher badge. Each change is recorded in the owning
 * FakeApp's call log, and the latest state is kept for tests to read. FakeTrayHost owns trays by
 * id and can be made to fail creation. Each FakeTrayIcon applies its setters through change(),
 * which refuses once the tray is removed. Item handles point back to their menu, so setting an
 * item's text edits the menu's entry list in place.
 */
#include "host/testing/fake_desktop.hpp"

#include "host/testing/fake_app.hpp"

namespace host::testing {
namespace {

class FakeTrayItem final : public TrayMenuItem {
 public:
  // Holding the menu by shared_ptr keeps it alive as long as any item handle exists.
  FakeTrayItem(std::shared_ptr<FakeTrayMenu> menu, std::string id) : menu_(std::move(menu)), id_(std::move(id)) {}
  VoidResult set_text(const std::string& text) override {
    menu_->set_text(id_, text);
    return {};
  }

 private:
  std::shared_ptr<FakeTrayMenu> menu_;
  std::string id_;
};

}  // namespace

// shared_from_this needs the menu to be owned by a shared_ptr already, which create_tray_menu
// ensures with make_shared. Separators and unknown ids give nullptr, and each call makes a new
// handle.
std::shared_ptr<TrayMenuItem> FakeTrayMenu::item(const std::string& id) {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (!e.separator() && e.id == id) return std::make_shared<FakeTrayItem>(shared_from_this(), id);
  }
  return nullptr;
}

std::vector<TrayMenuEntry> FakeTrayMenu::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

// Every entry with a matching id is updated; the call is recorded even when no entry matches.
void FakeTrayMenu::set_text(const std::string& id, const std::string& text) {
  app_.record("tray_item " + id + " text " + text);
  std::lock_guard lock(mutex_);
  for (auto& e : entries_) {
    if (e.id == id) e.text = text;
  }
}

// The cast yields null when options.menu is null or is not a FakeTrayMenu; the constructor accepts
// that silently, unlike set_menu.
FakeTrayIcon::FakeTrayIcon(FakeApp& app, const TrayOptions& options)
    : app_(app),
      id_(options.id),
      on_menu_event_(options.on_menu_event),
      menu_(std::dynamic_pointer_cast<FakeTrayMenu>(options.menu)),
      tooltip_(options.tooltip),
      pixels_(options.icon.rgba.begin(), options.icon.rgba.end()) {}

// The removed check and apply take the lock separately, with the record made between them while
// unlocked. A change refused after removal is not recorded. The lambdas capture by reference and
// run before change returns.
template <class F>
VoidResult FakeTrayIcon::change(const std::string& line, F apply) {
  {
    std::lock_guard lock(mutex_);
    if (removed_) return quibel::err("the tray " + id_ + " was removed");
  }
  app_.record("tray " + id_ + " " + line);
  std::lock_guard lock(mutex_);
  apply();
  return {};
}

VoidResult FakeTrayIcon::set_tooltip(const std::string& text) {
  return change("tooltip " + text, [&] { tooltip_ = text; });
}

VoidResult FakeTrayIcon::set_icon(const Icon& icon) {
  return change("icon " + std::to_string(icon.width) + "x" + std::to_string(icon.height),
                [&] { pixels_.assign(icon.rgba.begin(), icon.rgba.end()); });
}

VoidResult FakeTrayIcon::set_visible(bool visible) {
  return change(visible ? "shown" : "hidden", [&] { visible_ = visible; });
}

VoidResult FakeTrayIcon::set_title(const std::string& text) {
  return change("title " + text, [&] { title_ = text; });
}

VoidResult FakeTrayIcon::set_menu(std::shared_ptr<TrayMenu> menu) {
  auto given = std::dynamic_pointer_cast<FakeTrayMenu>(menu);
  if (!given) return quibel::err(std::string("a tray's menu must come from create_tray_menu"));
  // entries() takes the menu's own lock, before change takes the tray's.
  return change("menu " + std::to_string(given->entries().size()) + " entries", [&] { menu_ = given; });
}

std::string FakeTrayIcon::tooltip() const {
  std::lock_guard lock(mutex_);
  return tooltip_;
}

std::vector<std::uint8_t> FakeTrayIcon::icon_pixels() const {
  std::lock_guard lock(mutex_);
  return pixels_;
}

bool FakeTrayIcon::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

std::string FakeTrayIcon::title() const {
  std::lock_guard lock(mutex_);
  return title_;
}

std::shared_ptr<FakeTrayMenu> FakeTrayIcon::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

// Simulates a user picking a menu item. It does nothing after removal, and the handler runs after
// the lock is released.
void FakeTrayIcon::choose(const std::string& id) const {
  {
    std::lock_guard lock(mutex_);
    if (removed_) return;
  }
  if (on_menu_event_) on_menu_event_(id);
}

void FakeTrayIcon::remove() {
  std::lock_guard lock(mutex_);
  removed_ = true;
}

quibel::Result<std::shared_ptr<TrayMenu>, std::string> FakeTrayHost::create_tray_menu(
    const std::vector<TrayMenuEntry>& entries) {
  // The record comes before the failure check, so failed attempts are logged too.
  app_.record("tray_menu create " + std::to_string(entries.size()) + " entries");
  std::lock_guard lock(mutex_);
  if (failing_.count("create_tray_menu") != 0) return quibel::err(std::string("create_tray_menu failed"));
  return std::shared_ptr<TrayMenu>(std::make_shared<FakeTrayMenu>(app_, entries));
}

quibel::Result<std::shared_ptr<TrayIcon>, std::string> FakeTrayHost::create_tray(const TrayOptions& options) {
  app_.record("tray create " + options.id + " tooltip " + options.tooltip);
  std::lock_guard lock(mutex_);
  if (failing_.count("create_tray") != 0) return quibel::err(std::string("create_tray failed"));
  auto tray = std::make_shared<FakeTrayIcon>(app_, options);
  // On a duplicate id the new tray is dropped and the existing one is kept.
  if (!trays_.emplace(options.id, tray).second) return quibel::err("a tray with the id " + options.id + " exists");
  return std::shared_ptr<TrayIcon>(tray);
}

VoidResult FakeTrayHost::remove(const std::string& id) {
  // This is recorded even for an unknown id. The tray is marked removed after the host lock is
  // released, so later setters on handles still held fail.
  app_.record("tray " + id + " removed");
  std::shared_ptr<FakeTrayIcon> tray;
  {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return quibel::err("no tray has the id " + id);
    tray = std::move(it->second);
    trays_.erase(it);
  }
  tray->remove();
  return {};
}

std::shared_ptr<FakeTrayIcon> FakeTrayHost::fake_tray(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

// The failure is sticky: nothing here removes an operation from failing_.
void FakeTrayHost::fail(const std::string& operation) {
  std::lock_guard lock(mutex_);
  failing_.insert(operation);
}

VoidResult FakeMenuBar::set_menu_bar(const MenuBarModel& model, const std::string& window_label) {
  app_.record("menu_bar set " + window_label);
  std::lock_guard lock(mutex_);
  if (failing_) return quibel::err(std::string("set_menu_bar failed"));
  model_ = model;
  return {};
}

std::optional<MenuBarModel> FakeMenuBar::model() const {
  std::lock_guard lock(mutex_);
  return model_;
}

// Unlike FakeTrayHost::fail, this toggles, so failure can be turned back off with false.
void FakeMenuBar::fail(bool failing) {
  std::lock_guard lock(mutex_);
  failing_ = failing;
}

VoidResult FakeLauncherBadge::set_badge(const std::optional<std::string>& label, std::int64_t count) {
  // A missing label is recorded as "none", and the call never fails.
  app_.record("launcher_badge " + label.value_or("none") + " " + std::to_string(count));
  return {};
}

}  // namespace host::testing
