/*
 * Tests the session commands built on the keychain and the main window. They cover selecting a
 * workspace, clearing the session, reporting the current session, the token and slug setters, the
 * bootstrap globals, and a few small window, hand-off and deep-link commands. Each test builds an
 * AuthEnv, seeds keychain items with put, and then compares several things: the items, the
 * keychain call log, the app call log, the emitted events and the relabel count. Many expectations
 * are about order: which step runs first, where a command stops on failure, and which effects have
 * already happened by then.
 */
#include "auth/session.hpp"

#include <gtest/gtest.h>

#include "auth_env.hpp"
#include "notifications/click.hpp"

namespace {

using auth_test::AuthEnv;
using auth_test::kKeyringDown;
using auth_test::window_at;
using Items = std::map<std::string, std::string>;

// "ok", or the error's full text.
std::string text(const quibel::Result<void, quibel::auth::AuthCommandError>& r) { return r ? "ok" : r.error().text(); }

TEST(SelectWorkspace, StoresTheTrimmedSlugTellsThePagesRelabelsAndNavigates) {
  AuthEnv e;
  ASSERT_TRUE(e.app.create_window(window_at("main", "app://localhost/workspace-picker.html")));
  e.app.clear_calls();
  // The slug is trimmed of Unicode white space as well, here a trailing ideographic space.
  EXPECT_EQ(text(quibel::auth::cmd_select_workspace(e.env, "  Acme \u3000")), "ok");
  EXPECT_EQ(e.keychain.items(), (Items{{"workspace_slug", "Acme"}}));
  EXPECT_EQ(e.relabels, 1);
  // Effects come in this order: the event carries the slug as a JSON string, then the main window
  // goes to index.html in its own origin and is shown and focused.
  EXPECT_EQ(e.app.calls(), (std::vector<std::string>{"emit workspace:changed \"Acme\"",
                                                      "window main navigate app://localhost/index.html",
                                                      "window main show", "window main focus"}));
}

TEST(SelectWorkspace, ABlankSlugChangesNothingAndNoMainWindowFailsLast) {
  AuthEnv e;
  // A blank slug is refused before any keychain or app call.
  for (const char* blank : {"", " \t "}) EXPECT_EQ(text(quibel::auth::cmd_select_workspace(e.env, blank)), "backend: workspace slug is empty");
  EXPECT_TRUE(e.keychain.calls().empty());
  EXPECT_TRUE(e.app.calls().empty());

  // With no main window the command still stores, emits and relabels. It fails with the window
  // error only at the end, when it tries to navigate.
  EXPECT_EQ(text(quibel::auth::cmd_select_workspace(e.env, "acme")), "backend: main window is unavailable");
  EXPECT_EQ(e.keychain.items(), (Items{{"workspace_slug", "acme"}}));
  EXPECT_EQ(e.emitted("workspace:changed"), (std::vector<std::string>{"\"acme\""}));
  EXPECT_EQ(e.relabels, 1);

  // A failed write stops the command before relabelling, so the count stays at 1.
  e.keychain.fail("set workspace_slug");
  EXPECT_EQ(text(quibel::auth::cmd_select_workspace(e.env, "b")), "token store: keyring: " + kKeyringDown);
  EXPECT_EQ(e.relabels, 1);
}

TEST(ClearSession, ClosesTheOtherWindowsClearsTheItemsAndTheParkedClick) {
  AuthEnv e;
  auto pending = std::make_shared<quibel::notifications::PendingNotificationClick>();
  e.app.manage(pending);
  // Only the editor windows are closed, in creation order; main and splash are left open.
  for (const char* label : {"main", "splash", "editor-1", "editor-2"}) ASSERT_TRUE(e.app.create_window(window_at(label, "app://localhost/")));
  e.keychain.put("access_token", "a");
  e.keychain.put("session_token", "r");
  e.keychain.put("workspace_slug", "s");
  // A parked notification click must be dropped along with the session.
  pending->remember({"n1", std::nullopt});
  e.app.clear_calls();

  EXPECT_EQ(text(quibel::auth::cmd_clear_session(e.env)), "ok");
  EXPECT_EQ(e.app.calls(), (std::vector<std::string>{"window editor-1 close", "window editor-2 close"}));
  EXPECT_TRUE(e.keychain.items().empty());
  EXPECT_FALSE(pending->take());
  // Clearing when nothing is stored still succeeds.
  EXPECT_EQ(text(quibel::auth::cmd_clear_session(e.env)), "ok");  // nothing stored: still fine
}

TEST(ClearSession, StopsAtTheFirstKeychainFailure) {
  AuthEnv e;
  auto pending = std::make_shared<quibel::notifications::PendingNotificationClick>();
  e.app.manage(pending);
  pending->remember({"n1", "https://x"});
  e.keychain.put("access_token", "a");
  e.keychain.put("session_token", "r");
  e.keychain.put("workspace_slug", "s");
  // The access token is cleared first. Its failure stops the command before the other items or the
  // parked click are touched.
  e.keychain.fail("clear access_token");
  EXPECT_EQ(text(quibel::auth::cmd_clear_session(e.env)), "token store: keyring: " + kKeyringDown);
  EXPECT_EQ(e.keychain.items(), (Items{{"access_token", "a"}, {"session_token", "r"}, {"workspace_slug", "s"}}));
  EXPECT_TRUE(pending->take());
}

// has_session is true when either token item exists, even one holding only white space. The
// refresh token is read only when there is no access token. The slug comes back untrimmed, or null
// when absent.
TEST(CurrentSession, IsTheItemsPresenceReadingTheRefreshTokenOnlyWithoutAnAccessToken) {
  struct Case {
    Items items;
    std::string answer;
    std::vector<std::string> calls;
  } cases[] = {
      {{}, R"({"has_session":false,"workspace_slug":null})",
       {"get access_token", "get session_token", "get workspace_slug"}},
      {{{"session_token", "r"}}, R"({"has_session":true,"workspace_slug":null})",
       {"get access_token", "get session_token", "get workspace_slug"}},
      {{{"access_token", " "}, {"workspace_slug", " acme "}}, R"({"has_session":true,"workspace_slug":" acme "})",
       {"get access_token", "get workspace_slug"}},
  };
  for (const auto& c : cases) {
    AuthEnv e;
    for (const auto& [k, v] : c.items) e.keychain.put(k, v);
    auto r = quibel::auth::cmd_current_session(e.keychain.store());
    ASSERT_TRUE(r);
    EXPECT_EQ(quibel::auth::compact(*r), c.answer);
    EXPECT_EQ(e.keychain.calls(), c.calls);
  }
  // A failing slug read fails the whole command, even though the token reads succeeded.
  AuthEnv e;
  e.keychain.fail("get workspace_slug");
  auto r = quibel::auth::cmd_current_session(e.keychain.store());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "token store: keyring: " + kKeyringDown);
}

TEST(Setters, TokensAreTrimmedOrClearedAndTheSlugIsOnlyWrittenWhenItChanges) {
  AuthEnv e;
  // Tokens are trimmed on write, and a blank value removes the item instead of storing an empty
  // string.
  EXPECT_EQ(text(quibel::auth::cmd_set_access_token(e.keychain.store(), "  a1 ")), "ok");
  EXPECT_EQ(text(quibel::auth::cmd_set_session_token(e.keychain.store(), "r1")), "ok");
  EXPECT_EQ(e.keychain.items(), (Items{{"access_token", "a1"}, {"session_token", "r1"}}));
  EXPECT_EQ(text(quibel::auth::cmd_set_access_token(e.keychain.store(), " ")), "ok");
  EXPECT_EQ(text(quibel::auth::cmd_set_session_token(e.keychain.store(), "")), "ok");
  EXPECT_TRUE(e.keychain.items().empty());

  e.keychain.put("workspace_slug", "acme ");
  e.keychain.clear_calls();
  // A blank slug makes no call at all. " acme" trims to the same value as the stored "acme ", so
  // the setter only reads to compare and writes nothing.
  EXPECT_EQ(text(quibel::auth::cmd_set_workspace_slug(e.keychain.store(), "  ")), "ok");
  EXPECT_EQ(text(quibel::auth::cmd_set_workspace_slug(e.keychain.store(), " acme")), "ok");
  EXPECT_EQ(e.keychain.calls(), (std::vector<std::string>{"get workspace_slug"}));
  // The comparison is case-sensitive: "Acme" differs from "acme" and is written.
  EXPECT_EQ(text(quibel::auth::cmd_set_workspace_slug(e.keychain.store(), "Acme")), "ok");
  EXPECT_EQ(e.keychain.items().at("workspace_slug"), "Acme");
  e.keychain.fail("get workspace_slug");  // the comparison read may fail: the write goes on
  EXPECT_EQ(text(quibel::auth::cmd_set_workspace_slug(e.keychain.store(), "b")), "ok");
  EXPECT_EQ(e.keychain.items().at("workspace_slug"), "b");
  e.keychain.fail("set access_token");
  EXPECT_EQ(text(quibel::auth::cmd_set_access_token(e.keychain.store(), "x")), "token store: keyring: " + kKeyringDown);
}

TEST(BootstrapGlobals, AnswersEveryKeyInOrderAndEmptyTextsWhenTheKeychainIsDown) {
  // Explicit origins make the expected JSON fixed.
  AuthEnv e("https://api.example", "https://web.example");
  e.keychain.put("access_token", "a");
  e.keychain.put("session_token", "r");
  e.keychain.put("workspace_slug", " acme ");
  // Keys come in this fixed order. The slug is passed through untrimmed, and workspaceOrigin is
  // the bare web origin without the slug.
  EXPECT_EQ(quibel::auth::cmd_desktop_bootstrap_globals(*e.services).dump(),
            R"({"accessToken":"a","sessionToken":"r","workspaceSlug":" acme ","workspaceOrigin":"https://web.example","apiOrigin":"https://api.example"})");
  e.keychain.put("workspace_slug", "  ");
  // A blank slug gives an empty workspaceOrigin.
  EXPECT_EQ(quibel::auth::cmd_desktop_bootstrap_globals(*e.services)["workspaceOrigin"], "");
  // With every item failing, each keychain value becomes an empty string instead of an error.
  // apiOrigin does not come from the keychain, so it stays.
  e.keychain.fail("*");
  EXPECT_EQ(quibel::auth::cmd_desktop_bootstrap_globals(*e.services).dump(),
            R"({"accessToken":"","sessionToken":"","workspaceSlug":"","workspaceOrigin":"","apiOrigin":"https://api.example"})");
}

TEST(SmallCommands, FocusPickerHandoffLinkAndVersion) {
  AuthEnv e;
  // Focusing with no main window makes no call and does not fail.
  quibel::auth::cmd_focus_main_window(e.app);
  EXPECT_TRUE(e.app.calls().empty());
  EXPECT_EQ(text(quibel::auth::cmd_open_workspace_picker(e.app)), "backend: main window is unavailable");
  ASSERT_TRUE(e.app.create_window(window_at("main", "app://localhost/index.html?a#b")));
  e.app.clear_calls();
  quibel::auth::cmd_focus_main_window(e.app);
  EXPECT_EQ(text(quibel::auth::cmd_open_workspace_picker(e.app)), "ok");
  // The focus command shows, unminimizes and focuses. The picker then navigates in the shown
  // origin, dropping its query and fragment, and shows and focuses again.
  EXPECT_EQ(e.app.calls(), (std::vector<std::string>{"window main show", "window main unminimize", "window main focus",
                                                      "window main navigate app://localhost/workspace-picker.html",
                                                      "window main show", "window main focus"}));

  e.state->store_desktop_auth_handoff({{"workspaces", quibel::auth::Record::array()}});
  // The hand-off and the deep link can each be taken once; the second take yields JSON null.
  EXPECT_EQ(quibel::auth::cmd_take_desktop_auth_handoff(*e.state).dump(), R"({"workspaces":[]})");
  EXPECT_TRUE(quibel::auth::cmd_take_desktop_auth_handoff(*e.state).is_null());
  quibel::auth::DeepLinkNavState nav;
  nav.remember("quibel://x");
  EXPECT_EQ(quibel::auth::cmd_take_pending_deep_link(nav), "quibel://x");
  EXPECT_TRUE(quibel::auth::cmd_take_pending_deep_link(nav).is_null());
  EXPECT_EQ(quibel::auth::cmd_shell_version(), "0.0.21");
}

}  // namespace
