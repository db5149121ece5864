/*
 * Pins down the language layer through table-driven cases. It covers how raw locale strings become
 * canonical tags or are refused, how any input resolves to a supported locale, and how the
 * process-wide current language is set and reported. It also covers how exact lookups, English
 * fallback and placeholder filling combine into text, and how per-language plural rules pick a
 * form. Tests that call set_current change state shared by the whole process, and each of them
 * ends on en-US.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "i18n/i18n.hpp"

namespace quibel::i18n {
namespace {

TEST(CanonicalTag, NormalisesOrRefuses) {
  // The longest accepted tag is 2 + 3×9 + 6 = 35 bytes. One more byte is refused even when a
  // ".UTF-8" suffix follows it, yet a long suffix after '.' on a short tag is dropped without
  // counting.
  const std::string max = "en-a1234567-b1234567-c1234567-d1234";  // 35 bytes
  ASSERT_EQ(max.size(), 35u);
  // An empty out means canonical_tag refuses the input. The cases show several rules: '_' becomes
  // '-', the language is lower-cased, a four-letter script is title-cased, and a two-letter or
  // three-digit region is upper-cased. Other subtags are lower-cased, as in deu-che and de-de1.
  // Anything from '.' or '@' on is dropped, and surrounding ASCII or Unicode blanks are trimmed.
  // Single letters, "x-" tags, long words, C/POSIX, empty or over-long subtags, digits in the
  // language, non-ASCII bytes and inner blanks are refused.
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"en_us", "en-US"},
      {"ZH-hant-tw", "zh-Hant-TW"},
      {"es-419", "es-419"},
      {"EN", "en"},
      {"de_DE.UTF-8", "de-DE"},
      {" de_de ", "de-DE"},
      {"\u00a0\u3000fr-ca\u2028\t", "fr-CA"},
      {"en-US@calendar=gregorian", "en-US"},
      {"sr_RS@latin", "sr-RS"},
      {"deu-CHE", "deu-che"},
      {"sr-LATN-rs", "sr-Latn-RS"},
      {"en-US-POSIX", "en-US-posix"},
      {"de-DE1", "de-de1"},
      {"x-a", std::nullopt},
      {max, max},
      {max + "5", std::nullopt},
      {max + "5.UTF-8", std::nullopt},
      {"en-US." + std::string(40, 'x'), "en-US"},
      {"english", std::nullopt},
      {"e", std::nullopt},
      {"x", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {".UTF-8", std::nullopt},
      {"@euro", std::nullopt},
      {"C", std::nullopt},
      {"C.UTF-8", std::nullopt},
      {"POSIX", std::nullopt},
      {"de--DE", std::nullopt},
      {"de-", std::nullopt},
      {"-de", std::nullopt},
      {"de-123456789", std::nullopt},
      {"d3-DE", std::nullopt},
      {"de-D\xc3\xa9", std::nullopt},
      {"de DE", std::nullopt},
  };
  // Streaming the input into the message names the failing case, since this loop has no
  // SCOPED_TRACE.
  for (const auto& c : cases) EXPECT_EQ(canonical_tag(c.in), c.out) << '"' << c.in << '"';
}

TEST(Resolve, AlwaysGivesASupportedLocale) {
  // out is a string_view because resolve hands back a view into SUPPORTED_LOCALES. Index 1 of that
  // table is de-DE, which the pointer comparison below relies on.
  const struct {
    const char* in;
    std::string_view out;
  } cases[] = {
      {"", "en-US"},         {"   ", "en-US"},        {"x", "en-US"},          {" de_de ", "de-DE"},
      {"sv-SE", "en-US"},    {"pt-PT", "pt-BR"},      {"zh-Hant-TW", "zh-CN"}, {"en-GB", "en-US"},
      {"fr", "fr-FR"},       {"fr-CA", "fr-FR"},      {"DE-at", "de-DE"},      {"ja_JP.UTF-8", "ja-JP"},
      {"ko", "ko-KR"},       {"vi-VN", "vi-VN"},      {"it_CH", "it-IT"},      {"es-419", "es-ES"},
      {"C", "en-US"},        {"C.UTF-8", "en-US"},    {"POSIX", "en-US"},      {"zh-TW", "zh-CN"},
  };
  // The input is canonicalised first, so " de_de " gives de-DE. A supported locale of the same
  // language wins: pt-PT gives pt-BR, zh-Hant-TW gives zh-CN and es-419 gives es-ES. Anything
  // unparsable, or in a language without a supported locale, gives en-US.
  for (const auto& c : cases) EXPECT_EQ(resolve(c.in), c.out) << '"' << c.in << '"';
  // The answer is the table's own tag, not a copy.
  EXPECT_EQ(resolve("de").data(), SUPPORTED_LOCALES[1].data());
}

TEST(CurrentLanguage, SetReportsWhetherItChanged) {
  // The result is ignored; this call only fixes a known starting language.
  set_current("en-US");
  EXPECT_EQ(current(), "en-US");
  EXPECT_EQ(set_current("de"), std::make_pair(std::string_view("de-DE"), true));
  EXPECT_EQ(set_current("de"), std::make_pair(std::string_view("de-DE"), false));
  // The flag compares resolved locales, not inputs: de-AT resolves to the de-DE already current,
  // so nothing changed.
  EXPECT_EQ(set_current("de-AT"), std::make_pair(std::string_view("de-DE"), false));
  EXPECT_EQ(current(), "de-DE");
  // An unparsable tag still succeeds: it resolves to the en-US fallback, which counts as a change
  // from de-DE.
  EXPECT_EQ(set_current("not a tag"), std::make_pair(std::string_view("en-US"), true));
  EXPECT_EQ(current(), "en-US");
}

// lookup matches the locale and the full key byte for byte. It does no case folding, no resolving
// of "de", and no prefix or extension matching. English has no unread_many row, so asking for it
// gives nothing.
TEST(Lookup, FindsOnlyExactRows) {
  EXPECT_EQ(lookup("en-US", "menu.edit.copy"), "Copy");
  EXPECT_EQ(lookup("en-US", "tray.tooltip.unread_many"), std::nullopt);
  EXPECT_EQ(lookup("en-us", "menu.edit.copy"), std::nullopt);
  EXPECT_EQ(lookup("de", "menu.edit.copy"), std::nullopt);
  EXPECT_EQ(lookup("en-US", "menu.edit"), std::nullopt);
  EXPECT_EQ(lookup("en-US", "menu.edit.copyX"), std::nullopt);
  EXPECT_EQ(lookup("zz-ZZ", "menu.edit.copy"), std::nullopt);
  EXPECT_EQ(lookup("", ""), std::nullopt);
}

// text tries the current locale's row, then the en-US row, then returns the key itself. text_in
// does the same for a locale it is given; sv-SE has no rows, so English answers.
TEST(Text, FallsBackToEnglishThenToTheKey) {
  set_current("ja-JP");
  EXPECT_EQ(text("menu.edit.copy"), *lookup("ja-JP", "menu.edit.copy"));
  EXPECT_NE(text("menu.edit.copy"), "Copy");
  EXPECT_EQ(text("no.such.key"), "no.such.key");
  // Japanese has no "_one" row: English answers.
  EXPECT_EQ(text("tray.tooltip.unread_one"), "Quibel \u2014 {{count}} unread conversation");
  EXPECT_EQ(text_in("sv-SE", "menu.edit.copy"), "Copy");
  // Only the template is translated; the argument is inserted as given.
  EXPECT_EQ(text_with("splash.error.startFailed", {{"reason", "disk full"}}), "Quibel を起動できませんでした: disk full");
  // Restores English so the process-wide language is left as the other tests expect.
  set_current("en-US");
  EXPECT_EQ(text_with("splash.error.startFailed", {{"reason", "disk full"}}), "Couldn't start Quibel: disk full");
}

// text_with_in fills the row of the locale it is given, whatever the current language is. With no
// arguments the placeholder is left in the text.
TEST(Text, FillsTheRequestedLocale) {
  std::string korean(*lookup("ko-KR", "splash.error.startFailed"));
  ASSERT_NE(korean.find("{{reason}}"), std::string::npos);
  std::string filled = korean;
  // 10 is the byte length of "{{reason}}"; building the expected text by hand keeps the test
  // independent of the Korean wording.
  filled.replace(filled.find("{{reason}}"), 10, "timeout");
  EXPECT_EQ(text_with_in("ko-KR", "splash.error.startFailed", {{"reason", "timeout"}}), filled);
  EXPECT_EQ(text_with_in("ko-KR", "splash.error.startFailed", {}), korean);
  EXPECT_EQ(text_with_in("de-DE", "tray.menu.workspace", {{"workspace", "acme"}}), "Arbeitsbereich: acme");
}

// fill applies arguments one at a time in order, each replacing every "{{name}}" in the text
// produced so far. A later argument therefore also fills placeholders that earlier values
// inserted: "{{a}}" becomes "{{b}}" after a, then "2" after b.
TEST(Fill, ArgumentByArgumentOnThePreviousResult) {
  const struct {
    const char* name;
    std::string text;
    Args args;
    std::string out;
  } cases[] = {
      {"repeated", "{{a}} and {{a}}", {{"a", "1"}}, "1 and 1"},
      {"several", "{{a}}/{{b}}", {{"b", "2"}, {"a", "1"}}, "1/2"},
      {"missing stays", "x {{reason}} y", {}, "x {{reason}} y"},
      {"unused argument", "plain", {{"a", "1"}}, "plain"},
      {"self reference", "{{a}}", {{"a", "{{a}}"}}, "{{a}}"},
      {"value naming a later argument", "{{a}}", {{"a", "{{b}}"}, {"b", "2"}}, "2"},
      {"later argument fills text and value alike", "{{a}} {{b}}", {{"a", "{{b}}"}, {"b", "2"}}, "2 2"},
      {"chain of values", "{{a}}", {{"a", "{{b}}"}, {"b", "{{c}}"}, {"c", "3"}}, "3"},
      {"value naming an earlier argument", "{{b}}", {{"a", "1"}, {"b", "{{a}}"}}, "{{a}}"},
      {"value repeating its own placeholder", "{{a}}{{a}}", {{"a", "{{a}}{{a}}"}}, "{{a}}{{a}}{{a}}{{a}}"},
      {"first value of a name", "{{a}}", {{"a", "1"}, {"a", "2"}}, "1"},
      {"extra braces", "{{{a}}}", {{"a", "1"}}, "{1}"},
      {"unclosed", "{{a} {{a", {{"a", "1"}}, "{{a} {{a"},
      {"blanks are not a name", "{{ a }}", {{"a", "1"}}, "{{ a }}"},
      {"adjacent", "{{a}}{{a}}", {{"a", "x"}}, "xx"},
      {"empty value", "<{{a}}>", {{"a", ""}}, "<>"},
      {"empty text", "", {{"a", "1"}}, ""},
      {"non-ASCII around", "\u2014{{a}}\u2026", {{"a", "\u00e9"}}, "\u2014\u00e9\u2026"},
  };
  // An argument never rescans its own inserted value: "{{a}}{{a}}" filled with itself gives four
  // copies, not a loop. An earlier name in a later value stays, and a repeated name is used only
  // once, so the first value wins.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fill(c.text, c.args), c.out);
  }
}

// The locale is used as given, without canonicalising: "FR-fr" gives other for 0 where "fr" gives
// one. In French, 0 and 1 are one and exact multiples of a million are many, while 1000001 and
// UINT64_MAX are other. Spanish and Italian give many for millions, while Japanese, Korean,
// Chinese and Vietnamese always give other. Unlisted or empty locales give one for 1, like
// English.
TEST(PluralCategory, PerLanguageRules) {
  const struct {
    const char* locale;
    std::uint64_t n;
    std::string_view category;
  } cases[] = {
      {"en-US", 0, "other"},       {"en-US", 1, "one"},         {"en-US", 2, "other"},
      {"en-US", 1000000, "other"}, {"de-DE", 1, "one"},         {"de-DE", 1000000, "other"},
      {"fr-FR", 0, "one"},         {"fr-FR", 1, "one"},         {"fr-FR", 2, "other"},
      {"fr-FR", 1000000, "many"},  {"fr-FR", 2000000, "many"},  {"fr-FR", 1000001, "other"},
      {"pt-BR", 0, "one"},         {"pt-BR", 3000000, "many"},  {"es-ES", 0, "other"},
      {"es-ES", 1, "one"},         {"es-ES", 1000000, "many"},  {"it-IT", 0, "other"},
      {"it-IT", 2000000, "many"},  {"it-IT", 999999, "other"},  {"ja-JP", 1, "other"},
      {"ko-KR", 1, "other"},       {"zh-CN", 1, "other"},       {"vi-VN", 1, "other"},
      {"fr", 0, "one"},            {"FR-fr", 0, "other"},       {"fra", 1, "one"},
      {"", 1, "one"},              {"sv-SE", 1, "one"},         {"fr-CA", UINT64_MAX, "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(plural_category(c.locale, c.n), c.category) << c.locale << " " << c.n;
}

// plural_in picks the row base + "_" + category and fills {{count}} with the decimal count.
// UINT64_MAX prints in full, so the count is formatted unsigned. Swedish has no rows, so English
// forms answer.
TEST(PluralIn, PicksTheFormAndFillsTheCount) {
  const struct {
    const char* locale;
    std::uint64_t n;
    std::string out;
  } cases[] = {
      {"en-US", 1, "Quibel — 1 unread conversation"},
      {"en-US", 0, "Quibel — 0 unread conversations"},
      {"en-US", 1000000, "Quibel — 1000000 unread conversations"},
      {"fr-FR", 0, "Quibel — 0 conversation non lue"},
      {"fr-FR", 2000000, "Quibel — 2000000 de conversations non lues"},
      {"es-ES", 1, "Quibel — 1 conversación sin leer"},
      {"es-ES", 0, "Quibel — 0 conversaciones sin leer"},
      {"it-IT", 1000000, "Quibel — 1000000 di conversazioni non lette"},
      {"pt-BR", 1, "Quibel — 1 conversa não lida"},
      {"de-DE", 1, "Quibel – 1 ungelesene Unterhaltung"},
      {"de-DE", 1000000, "Quibel – 1000000 ungelesene Unterhaltungen"},
      {"ja-JP", 1, "Quibel — 1 件の未読の会話"},
      {"ko-KR", 7, "Quibel — 읽지 않은 대화 7개"},
      {"zh-CN", 1, "Quibel — 1 个未读对话"},
      {"vi-VN", 2, "Quibel — 2 cuộc trò chuyện chưa đọc"},
      {"sv-SE", 1, "Quibel — 1 unread conversation"},
      {"sv-SE", 5, "Quibel — 5 unread conversations"},
      {"en-US", UINT64_MAX, "Quibel — 18446744073709551615 unread conversations"},
  };
  for (const auto& c : cases) EXPECT_EQ(plural_in(c.locale, "tray.tooltip.unread", c.n), c.out) << c.locale << " " << c.n;
}

TEST(PluralIn, WithoutRowsGivesTheBaseAndFillsCallerArguments) {
  // With no plural row the base itself is the text, returned as is when it holds no placeholders.
  EXPECT_EQ(plural_in("en-US", "no.such.base", 3), "no.such.base");
  // The base is still filled, by the count and by caller arguments alike.
  EXPECT_EQ(plural_in("en-US", "{{count}} {{x}}", 3, {{"x", "y"}}), "3 y");
  // The count comes first: a caller's "count" does not replace it, and a caller's value that holds
  // "{{count}}" is not filled by it.
  EXPECT_EQ(plural_in("en-US", "{{x}}", 3, {{"x", "{{count}}"}}), "{{count}}");
  // Caller arguments chain as in fill: x's value "{{y}}" is filled by the later y.
  EXPECT_EQ(plural_in("en-US", "{{count}} {{x}}", 3, {{"x", "{{y}}"}, {"y", "z"}}), "3 z");
  // The caller's count is too late to change anything: 2 both chooses the "other" form and fills
  // it.
  EXPECT_EQ(plural_in("en-US", "tray.tooltip.unread", 2, {{"count", "many"}}),
            "Quibel \u2014 2 unread conversations");
}

}  // namespace
}  // namespace quibel::i18n
