// Integrity of the shell-text table: any edit that breaks its order, its per-language key sets or
// its placeholders fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "i18n/i18n.hpp"
#include "i18n/shell_text.hpp"

namespace quibel::i18n {
namespace {

using KeySet = std::set<std::string_view>;

// Groups every row's key under its locale so whole key sets can be compared per locale.
std::map<std::string_view, KeySet> keys_by_locale() {
  std::map<std::string_view, KeySet> out;
  for (const Row& row : SHELL_TEXT) out[row.locale].insert(row.key);
  return out;
}

// Collects the names inside each "{{...}}" that has no braces within, sorted so texts with the
// same placeholders in another order compare equal. A name used twice appears twice. std::regex
// needs a std::string, hence the copy.
std::vector<std::string> placeholders(std::string_view text) {
  static const std::regex kPlaceholder(R"(\{\{([^{}]*)\}\})");
  std::vector<std::string> names;
  std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), kPlaceholder); it != std::sregex_iterator(); ++it)
    names.push_back((*it)[1]);
  std::ranges::sort(names);
  return names;
}

// The English row a key is checked against: its own, or for a plural form English lacks, "_other".
std::string_view english_of(std::string_view key) {
  if (auto own = lookup("en-US", key)) return *own;
  // Cuts at the last '_', so "x_many" is checked against "x_other". With no '_', rfind gives npos
  // and substr keeps the whole key. An empty view means neither row exists.
  std::string other(key.substr(0, key.rfind('_')));
  other += "_other";
  auto found = lookup("en-US", other);
  return found ? *found : std::string_view{};
}

TEST(ShellTextTable, RowsAreStrictlyAscendingByteStrings) {
  for (std::size_t i = 1; i < SHELL_TEXT.size(); ++i) {
    const Row& a = SHELL_TEXT[i - 1];
    const Row& b = SHELL_TEXT[i];
    // std::tie compares locale, then key, byte by byte; strict less-than also rejects a repeated
    // locale and key pair.
    EXPECT_LT(std::tie(a.locale, a.key), std::tie(b.locale, b.key))
        << "row " << i << ": " << b.locale << " " << b.key << " (unsorted or duplicate)";
  }
}

TEST(ShellTextTable, EveryRowIsFoundByLookup) {
  for (const Row& row : SHELL_TEXT) EXPECT_EQ(lookup(row.locale, row.key), row.text) << row.locale << " " << row.key;
}

TEST(ShellTextTable, EverySupportedLocaleAndNoOtherHasRows) {
  std::set<std::string_view> with_rows;
  for (const Row& row : SHELL_TEXT) with_rows.insert(row.locale);
  EXPECT_EQ(with_rows, std::set<std::string_view>(SUPPORTED_LOCALES.begin(), SUPPORTED_LOCALES.end()));
  // This catches a locale listed twice in SUPPORTED_LOCALES, which the set comparison above would
  // hide.
  EXPECT_EQ(KeySet(SUPPORTED_LOCALES.begin(), SUPPORTED_LOCALES.end()).size(), SUPPORTED_LOCALES.size());
}

// The plural categories a locale's rule chooses for some count.
KeySet categories_of(std::string_view locale) {
  KeySet out;
  // The counts cover 0, 1, small numbers and exact and inexact millions. A category reached only
  // by some other count would be missed here.
  for (std::uint64_t n : {0ull, 1ull, 2ull, 5ull, 21ull, 1000ull, 1000000ull, 2000000ull, 1000001ull}) {
    out.insert(plural_category(locale, n));
  }
  return out;
}

// Every locale holds the English keys, and of a plural family exactly the forms its own rule chooses:
// a row dropped or added in one language, or a form its counts never reach, fails here.
TEST(ShellTextTable, EveryLocaleHoldsTheEnglishKeysAndItsOwnPluralForms) {
  auto keys = keys_by_locale();
  // Yields the key without its plural suffix, or nothing for an ordinary word key.
  const auto plural_base = [](std::string_view key) -> std::optional<std::string_view> {
    for (std::string_view form : {"_one", "_many", "_other"}) {
      if (key.ends_with(form)) return key.substr(0, key.size() - form.size());
    }
    return std::nullopt;
  };
  KeySet english_words, families;
  for (std::string_view key : keys["en-US"]) {
    if (auto base = plural_base(key)) {
      families.insert(*base);
    } else {
      english_words.insert(key);
    }
  }
  // Without at least one plural family the form check below would pass vacuously.
  ASSERT_FALSE(families.empty());
  for (std::string_view locale : SUPPORTED_LOCALES) {
    SCOPED_TRACE(locale);
    KeySet words, forms;
    for (std::string_view key : keys[locale]) (plural_base(key) ? forms : words).insert(key);
    EXPECT_EQ(words, english_words);
    std::set<std::string> want;
    for (std::string_view base : families) {
      // Each family needs exactly base + "_" + category for every category this locale's rule
      // reaches: French needs _one, _many and _other, while Japanese needs only _other.
      for (std::string_view category : categories_of(locale)) want.insert(std::string(base) + "_" + std::string(category));
    }
    EXPECT_EQ(std::set<std::string>(forms.begin(), forms.end()), want);
  }
}

TEST(ShellTextTable, KeysHaveTheirFormAndSurfaces) {
  // A key is a known surface, one or more dot segments each starting with a lower-case letter and
  // then letters only, and an optional plural suffix.
  static const std::regex kKey(R"((menu|permissions|recovery|splash|tray)(\.[a-z][A-Za-z]*)+(_(one|many|other))?)");
  std::map<std::string, int> per_surface;
  KeySet all;
  for (const Row& row : SHELL_TEXT) {
    EXPECT_TRUE(std::regex_match(std::string(row.key), kKey)) << row.key;
    all.insert(row.key);
  }
  for (std::string_view key : all) ++per_surface[std::string(key.substr(0, key.find('.')))];
  // The counts pin the distinct keys per surface, so adding or removing a key means updating them
  // here. A surface is the text before the first dot.
  EXPECT_EQ(all.size(), 68u);
  EXPECT_EQ(per_surface,
            (std::map<std::string, int>{{"menu", 20}, {"permissions", 2}, {"recovery", 24}, {"splash", 11}, {"tray", 11}}));
}

TEST(ShellTextTable, EveryRowHasTheEnglishPlaceholders) {
  const std::set<std::string> known{"count", "reason", "slug", "unread", "workspace"};
  for (const Row& row : SHELL_TEXT) {
    SCOPED_TRACE(std::string(row.locale) + " " + std::string(row.key));
    std::string_view english = english_of(row.key);
    // Empty means neither the key nor its _other form exists in English.
    ASSERT_FALSE(english.empty());
    auto names = placeholders(row.text);
    EXPECT_EQ(names, placeholders(english));
    for (const auto& n : names) EXPECT_TRUE(known.contains(n)) << n;
    // Braces only ever form placeholders.
    EXPECT_EQ(std::ranges::count(row.text, '{'), static_cast<long>(2 * names.size()));
    EXPECT_EQ(std::ranges::count(row.text, '}'), static_cast<long>(2 * names.size()));
  }
}

// Every row must be valid UTF-8 (nlohmann::json's dump throws on invalid bytes), non-empty, and
// use the ellipsis character rather than "...". English must use the ASCII apostrophe. A
// translation must differ from English unless listed, and carry an ellipsis exactly when English
// does. Where English has an em dash, German must use an en dash and every other language an em
// dash.
TEST(ShellTextTable, TranslationsAreTranslatedAndKeepTheTypography) {
  // Words a native speaker writes as English does.
  const std::set<std::pair<std::string_view, std::string_view>> same_as_english{
      {"fr-FR", "menu.app.services"}, {"it-IT", "menu.file.title"}};
  const std::string_view ellipsis = "\u2026", em_dash = "\u2014", en_dash = "\u2013";
  for (const Row& row : SHELL_TEXT) {
    SCOPED_TRACE(std::string(row.locale) + " " + std::string(row.key));
    EXPECT_NO_THROW((void)nlohmann::json(row.text).dump()) << "not UTF-8";
    EXPECT_FALSE(row.text.empty());
    EXPECT_EQ(row.text.find("..."), std::string_view::npos);
    if (row.locale == "en-US") {
      EXPECT_EQ(row.text.find("\u2019"), std::string_view::npos) << "ASCII apostrophe";
      continue;
    }
    std::string_view english = english_of(row.key);
    // A listed pair must still equal English exactly; an unlisted text equal to English counts as
    // untranslated.
    EXPECT_EQ(row.text != english, !same_as_english.contains({row.locale, row.key})) << row.text;
    EXPECT_EQ(row.text.find(ellipsis) != std::string_view::npos, english.find(ellipsis) != std::string_view::npos);
    if (english.find(em_dash) != std::string_view::npos) {
      std::string_view dash = row.locale == "de-DE" ? en_dash : em_dash;
      std::string_view not_dash = row.locale == "de-DE" ? em_dash : en_dash;
      EXPECT_NE(row.text.find(dash), std::string_view::npos);
      EXPECT_EQ(row.text.find(not_dash), std::string_view::npos);
    }
  }
}

}  // namespace
}  // namespace quibel::i18n
