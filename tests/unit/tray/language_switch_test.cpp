// The page's language report as the tray and the menu bar see it, with the shell's own relabelling
// hooks over the host double: they follow a stored switch and keep their language when storing
// fails, also as the tray's lines change later.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_menu/app_menu.hpp"
#include "unit/tray/tray_fixture.hpp"
#include "i18n/commands.hpp"
#include "unit/support/temp_dir.hpp"

namespace quibel::tray {
namespace {

using quibel::testing::TempDir;
using ::testing::ElementsAre;

class LanguageSwitchTest : public testing::TrayTestBase {
 protected:
  void SetUp() override {
    TrayTestBase::SetUp();
    i18n::set_relabel_hooks({[this] { refresh_language(app); }, [this] { return app_menu::install(app); }});
    ASSERT_TRUE(testing::install_tray(app, keychain));
    ASSERT_TRUE(app_menu::install(app));
  }
  void TearDown() override {
    i18n::set_relabel_hooks({});
    TrayTestBase::TearDown();
  }

  std::string text_of(const std::string& id) {
    for (const auto& e : app.fake_trays().fake_tray(std::string(TRAY_ID))->menu()->entries()) {
      if (e.id == id) return e.text;
    }
    return "(missing " + id + ")";
  }
  // The open item's text, the tooltip and the File menu's title: one of each surface's texts.
  std::vector<std::string> shown() {
    return {text_of("tray.open"), app.fake_trays().fake_tray(std::string(TRAY_ID))->tooltip(),
            app.fake_menu_bar().model()->submenus.at(1).title};
  }

  Result<void, std::string> report(const std::filesystem::path& config_dir, std::string_view tag) {
    auto answer = i18n::cmd_set_ui_locale(config_dir, tag);
    app.run_pending();
    return answer;
  }
};

TEST_F(LanguageSwitchTest, TrayAndMenuFollowAStoredSwitch) {
  TempDir dir;
  UNREAD_COUNT = 1;
  ASSERT_TRUE(report(dir.path(), "de-AT"));
  EXPECT_EQ(i18n::current(), "de-DE");
  EXPECT_THAT(shown(), ElementsAre("Quibel öffnen", "Quibel – 1 ungelesene Unterhaltung", "Datei"));
}

TEST_F(LanguageSwitchTest, AFailedSaveLeavesTrayAndMenuInThePreviousLanguage) {
  TempDir dir;
  const auto not_a_folder = dir.path() / "file";
  quibel::testing::write_bytes(not_a_folder, "x");
  const auto before = shown();
  ASSERT_THAT(before, ElementsAre("Open Quibel", "Quibel", "File"));

  auto answer = report(not_a_folder, "ja");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "could not save " + (not_a_folder / "settings.json").string() + ": Not a directory");
  EXPECT_EQ(i18n::current(), "ja-JP");
  EXPECT_EQ(shown(), before);

  // The shell language is Japanese now: the same report again changes nothing either.
  ASSERT_FALSE(report(not_a_folder, "ja-JP"));
  EXPECT_EQ(shown(), before);

  // The tray's lines keep its language as they change.
  set_unread(app, 3);
  keychain.put("workspace_slug", "acme");
  refresh_workspace_label(app);
  app.run_pending();
  EXPECT_THAT(shown(), ElementsAre("Open Quibel", "Quibel — 3 unread conversations", "File"));
  EXPECT_EQ(text_of("tray.unread_label"), "Unread conversations: 3");
  EXPECT_EQ(text_of("tray.workspace_label"), "Workspace: acme");

  // A stored switch relabels everything.
  TempDir dir_ok;
  ASSERT_TRUE(report(dir_ok.path(), "de"));
  EXPECT_THAT(shown(), ElementsAre("Quibel öffnen", "Quibel – 3 ungelesene Unterhaltungen", "Datei"));
  EXPECT_EQ(text_of("tray.workspace_label"), "Arbeitsbereich: acme");
}

}  // namespace
}  // namespace quibel::tray
