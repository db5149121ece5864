#include "tray/tray.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/tray/tray_fixture.hpp"
#include "host/testing/fake_app.hpp"
#include "i18n/i18n.hpp"
#include "i18n/shell_text.hpp"
#include "packaged/config.hpp"

namespace quibel::tray {
namespace {

using host::testing::FakeApp;
using testing::absent;
using testing::fail_clear;
using testing::keep;
using testing::open_window;
using testing::SessionKeychain;
using testing::stored;
using testing::unreadable;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class TrayTest : public testing::TrayTestBase {
 protected:
  Result<void, std::string> install_tray() {
    return testing::install_tray(app, keychain, [this] { app.record("clear_notifications"); });
  }
  std::shared_ptr<host::testing::FakeTrayIcon> tray() { return app.fake_trays().fake_tray(std::string(TRAY_ID)); }
  std::vector<host::TrayMenuEntry> entries() { return tray()->menu()->entries(); }
  std::string text_of(const std::string& id) {
    for (const auto& e : entries()) {
      if (e.id == id) return e.text;
    }
    return "(missing " + id + ")";
  }
  std::vector<std::pair<std::string, bool>> enabled_states() {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& e : entries()) {
      if (!e.separator()) out.emplace_back(e.id, e.enabled);
    }
    return out;
  }

};

TEST_F(TrayTest, LinesAndTooltipTexts) {
  struct Case {
    std::int64_t count;
    const char* line;
    const char* tooltip;
  } cases[] = {
      {0, "Unread conversations: 0", "Quibel"},
      {1, "Unread conversations: 1", "Quibel — 1 unread conversation"},
      {2, "Unread conversations: 2", "Quibel — 2 unread conversations"},
      {999, "Unread conversations: 999", "Quibel — 999 unread conversations"},
      {1000, "Unread conversations: 999+", "Quibel — 1000 unread conversations"},
      {5000, "Unread conversations: 999+", "Quibel — 5000 unread conversations"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unread_label_text("en-US", c.count), c.line) << c.count;
    EXPECT_EQ(unread_tooltip("en-US", c.count), c.tooltip) << c.count;
  }
  for (auto locale : i18n::SUPPORTED_LOCALES) EXPECT_EQ(unread_tooltip(locale, 0), "Quibel") << locale;
  EXPECT_EQ(unread_tooltip("de-DE", 1), "Quibel – 1 ungelesene Unterhaltung");
  EXPECT_EQ(unread_tooltip("ja-JP", 1), "Quibel — 1 件の未読の会話");

  EXPECT_EQ(workspace_label_text("en-US", std::nullopt), "Workspace: (none)");
  EXPECT_EQ(workspace_label_text("en-US", std::string()), "Workspace: (none)");
  EXPECT_EQ(workspace_label_text("en-US", std::string("my_team")), "Workspace: my_team");
  // The slug is the user's: a placeholder in it is shown as written.
  EXPECT_EQ(workspace_label_text("en-US", std::string("{{workspace}}")), "Workspace: {{workspace}}");
  EXPECT_EQ(workspace_label_text("de-DE", std::nullopt), "Arbeitsbereich: (keiner)");
}

TEST_F(TrayTest, MenuHasElevenEntriesInOrder) {
  auto e = menu_entries("en-US", true, std::string("acme"), 3);
  ASSERT_EQ(e.size(), 11u);
  std::vector<std::string> ids;
  for (const auto& entry : e) ids.push_back(entry.separator() ? "-" : entry.id + " " + entry.text);
  EXPECT_THAT(ids, ElementsAre("tray.open Open Quibel", "-", "tray.workspace_label Workspace: acme",
                               "tray.switch_workspace Switch workspace…", "-",
                               "tray.unread_label Unread conversations: 3", "-", "tray.reload Reload", "-",
                               "tray.sign_out Sign out", "tray.quit Quit Quibel"));
  EXPECT_FALSE(e[2].enabled);
  EXPECT_FALSE(e[5].enabled);
  for (std::size_t i : {0u, 7u, 10u}) EXPECT_TRUE(e[i].enabled) << i;
}

TEST_F(TrayTest, SignedInAtInstallEnablesSwitchAndSignOut) {
  struct Case {
    const char* name;
    testing::Value access;
    testing::Value session;
    bool signed_in;
  } cases[] = {
      {"nothing stored", absent(), absent(), false},
      {"access token", stored("a"), absent(), true},
      {"refresh token only", absent(), stored("r"), true},
      {"empty access token counts", stored(""), absent(), true},
      {"unreadable access, refresh stored", unreadable(), stored("r"), true},
      {"both unreadable", unreadable(), unreadable(), false},
  };
  for (const auto& c : cases) {
    FakeApp fresh;
    SessionKeychain k;
    keep(k, "access_token", c.access);
    keep(k, "session_token", c.session);
    ASSERT_TRUE(testing::install_tray(fresh, k)) << c.name;
    auto entries = fresh.fake_trays().fake_tray(std::string(TRAY_ID))->menu()->entries();
    EXPECT_EQ(entries[3].enabled, c.signed_in) << c.name;
    EXPECT_EQ(entries[9].enabled, c.signed_in) << c.name;
    // Decided from the session read at start: the tray reads nothing of its own.
    EXPECT_THAT(k.calls(), IsEmpty()) << c.name;
  }
}

TEST_F(TrayTest, InstallCreatesTheTrayWithPlainMarkAndTooltip) {
  keychain.put("workspace_slug", "acme");
  ASSERT_TRUE(install_tray());
  ASSERT_TRUE(tray());
  EXPECT_EQ(tray()->tooltip(), "Quibel");
  const auto mark = packaged::config().default_window_icon.pixels;
  EXPECT_EQ(tray()->icon_pixels(), std::vector<std::uint8_t>(mark.begin(), mark.end()));
  EXPECT_EQ(text_of("tray.workspace_label"), "Workspace: acme");
  EXPECT_TRUE(app.state<TrayState>());
  // The slug is the one read at start: the tray reads nothing of its own.
  EXPECT_THAT(keychain.calls(), IsEmpty());
}

TEST_F(TrayTest, UnreadableSlugGivesNoWorkspace) {
  keep(keychain, "workspace_slug", unreadable());
  ASSERT_TRUE(install_tray());
  EXPECT_EQ(text_of("tray.workspace_label"), "Workspace: (none)");
}

TEST_F(TrayTest, FailuresOfMenuOrIcon) {
  app.fake_trays().fail("create_tray_menu");
  auto r = install_tray();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "create_tray_menu failed");
  // No tray is shown, and later relabelling finds nothing to change.
  EXPECT_FALSE(app.state<TrayState>());
  EXPECT_FALSE(tray());
  app.clear_calls();
  refresh_language(app);
  set_unread_label(app, 4);
  app.run_pending();
  EXPECT_THAT(app.calls(), IsEmpty());

  FakeApp second;
  second.fake_trays().fail("create_tray");
  auto failed = testing::install_tray(second, keychain);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "create_tray failed");
  // The menu's items exist, shown nowhere, and are still relabelled.
  ASSERT_TRUE(second.state<TrayState>());
  second.clear_calls();
  set_unread_label(second, 4);
  EXPECT_THAT(second.calls(), ElementsAre("tray_item tray.unread_label text Unread conversations: 4"));
}

TEST_F(TrayTest, MenuEventsOpenSwitchReloadQuit) {
  ASSERT_TRUE(install_tray());
  app.clear_calls();
  tray()->choose("tray.reload");  // no main window: nothing at all
  tray()->choose("tray.open");
  tray()->choose("something.else");
  EXPECT_THAT(app.calls(), IsEmpty());

  open_window(app, "main");
  app.clear_calls();
  tray()->choose("tray.open");
  tray()->choose("tray.switch_workspace");
  tray()->choose("tray.reload");
  EXPECT_THAT(app.calls(), ElementsAre("window main show", "window main unminimize", "window main focus",
                                       "emit tray:switch-workspace null", "window main reload", "window main show",
                                       "window main unminimize", "window main focus"));

  app.fake_window("main")->fail("reload");
  app.fake_window("main")->fail("show");
  app.clear_calls();
  ::testing::internal::CaptureStderr();
  tray()->choose("tray.reload");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("quibel_desktop_lib::tray"));
  EXPECT_THAT(log, HasSubstr("tray reload failed: reload failed"));
  EXPECT_THAT(app.calls(), ElementsAre("window main reload", "window main show", "window main unminimize",
                                       "window main focus"));

  tray()->choose("tray.quit");
  EXPECT_EQ(app.exit_code(), 0);
}

TEST_F(TrayTest, SignOutClearsInOrderGoesOnAfterFailuresAndShowsNoWorkspace) {
  keychain.put("access_token", "a");
  keychain.put("session_token", "r");
  keychain.put("workspace_slug", "acme");
  fail_clear(keychain, "access_token");
  ASSERT_TRUE(install_tray());
  keychain.clear_calls();
  app.clear_calls();

  ::testing::internal::CaptureStderr();
  tray()->choose("tray.sign_out");
  app.run_pending();
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(keychain.calls(), ElementsAre("clear access_token", "clear session_token", "clear workspace_slug",
                                          "get workspace_slug"));
  EXPECT_THAT(log, HasSubstr("clear_access_token failed: keyring: Platform secure storage failure: denied"));
  // The relabel runs on the main thread, the rest on the blocking pool: their order is not fixed.
  EXPECT_THAT(app.calls(), UnorderedElementsAre("tray_item tray.workspace_label text Workspace: (none)",
                                                "clear_notifications", "emit auth:signed-out null"));
  // Enabled states are those of the start.
  EXPECT_TRUE(entries()[9].enabled);
}

TEST_F(TrayTest, SignOutWithTheSlugStillStoredShowsIt) {
  keychain.put("workspace_slug", "acme");
  fail_clear(keychain, "workspace_slug");
  ASSERT_TRUE(install_tray());
  ::testing::internal::CaptureStderr();
  tray()->choose("tray.sign_out");
  app.run_pending();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("clear_workspace_slug failed: keyring: "));
  EXPECT_EQ(text_of("tray.workspace_label"), "Workspace: acme");
}

TEST_F(TrayTest, LanguageSwitchRelabelsTextsAndKeepsEnabledStates) {
  ASSERT_TRUE(install_tray());  // signed out: switch and sign out disabled
  const auto before = enabled_states();
  UNREAD_COUNT = 2;
  keychain.put("access_token", "a");  // a sign-in later in the run
  keychain.put("workspace_slug", "acme");
  i18n::set_current("de-DE");
  app.clear_calls();
  refresh_language(app);
  app.run_pending();

  EXPECT_EQ(enabled_states(), before);
  std::vector<std::string> texts;
  for (const auto& e : entries()) {
    if (!e.separator()) texts.push_back(e.text);
  }
  EXPECT_THAT(texts, ElementsAre("Quibel öffnen", "Arbeitsbereich: acme", "Arbeitsbereich wechseln…",
                                 "Ungelesene Unterhaltungen: 2", "Neu laden", "Abmelden", "Quibel beenden"));
  EXPECT_EQ(tray()->tooltip(), "Quibel – 2 ungelesene Unterhaltungen");
  // Neither the icon nor the launcher badge changes with the language.
  for (const auto& line : app.calls()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr(" icon ")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("launcher_badge")));
  }
}

TEST_F(TrayTest, WorkspaceLabelFollowsTheStoredSlug) {
  ASSERT_TRUE(install_tray());
  keychain.put("workspace_slug", "beta");
  refresh_workspace_label(app);
  app.run_pending();
  EXPECT_EQ(text_of("tray.workspace_label"), "Workspace: beta");
  keychain.put("workspace_slug", "");
  refresh_workspace_label(app);
  app.run_pending();
  EXPECT_EQ(text_of("tray.workspace_label"), "Workspace: (none)");
}

}  // namespace
}  // namespace quibel::tray
