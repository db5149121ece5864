/*
 * Tests the shell's language commands: word lists per scope, the JSON answer and the script that
 * publishes it, choosing a locale from the environment, startup from a stored setting, and
 * switching language with storage in settings.json. The current language is global state: every
 * test sets it first with set_current, since test order is not fixed. A switch resolves the asked
 * tag to a shell locale, stores the canonical tag, and calls the relabel hooks only when the
 * resolved language changed and the save worked. Relabels installs counting hooks for one test and
 * removes them when it goes.
 */
#include "i18n/commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "i18n/i18n.hpp"
#include "settings/settings.hpp"
#include "unit/support/temp_dir.hpp"

namespace quibel::i18n {
namespace {

using quibel::testing::read_bytes;
using quibel::testing::TempDir;
using quibel::testing::write_bytes;

// The exact bytes expected in settings.json after a save, with two-space indent and a final line
// feed, so one comparison checks the whole file.
std::string stored_form(std::string_view tag) { return "{\n  \"uiLocale\": \"" + std::string(tag) + "\"\n}\n"; }

// Counts relabelling calls; the menu hook fails on request.
class Relabels {
 public:
  // The tray hook only counts; the menu hook counts and then fails with "no menu" when menu_fails
  // is set.
  Relabels() {
    set_relabel_hooks({[this] { ++tray; },
                       [this]() -> Result<void, std::string> {
                         ++menu;
                         if (menu_fails) return err(std::string("no menu"));
                         return {};
                       }});
  }
  // Empty hooks are put back so a later switch never calls into a destroyed object.
  ~Relabels() { set_relabel_hooks({}); }
  std::atomic<int> tray{0};
  std::atomic<int> menu{0};
  bool menu_fails = false;
};

// A file that was not replaced keeps its inode; a failed stat gives 0.
ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Each scope's count is for de-DE; "spl", "" and "splash." get nothing, so a scope matches whole
// dotted segments, and keys come strictly sorted with the plural tray.tooltip entries left out.
TEST(UiText, ScopesListTheEnglishKeysWithoutPluralForms) {
  const std::map<std::string, std::size_t> sizes{{"splash", 11}, {"recovery", 24}, {"menu", 20}, {"permissions", 2},
                                                 {"tray", 8},    {"spl", 0},       {"", 0},      {"splash.", 0}};
  for (const auto& [scope, size] : sizes) {
    UiText words = ui_text("de-DE", scope);
    EXPECT_EQ(words.locale, "de-DE");
    EXPECT_EQ(words.text.size(), size) << scope;
    for (std::size_t i = 0; i < words.text.size(); ++i) {
      const auto& [key, value] = words.text[i];
      EXPECT_TRUE(key.starts_with(scope + ".")) << key;
      EXPECT_FALSE(key.starts_with("tray.tooltip.")) << key;
      EXPECT_EQ(value, *lookup("de-DE", key));
      if (i > 0) {
        EXPECT_LT(words.text[i - 1].first, key);
      }
    }
  }
}

// The locale is echoed as asked while every value is the English one, placeholders such as
// {{reason}} still in braces.
TEST(UiText, UnknownLocaleFallsBackToEnglishWithPlaceholdersUnfilled) {
  UiText words = ui_text("sv-SE", "splash");
  EXPECT_EQ(words.locale, "sv-SE");
  ASSERT_EQ(words.text.size(), 11u);
  for (const auto& [key, value] : words.text) EXPECT_EQ(value, *lookup("en-US", key));
  nlohmann::json j = words;
  EXPECT_EQ(j["text"]["splash.error.startFailed"], "Couldn't start Quibel: {{reason}}");
}

// cmd_ui_text answers for the current language, so fr-CA shows as its resolved fr-FR, unlike
// ui_text which echoes its argument.
TEST(CmdUiText, AnswersTheCurrentLanguage) {
  set_current("en-US");
  EXPECT_EQ(cmd_ui_text("permissions").dump(),
            R"({"locale":"en-US","text":{"permissions.camera":"Quibel uses the camera for video messages, calls, and huddles.",)"
            R"("permissions.microphone":"Quibel uses the microphone for voice messages, calls, and huddles."}})");
  // An unknown scope still answers the locale, with an empty text object.
  EXPECT_EQ(cmd_ui_text("spl").dump(), R"({"locale":"en-US","text":{}})");
  set_current("fr-CA");
  nlohmann::json answer = cmd_ui_text("tray");
  EXPECT_EQ(answer["locale"], "fr-FR");
  EXPECT_EQ(answer["text"].size(), 8u);
  EXPECT_EQ(answer["text"]["tray.menu.reload"], "Recharger");
}

TEST(WordsScript, PublishesTheWordsAsOneStatement) {
  set_current("de-DE");
  std::string script = words_script("recovery");
  const std::string head = "window.__QUIBEL_SHELL_TEXT__ = {";
  ASSERT_TRUE(script.starts_with(head));
  ASSERT_TRUE(script.ends_with("};"));
  // Starting one before the head's end keeps its opening brace, and the length drops the final
  // semicolon, leaving only the JSON object.
  std::string json = script.substr(head.size() - 1, script.size() - head.size());
  EXPECT_EQ(nlohmann::json::parse(json), cmd_ui_text("recovery"));
  EXPECT_NE(script.find("geöffnet"), std::string::npos) << "non-ASCII stays UTF-8";
  EXPECT_EQ(script.find('\n'), std::string::npos);
  EXPECT_EQ(script.find("\": "), std::string::npos) << "compact";
  EXPECT_EQ(words_script("none"), R"(window.__QUIBEL_SHELL_TEXT__ = {"locale":"de-DE","text":{}};)");
}

// The order is LANGUAGE, LC_ALL, LC_MESSAGES, LANG; from LANGUAGE the first non-empty
// colon-separated entry counts, an empty value is passed over, and an empty LANG gives nothing.
TEST(SystemLocale, FirstSetVariableInGettextOrder) {
  using Env = std::map<std::string, std::string>;
  const struct {
    Env env;
    std::optional<std::string> out;
  } cases[] = {
      {{}, std::nullopt},
      {{{"LANG", "de_DE.UTF-8"}}, "de_DE.UTF-8"},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR"}}, "fr_FR"},
      {{{"LANG", "de"}, {"LC_MESSAGES", "fr"}, {"LC_ALL", "it"}}, "it"},
      {{{"LANG", "de"}, {"LC_ALL", "it"}, {"LANGUAGE", "ja:en"}}, "ja"},
      {{{"LANG", "de"}, {"LANGUAGE", "::ko_KR:en"}}, "ko_KR"},
      {{{"LANG", "de"}, {"LANGUAGE", ""}, {"LC_ALL", ""}}, "de"},
      {{{"LANG", "de"}, {"LANGUAGE", ":"}}, "de"},
      {{{"LANG", ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto getenv = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(system_locale(getenv), c.out);
  }
}

// A valid stored tag wins and is resolved, pt_PT to pt-BR; an empty one means English; null, a
// non-string or no file fall back to LANG, and C.UTF-8 gives English.
TEST(Init, StoredSettingElseSystemLocale) {
  const struct {
    const char* name;
    std::optional<std::string> file;  // settings.json bytes; none: no file
    std::optional<std::string> lang;  // LANG
    std::string_view current;
  } cases[] = {
      {"stored wins", R"({"uiLocale": "ja-JP"})", "de_DE.UTF-8", "ja-JP"},
      {"stored tag resolved", R"({"uiLocale": "pt_PT"})", "de_DE.UTF-8", "pt-BR"},
      {"empty stored tag is English", R"({"uiLocale": ""})", "de_DE.UTF-8", "en-US"},
      {"null uses the system", R"({"uiLocale": null})", "ko_KR.UTF-8", "ko-KR"},
      {"malformed uses the system", R"({"uiLocale": 3})", "zh_CN.UTF-8", "zh-CN"},
      {"no file uses the system", std::nullopt, "de_DE.UTF-8", "de-DE"},
      {"C locale", std::nullopt, "C.UTF-8", "en-US"},
      {"nothing at all", std::nullopt, std::nullopt, "en-US"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.file) write_bytes(dir.path() / "settings.json", *c.file);
    // Set to a language no case expects, so a stale value cannot pass.
    set_current("vi-VN");
    ::testing::internal::CaptureStderr();
    init(dir.path(), [&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "LANG") return c.lang;
      return std::nullopt;
    });
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(current(), c.current);
    // The log line quotes where the language came from.
    EXPECT_NE(log.find("shell language " + std::string(c.current) + " (from \""), std::string::npos) << log;
    if (!c.file) {
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json")) << "init never writes";
    }
  }
}

// A LANG holding a quote and a line feed is not a tag, so English stays; the log writes both
// characters escaped inside the quotes.
TEST(Init, WithoutConfigFolderUsesTheSystemAndQuotesTheSource) {
  set_current("en-US");
  ::testing::internal::CaptureStderr();
  init(std::nullopt, [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "LANG") return "it_IT\"x\n";
    return std::nullopt;
  });
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(current(), "en-US");  // not a language tag
  EXPECT_NE(log.find(R"(shell language en-US (from "it_IT\"x\n"))"), std::string::npos) << log;
}

TEST(SetUiLocale, SwitchesStoresAndRelabels) {
  TempDir dir;
  const auto file = dir.path() / "settings.json";
  Relabels relabels;
  set_current("en-US");

  // fr-CA is stored as asked but switches to fr-FR, relabelling tray and menu once each.
  ASSERT_TRUE(cmd_set_ui_locale(dir.path(), "fr-CA"));
  EXPECT_EQ(current(), "fr-FR");
  EXPECT_EQ(read_bytes(file), stored_form("fr-CA"));
  EXPECT_EQ(relabels.tray, 1);
  EXPECT_EQ(relabels.menu, 1);

  // Same canonical form: nothing changes, nothing is written.
  ino_t before = inode_of(file);
  // fr_ca canonicalizes to fr-CA, already stored and current, so the file is not rewritten and
  // nothing is relabelled.
  ASSERT_TRUE(cmd_set_ui_locale(dir.path(), "fr_ca"));
  EXPECT_EQ(inode_of(file), before);
  EXPECT_EQ(relabels.tray, 1);

  // Same shell language, other tag: stored again, not relabelled.
  set_current("de-DE");
  write_bytes(file, stored_form("de-DE"));
  ASSERT_TRUE(cmd_set_ui_locale(dir.path(), "de-AT"));
  EXPECT_EQ(read_bytes(file), stored_form("de-AT"));
  EXPECT_EQ(relabels.tray, 1);
  EXPECT_EQ(relabels.menu, 1);

  // The canonical tag is stored, not the resolved locale.
  ASSERT_TRUE(cmd_set_ui_locale(dir.path(), "en_GB"));
  EXPECT_EQ(current(), "en-US");
  EXPECT_EQ(read_bytes(file), stored_form("en-GB"));
  EXPECT_EQ(relabels.tray, 2);
}

TEST(SetUiLocale, BlankAndMalformedTags) {
  TempDir dir;
  Relabels relabels;
  set_current("ko-KR");
  // Blank tags, ideographic space and tab included, are answered with success but change nothing.
  for (const char* blank : {"", "   ", "\u3000\t"}) {
    EXPECT_TRUE(cmd_set_ui_locale(dir.path(), blank));
  }
  for (const char* bad : {"x1", " x1 ", "english", "de--DE"}) {
    auto answer = cmd_set_ui_locale(dir.path(), bad);
    ASSERT_FALSE(answer) << bad;
    // The error quotes the input as given, spaces included.
    EXPECT_EQ(answer.error(), std::string("not a language tag: ") + bad);
  }
  EXPECT_EQ(current(), "ko-KR");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json"));
  EXPECT_EQ(relabels.tray, 0);
}

TEST(SetUiLocale, MalformedStoredFileIsReplaced) {
  TempDir dir;
  const auto file = dir.path() / "settings.json";
  // The duplicate key makes the file unreadable, so it is rewritten even though its value equals
  // the tag asked; stderr is captured to keep the warning out of the output.
  write_bytes(file, R"({"uiLocale": "it-IT", "uiLocale": "it-IT"})");
  set_current("it-IT");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(cmd_set_ui_locale(dir.path(), "it-IT"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_bytes(file), stored_form("it-IT"));
}

TEST(SetUiLocale, WithoutConfigFolderSwitchesOnly) {
  Relabels relabels;
  set_current("en-US");
  // With no config folder the switch and relabel happen and nothing is stored.
  ASSERT_TRUE(cmd_set_ui_locale(std::nullopt, "vi"));
  EXPECT_EQ(current(), "vi-VN");
  EXPECT_EQ(relabels.tray, 1);
}

TEST(SetUiLocale, FailedSaveKeepsTheSwitchButNotTheRelabel) {
  TempDir dir;
  const auto not_a_folder = dir.path() / "file";
  write_bytes(not_a_folder, "x");
  Relabels relabels;
  set_current("en-US");
  // Saving into a regular file fails with ENOTDIR; the error names the settings path and the
  // system message, the language is already switched, yet neither hook runs.
  auto answer = cmd_set_ui_locale(not_a_folder, "ja");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "could not save " + (not_a_folder / "settings.json").string() + ": Not a directory");
  EXPECT_EQ(current(), "ja-JP");
  EXPECT_EQ(relabels.tray, 0);
  EXPECT_EQ(relabels.menu, 0);
}

TEST(SetUiLocale, MenuFailureIsLoggedAndAnsweredNull) {
  TempDir dir;
  Relabels relabels;
  relabels.menu_fails = true;
  set_current("en-US");
  ::testing::internal::CaptureStderr();
  // zh-Hans-CN resolves to zh-CN, the name in the logged failure; the menu failure still answers
  // success and the tray is relabelled.
  EXPECT_TRUE(cmd_set_ui_locale(dir.path(), "zh-Hans-CN"));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("could not rewrite the menu bar in zh-CN: no menu"), std::string::npos) << log;
  EXPECT_EQ(relabels.tray, 1);
}

TEST(SetUiLocale, ConcurrentReportsLeaveStoredAndCurrentAgreeing) {
  TempDir dir;
  const auto file = dir.path() / "settings.json";
  // Eight threads make five calls each per round, for 20 rounds; (t + i) modulo 8 sets different
  // tags at once.
  const std::vector<std::string> tags{"de-AT", "fr-CA", "ja", "pt-PT", "en-GB", "ko-KR", "es-MX", "it"};
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < tags.size(); ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(cmd_set_ui_locale(dir.path(), tags[(t + i) % tags.size()]));
      });
    for (auto& th : threads) th.join();
    // After all joins the stored tag must resolve to the current language, so one call's save and
    // switch do not interleave with another's.
    auto stored = settings::load(file).ui_locale;
    ASSERT_TRUE(stored);
    ASSERT_EQ(resolve(*stored), current()) << "round " << round << " stored " << *stored;
  }
}

}  // namespace
}  // namespace quibel::i18n
