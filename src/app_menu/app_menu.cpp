/*
 * Builds the application's menu bar model from localised labels and installs it on the main
 * window. labels fills a Labels struct by looking up each field's text key in the given locale.
 * build arranges those labels into six submenus and takes the product name and version from the
 * packaged config. install chains the two for the current locale.
 */
#include "app_menu/app_menu.hpp"

#include <array>

#include "i18n/i18n.hpp"
#include "packaged/config.hpp"

namespace quibel::app_menu {
namespace {

struct Key {
  // A pointer to a Labels member lets one table drive the filling of every field in labels().
  std::string Labels::*label;
  std::string_view key;
};
// There are 18 rows. A new Labels field needs its own row and a larger array size, or it keeps an
// empty string.
constexpr std::array<Key, 18> kKeys{{
    {&Labels::about, "menu.app.about"},
    {&Labels::hide, "menu.app.hide"},
    {&Labels::quit, "menu.app.quit"},
    {&Labels::file_title, "menu.file.title"},
    {&Labels::close_window, "menu.closeWindow"},
    {&Labels::edit_title, "menu.edit.title"},
    {&Labels::undo, "menu.edit.undo"},
    {&Labels::redo, "menu.edit.redo"},
    {&Labels::cut, "menu.edit.cut"},
    {&Labels::copy, "menu.edit.copy"},
    {&Labels::paste, "menu.edit.paste"},
    {&Labels::select_all, "menu.edit.selectAll"},
    {&Labels::view_title, "menu.view.title"},
    {&Labels::full_screen, "menu.view.fullScreen"},
    {&Labels::window_title, "menu.window.title"},
    {&Labels::minimize, "menu.window.minimize"},
    {&Labels::zoom, "menu.window.zoom"},
    {&Labels::help_title, "menu.help.title"},
}};

}  // namespace

Labels labels(std::string_view locale) {
  Labels out;
  for (const auto& k : kKeys) out.*k.label = std::string(i18n::text_in(locale, k.key));
  return out;
}

host::MenuBarModel build(const Labels& l) {
  using host::MenuAction;
  // A single separator value is reused wherever a divider appears.
  const host::MenuEntry separator{MenuAction::Separator, {}};
  const auto& identity = packaged::config().identity;
  host::MenuBarModel model;
  // Services and Hide Others have no counterpart on this desktop and are left out.
  model.submenus = {
      {std::string(identity.product_name),
       {{MenuAction::About, l.about}, separator, {MenuAction::Hide, l.hide}, separator, {MenuAction::Quit, l.quit}}},
      {l.file_title, {{MenuAction::CloseWindow, l.close_window}}},
      {l.edit_title,
       {{MenuAction::Undo, l.undo},
        {MenuAction::Redo, l.redo},
        separator,
        {MenuAction::Cut, l.cut},
        {MenuAction::Copy, l.copy},
        {MenuAction::Paste, l.paste},
        {MenuAction::SelectAll, l.select_all}}},
      {l.view_title, {{MenuAction::FullScreen, l.full_screen}}},
      {l.window_title,
       {{MenuAction::Minimize, l.minimize}, {MenuAction::Zoom, l.zoom}, separator, {MenuAction::CloseWindow, l.close_window}}},
      {l.help_title, {}},
  };
  // The About entry shows the product name and version from the packaged config.
  model.about = {std::string(identity.product_name), std::string(identity.version)};
  return model;
}

Result<void, std::string> install(host::App& app) {
  // "main" is the label of the window that receives the menu bar.
  return app.menu_bar().set_menu_bar(build(labels(i18n::current())), "main");
}

}  // namespace quibel::app_menu
