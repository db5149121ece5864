/*
 * Tests for opening the main window after a successful boot, over a fake app and an in-memory
 * keychain. They cover which entry page the stored session picks, the page globals built from the
 * three keychain reads and the boot outcome, and the script that injects those globals. They also
 * cover how the window behaves on close, load, reopen and failure. A test stores items, reads the
 * session once through a TokenStore, hands the reads to on_boot_success, and then checks the
 * recorded calls, the window's options and the stderr log.
 */
#include "main/main_window.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/origins.hpp"
#include "host/testing/fake_app.hpp"
#include "host/testing/fake_keychain.hpp"
#include "i18n/commands.hpp"
#include "main/guard_scripts.hpp"
#include "main/handlers.hpp"
#include "packaged/build_settings.hpp"

namespace {

using namespace quibel::shell;
using quibel::auth::TokenStore;
using quibel::auth::SessionReads;
using quibel::auth::TokenStoreError;
using Calls = std::vector<std::string>;

host::WindowOptions at(const char* label, const char* url) {
  host::WindowOptions o;
  o.label = label;
  o.url = url;
  return o;
}

// Shorthands for the three outcomes of one keychain read: a stored value, no item, and a storage
// error.
TokenStore::Value stored(std::string v) { return std::optional<std::string>(std::move(v)); }
TokenStore::Value absent() { return std::optional<std::string>(); }
TokenStore::Value failed() { return quibel::err(TokenStoreError{"Couldn't access platform secure storage: locked"}); }

const quibel::boot::BootOutcome kOutcome{"1.4.2", true, false};

// The keychain the store reads during one test, with the items a case stores.
class MainWindow : public ::testing::Test {
 protected:
  // A null value writes nothing, so the item stays absent. An empty string is written and then
  // counts as stored.
  void store(const char* account, const std::optional<std::string>& value) {
    if (value) {
      ASSERT_TRUE(keychain->write(std::string(quibel::packaged::build::kKeychainService), account, *value));
    }
  }
  // Every read of the three accounts fails as Unavailable, which is the case of a locked keyring.
  void refuse_every_read() {
    for (const char* account : {"access_token", "session_token", "workspace_slug"}) {
      keychain->fail(account, {host::KeychainError::Kind::Unavailable, "the default keyring is locked"});
    }
  }

  // Each test gets its own keychain; the case loop below replaces it for every case, and store()
  // writes through this member.
  std::shared_ptr<host::testing::FakeKeychain> keychain = std::make_shared<host::testing::FakeKeychain>();
  host::testing::FakeApp app;
};

// The rule the cases trace is that the web client needs a non-empty slug, taken untrimmed, plus an
// access token or a session token that is not all blanks. For example, "tok" with no session opens
// the index, while a lone slug or a blank session opens the picker.
TEST_F(MainWindow, OpensTheWebClientOnlyWithASessionAndAWorkspace) {
  struct Case {
    std::optional<std::string> access, session, slug;
    const char* url;
  } cases[] = {
      {"tok", std::nullopt, "acme", kIndexUrl},
      {std::nullopt, "   ", "acme", kPickerUrl},  // a session of blanks is no session
      {"tok", "refresh", std::nullopt, kPickerUrl},
      {"tok", "refresh", "", kPickerUrl},
      {"", "r", "acme", kIndexUrl},
      {std::nullopt, "\t r \n", " ", kIndexUrl},  // the slug counts as stored, untrimmed
      {std::nullopt, std::nullopt, "acme", kPickerUrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.access.value_or("(none)") << "/" << c.session.value_or("(none)") << "/"
                                    << c.slug.value_or("(none)"));
    // A new keychain and a new app for each case, so no item or window carries over from the case
    // before.
    keychain = std::make_shared<host::testing::FakeKeychain>();
    store("access_token", c.access);
    store("session_token", c.session);
    store("workspace_slug", c.slug);
    host::testing::FakeApp fresh;
    // The three reads happen once here, and their result is all that on_boot_success is given.
    on_boot_success(fresh, kOutcome, read_session(TokenStore(keychain)));
    ASSERT_NE(fresh.fake_window("main"), nullptr);
    EXPECT_EQ(fresh.fake_window("main")->options().url, c.url);
  }
}

TEST(PageGlobals, FollowTheReadsAndTheOutcome) {
  // The expected workspace origin is the one for slug "x" even where the slug is "acme". The test
  // therefore expects the origin not to vary with the slug, and to be empty when the slug is blank
  // or unread.
  const std::string api = quibel::auth::default_api_origin_for_bootstrap();
  const std::string web = quibel::auth::workspace_web_origin_for_slug("x");
  struct Case {
    SessionReads reads;
    quibel::boot::BootOutcome outcome;
    PageGlobals want;
  } cases[] = {
      {{stored("tok"), stored("refresh"), stored("acme")}, {"2.0.0", false, true},
       {api, "2.0.0", true, "tok", true, "acme", web, false}},
      {{absent(), stored("  \u00a0"), stored("  ")}, {"2.0.0", true, false},
       {api, "2.0.0", false, "", false, "  ", "", false}},
      {{failed(), stored("refresh"), stored("acme")}, kOutcome, {api, "1.4.2", false, "", true, "acme", web, true}},
      {{stored("tok"), failed(), absent()}, kOutcome, {api, "1.4.2", false, "tok", false, "", "", true}},
      {{stored("tok"), stored("r"), failed()}, kOutcome, {api, "1.4.2", false, "tok", true, "", "", true}},
  };
  // Fields in order: api origin, bundle version, sync failed, access token, has session, slug,
  // workspace origin, keychain unavailable. In the third case a failed access read empties the
  // token and sets keychain_unavailable, while the session and slug still count. A session of
  // blanks, including a non-breaking space, gives has_session false.
  for (const auto& c : cases) {
    const PageGlobals g = page_globals(c.outcome, c.reads);
    // The expected globals, rendered as a script, label any failing case.
    SCOPED_TRACE(globals_script(c.want));
    EXPECT_EQ(g.api_origin, c.want.api_origin);
    EXPECT_EQ(g.bundle_version, c.want.bundle_version);
    EXPECT_EQ(g.bundle_sync_failed, c.want.bundle_sync_failed);
    EXPECT_EQ(g.access_token, c.want.access_token);
    EXPECT_EQ(g.has_session, c.want.has_session);
    EXPECT_EQ(g.workspace_slug, c.want.workspace_slug);
    EXPECT_EQ(g.workspace_origin, c.want.workspace_origin);
    EXPECT_EQ(g.keychain_unavailable, c.want.keychain_unavailable);
  }
}

TEST(PageGlobals, AreSetInOrderOnlyInTheTopFrameOfTheShellsOwnPages) {
  PageGlobals g{"https://api.example", "1.0.0", true, "tok", true, "acme", "https://web.example", false};
  EXPECT_EQ(globals_script(g),
            "if (window.top === window && window.location.protocol === \"app:\" && window.location.host === "
            "\"localhost\") {\n"
            "window.__QUIBEL_API_BASE_URL__ = \"https://api.example\";\n"
            "window.__QUIBEL_PLATFORM__ = \"desktop\";\n"
            "try { window.sessionStorage.setItem(\"quibel.desktop.runtime\", \"1\"); } catch (_) {}\n"
            "window.__QUIBEL_BUNDLE_VERSION__ = \"1.0.0\";\n"
            "window.__QUIBEL_BUNDLE_SYNC_FAILED__ = true;\n"
            "window.__QUIBEL_ACCESS_TOKEN__ = \"tok\";\n"
            "window.__QUIBEL_WORKSPACE_SLUG__ = \"acme\";\n"
            "window.__QUIBEL_WORKSPACE_ORIGIN__ = \"https://web.example\";\n"
            "window.__QUIBEL_KEYCHAIN_UNAVAILABLE__ = false;\n"
            "}\n");
  // The init script is the globals, then the recovery words and a newline, then the blank guard
  // and the stale picker guard, in that order.
  EXPECT_EQ(init_script(g), globals_script(g) + quibel::i18n::words_script("recovery") + "\n" +
                               blank_guard_script() + stale_picker_guard_script());
}

TEST(PageGlobals, TextValuesAreJsonStringLiteralsThatReadBackUnchanged) {
  // Each text could close a string literal, end a script tag or forge a statement. Parsing the
  // emitted literal back as JSON proves it is one whole literal holding the text unchanged.
  const std::string hostile[] = {"quote \" and backslash \\", "line\nfeed\ttab\x01", "</script><script>alert(1)",
                                 "\u2028\u2029 é 😀", "\"; window.stolen = 1; \""};
  for (const auto& text : hostile) {
    PageGlobals g{"https://api.example", text, false, text, false, text, "", false};
    const std::string script = globals_script(g);
    for (const char* global : {"__QUIBEL_BUNDLE_VERSION__", "__QUIBEL_ACCESS_TOKEN__", "__QUIBEL_WORKSPACE_SLUG__"}) {
      const std::string head = std::string("window.") + global + " = ";
      const auto at = script.find(head);
      ASSERT_NE(at, std::string::npos);
      // The literal runs up to the first ";\n" after its head. A raw newline inside the text would
      // cut it short, which the check on '\n' rules out.
      const auto end = script.find(";\n", at);
      const std::string literal = script.substr(at + head.size(), end - at - head.size());
      EXPECT_EQ(nlohmann::json::parse(literal), text) << literal;
      EXPECT_EQ(literal.find('\n'), std::string::npos);
    }
  }
  // Bytes that are not UTF-8 cannot stop the boot.
  PageGlobals bad{"https://api.example", "v\xff", false, "", false, "", "", false};
  // Byte 0xFF is not valid UTF-8, and the test expects it replaced by U+FFFD (bytes EF BF BD)
  // rather than failing the script.
  EXPECT_NE(globals_script(bad).find("window.__QUIBEL_BUNDLE_VERSION__ = \"v\xef\xbf\xbd\";"), std::string::npos);
}

TEST_F(MainWindow, ReplacesTheSplashByAHiddenWindowThatItThenShows) {
  store("access_token", "tok");
  store("workspace_slug", "acme");
  ASSERT_TRUE(app.create_window(at("splash", "shell://localhost/splash.html")));
  app.clear_calls();
  // Only the access token and slug are stored, so the index page opens. Main is created hidden,
  // gets its icon and menu, and is shown and focused before the splash is closed last.
  on_boot_success(app, kOutcome, read_session(TokenStore(keychain)));
  EXPECT_EQ(app.calls(), (Calls{"create_window main app://localhost/index.html", "window main set_icon",
                                "menu_bar set main", "window main show", "window main focus",
                                "window splash close"}));
  EXPECT_EQ(app.window("splash"), nullptr);
  const auto& o = app.fake_window("main")->options();
  EXPECT_EQ(o.title, "Quibel");
  EXPECT_EQ(std::pair(o.width, o.height), std::pair(1280, 800));
  EXPECT_EQ(std::pair(o.min_width, o.min_height), std::pair(1024, 640));
  EXPECT_FALSE(o.visible);
  EXPECT_TRUE(o.decorations);
  const SessionReads reads{stored("tok"), absent(), stored("acme")};
  // The session read is absent() because no session token was stored.
  EXPECT_EQ(o.init_scripts, (std::vector<std::string>{init_script(page_globals(kOutcome, reads))}));
}

TEST_F(MainWindow, ClosingHidesItAndALaterLaunchOrReopenShowsItAgain) {
  on_boot_success(app, kOutcome, read_session(TokenStore(keychain)));
  auto main = app.fake_window("main");
  ASSERT_NE(main, nullptr);
  app.clear_calls();
  // request_close returns false and the window stays registered: closing only hides it.
  EXPECT_FALSE(main->request_close());
  EXPECT_EQ(app.calls(), (Calls{"window main hide"}));
  EXPECT_NE(app.window("main"), nullptr);
  main->fail("hide");
  EXPECT_FALSE(main->request_close());  // a failed hide still keeps the window

  app.clear_calls();
  // A second launch and a reopen each bring the hidden window back, so the show, unminimize and
  // focus triple appears twice.
  on_second_instance(app, {"quibel-desktop"});
  on_run_event(app, host::RunEvent::Reopen);
  EXPECT_EQ(app.calls(), (Calls{"window main show", "window main unminimize", "window main focus", "window main show",
                                "window main unminimize", "window main focus"}));
}

TEST_F(MainWindow, EveryFinishedLoadPublishesTheRecoveryWordsAgain) {
  on_boot_success(app, kOutcome, read_session(TokenStore(keychain)));
  app.clear_calls();
  // A finished load evals the recovery words, which the init script already contains, so each page
  // that loads gets them again.
  app.fake_window("main")->finish_load(kPickerUrl);
  EXPECT_EQ(app.calls(), (Calls{"window main eval " + quibel::i18n::words_script("recovery")}));
}

TEST_F(MainWindow, AKeychainThatRefusesEveryReadOpensThePickerSignedOut) {
  refuse_every_read();
  testing::internal::CaptureStderr();
  // With all three reads failed, the picker opens, every text global is empty and
  // keychain_unavailable is true.
  on_boot_success(app, kOutcome, read_session(TokenStore(keychain)));
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(app.fake_window("main"), nullptr);
  EXPECT_EQ(app.fake_window("main")->options().url, kPickerUrl);
  const std::string script = app.fake_window("main")->options().init_scripts.at(0);
  for (const char* line : {"window.__QUIBEL_ACCESS_TOKEN__ = \"\";\n", "window.__QUIBEL_WORKSPACE_SLUG__ = \"\";\n",
                           "window.__QUIBEL_WORKSPACE_ORIGIN__ = \"\";\n",
                           "window.__QUIBEL_KEYCHAIN_UNAVAILABLE__ = true;\n"}) {
    EXPECT_NE(script.find(line), std::string::npos) << line;
  }
  const std::string warning =
      "keychain read failed at boot; continuing as signed out (access=Keyring(Couldn't access platform secure "
      "storage: the default keyring is locked) session=Keyring(Couldn't access platform secure storage: the "
      "default keyring is locked) slug=Keyring(Couldn't access platform secure storage: the default keyring is "
      "locked))";
  // The warning gives each account's error kind and message.
  EXPECT_NE(log.find(warning), std::string::npos) << log;
  // find and rfind agree only when the phrase occurs once, so one warning covers all three failed
  // reads.
  EXPECT_EQ(log.find("keychain read failed"), log.rfind("keychain read failed")) << "one warning";
  // The boot still completes and logs its outcome after the warning.
  EXPECT_NE(log.find("boot complete version=1.4.2 fresh=true sync_failed=false"), std::string::npos) << log;
}

TEST_F(MainWindow, OneFailedReadIsNamedAndNoSecretIsLogged) {
  store("access_token", "secret-access-value");
  store("session_token", "secret-refresh-value");
  // In the warning "none" marks a read that did not fail, so the stored tokens appear as none and
  // only the slug carries its error.
  keychain->fail("workspace_slug", {host::KeychainError::Kind::Failure, "it broke"});
  testing::internal::CaptureStderr();
  on_boot_success(app, kOutcome, read_session(TokenStore(keychain)));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("(access=none session=none slug=Keyring(Platform secure storage failure: it broke))"),
            std::string::npos)
      << log;
  // No part of either stored token value reaches the log.
  EXPECT_EQ(log.find("secret-"), std::string::npos) << log;
}

TEST_F(MainWindow, AWindowThatCannotBeCreatedLeavesTheSplashUp) {
  ASSERT_TRUE(app.create_window(at("splash", "shell://localhost/splash.html")));
  // A window already labelled main makes creating the entry window fail. With no access token or
  // slug stored, the attempt targets the picker.
  ASSERT_TRUE(app.create_window(at("main", "app://localhost/other.html")));
  app.clear_calls();
  testing::internal::CaptureStderr();
  on_boot_success(app, kOutcome, read_session(TokenStore(keychain)));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("failed to open entry window: a window with the label main already exists"), std::string::npos)
      << log;
  EXPECT_EQ(app.calls(), (Calls{"create_window main app://localhost/workspace-picker.html"}));
  // After the failed create, the splash is not closed.
  EXPECT_NE(app.window("splash"), nullptr);
}

}  // namespace
