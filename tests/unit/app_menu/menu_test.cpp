/*
 * Checks the application menu. build turns one locale's labels into a menu bar model. outline
 * flattens that model into one text line per submenu, so a whole bar is compared in a single
 * expectation. labels gives each language its own texts and falls back to English. install builds
 * the bar for the current language and sets it on the main window through the host double, keeping
 * the previous bar when the host fails.
 */
#include "app_menu/app_menu.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/testing/fake_app.hpp"
#include "i18n/i18n.hpp"

namespace quibel::app_menu {
namespace {

using host::MenuAction;
using ::testing::ElementsAre;

// Gives each action a short token for the outline. Separator becomes "-", so a separator reads "-
// |" in the expected lines.
const char* name(MenuAction a) {
  switch (a) {
    case MenuAction::Separator: return "-";
    case MenuAction::About: return "about";
    case MenuAction::Hide: return "hide";
    case MenuAction::Quit: return "quit";
    case MenuAction::CloseWindow: return "close";
    case MenuAction::Undo: return "undo";
    case MenuAction::Redo: return "redo";
    case MenuAction::Cut: return "cut";
    case MenuAction::Copy: return "copy";
    case MenuAction::Paste: return "paste";
    case MenuAction::SelectAll: return "select-all";
    case MenuAction::FullScreen: return "full-screen";
    case MenuAction::Minimize: return "minimize";
    case MenuAction::Zoom: return "zoom";
  }
  // Reached only for a value outside the listed enumerators; "?" makes such an action visible in
  // the failing line.
  return "?";
}

// "Title: action text | action text | -" per submenu.
std::vector<std::string> outline(const host::MenuBarModel& model) {
  std::vector<std::string> out;
  for (const auto& s : model.submenus) {
    std::string line = s.title + ":";
    for (const auto& e : s.entries) {
      line += std::string(" ") + name(e.action);
      // Separators carry no text, so only their token is written. For example, Quit with text
      // "Quit Quibel" adds " quit Quit Quibel |", and a submenu with no entries, such as Help,
      // stays "Help:".
      if (!e.text.empty()) line += " " + e.text;
      line += " |";
    }
    out.push_back(line);
  }
  return out;
}

TEST(AppMenu, EnglishMenuBar) {
  auto model = build(labels("en-US"));
  EXPECT_THAT(outline(model),
              ElementsAre("Quibel: about About Quibel | - | hide Hide Quibel | - | quit Quit Quibel |",
                          "File: close Close Window |",
                          "Edit: undo Undo | redo Redo | - | cut Cut | copy Copy | paste Paste | select-all Select All |",
                          "View: full-screen Enter Full Screen |",
                          "Window: minimize Minimize | zoom Zoom | - | close Close Window |", "Help:"));
  // The about panel carries the name and version shown by the application submenu.
  EXPECT_EQ(model.about.name, "Quibel");
  EXPECT_EQ(model.about.version, "0.0.21");
}

TEST(AppMenu, GermanRelabelsEveryItemButTheApplicationName) {
  // "Quibel" stays as the first title and inside the German texts; only the words around it
  // change.
  EXPECT_THAT(outline(build(labels("de-DE"))),
              ElementsAre("Quibel: about Über Quibel | - | hide Quibel ausblenden | - | quit Quibel beenden |",
                          "Datei: close Fenster schließen |",
                          "Bearbeiten: undo Widerrufen | redo Wiederholen | - | cut Ausschneiden | copy Kopieren | "
                          "paste Einfügen | select-all Alles auswählen |",
                          "Darstellung: full-screen Vollbildmodus aktivieren |",
                          "Fenster: minimize Minimieren | zoom Zoomen | - | close Fenster schließen |", "Hilfe:"));
}

TEST(AppMenu, EveryLanguageHasItsOwnRows) {
  struct Case {
    const char* locale;
    const char* quit;
    const char* close_window;
    const char* full_screen;
    const char* help_title;
  } cases[] = {
      {"es-ES", "Salir de Quibel", "Cerrar ventana", "Entrar en pantalla completa", "Ayuda"},
      {"fr-FR", "Quitter Quibel", "Fermer la fenêtre", "Passer en mode plein écran", "Aide"},
      {"ja-JP", "Quibel を終了", "ウインドウを閉じる", "フルスクリーンにする", "ヘルプ"},
      {"zh-CN", "退出 Quibel", "关闭窗口", "进入全屏幕", "帮助"},
      {"vi-VN", "Thoát Quibel", "Đóng cửa sổ", "Vào chế độ toàn màn hình", "Trợ giúp"},
      // A language without rows of its own shows the English texts.
      {"nl-NL", "Quit Quibel", "Close Window", "Enter Full Screen", "Help"},
  };
  // Only four labels are compared per locale; the nl-NL row expecting English texts is what shows
  // the fallback.
  for (const auto& c : cases) {
    const Labels l = labels(c.locale);
    EXPECT_EQ(l.quit, c.quit) << c.locale;
    EXPECT_EQ(l.close_window, c.close_window) << c.locale;
    EXPECT_EQ(l.full_screen, c.full_screen) << c.locale;
    EXPECT_EQ(l.help_title, c.help_title) << c.locale;
  }
}

TEST(AppMenu, InstallSetsTheCurrentLanguageOnTheMainWindowAndKeepsTheOldBarOnFailure) {
  host::testing::FakeApp app;
  // The current language is process-wide, so the test sets it before install and puts back en-US
  // at the end; otherwise later tests would see German labels.
  i18n::set_current("fr-FR");
  ASSERT_TRUE(install(app));
  EXPECT_THAT(app.calls(), ElementsAre("menu_bar set main"));
  ASSERT_TRUE(app.fake_menu_bar().model());
  // submenus[1] is the File submenu in build's order, so its title shows which language the bar
  // was built in.
  EXPECT_EQ(app.fake_menu_bar().model()->submenus[1].title, "Fichier");

  // Makes the next set_menu_bar fail. The unchanged "Fichier" afterwards shows that the failed
  // German install left the French bar in place.
  app.fake_menu_bar().fail(true);
  i18n::set_current("de-DE");
  auto r = install(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "set_menu_bar failed");
  EXPECT_EQ(app.fake_menu_bar().model()->submenus[1].title, "Fichier");
  i18n::set_current("en-US");
}

}  // namespace
}  // namespace quibel::app_menu
