// Integrity of the shell-text table: any edit that breaks its order, its per-language key sets or
// its placeholders fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "i18n/i18n.hpp"
#include "i18n/shell_text.hpp"

namespace quibel::i18n {
namespace {

using KeySet = std::set<std::string_view>;

std::map<std::string_view, KeySet> keys_by_locale() {
  std::map<std::string_view, KeySet> out;
  for (const Row& row : SHELL_TEXT) out[row.locale].insert(row.key);
  return out;
}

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
  std::string other(key.substr(0, key.rfind('_')));
  other += "_other";
  auto found = lookup("en-US", other);
  return found ? *found : std::string_view{};
}

TEST(ShellTextTable, RowsAreStrictlyAscendingByteStrings) {
  for (std::size_t i = 1; i < SHELL_TEXT.size(); ++i) {
    const Row& a = SHELL_TEXT[i - 1];
    const Row& b = SHELL_TEXT[i];
    EXPECT_LT(std::tie(a.locale, a.key), std::tie(b.locale, b.key))
        << "row " << i << ": " << b.locale << " " << b.key << " (unsorted or duplicate)";
  }
}

TEST(ShellTextTable, EveryRowIsFoundByLookup) {
  for (const Row& row : SHELL_TEXT) EXPECT_EQ(lookup(row.locale, row.key), row.text) << row.locale << " " << row.key;
}

TEST(ShellTextTable, LocalesAndCountsPerLocale) {
  const std::map<std::string_view, std::size_t> expected{
      {"en-US", 67}, {"de-DE", 67}, {"es-ES", 68}, {"fr-FR", 68}, {"it-IT", 68},
      {"pt-BR", 68}, {"ja-JP", 66}, {"ko-KR", 66}, {"zh-CN", 66}, {"vi-VN", 66}};
  std::map<std::string_view, std::size_t> counts;
  for (const Row& row : SHELL_TEXT) ++counts[row.locale];
  EXPECT_EQ(counts, expected);
  EXPECT_EQ(KeySet(SUPPORTED_LOCALES.begin(), SUPPORTED_LOCALES.end()).size(), SUPPORTED_LOCALES.size());
  for (std::string_view locale : SUPPORTED_LOCALES) EXPECT_TRUE(counts.contains(locale)) << locale;
}

TEST(ShellTextTable, EveryLocaleHoldsTheEnglishKeys) {
  auto keys = keys_by_locale();
  const KeySet& english = keys["en-US"];
  ASSERT_FALSE(english.contains("tray.tooltip.unread_many"));
  auto with = [&](std::initializer_list<std::string_view> add, std::initializer_list<std::string_view> drop) {
    KeySet out = english;
    out.insert(add.begin(), add.end());
    for (auto k : drop) out.erase(k);
    return out;
  };
  const KeySet many = with({"tray.tooltip.unread_many"}, {});
  const KeySet other_only = with({}, {"tray.tooltip.unread_one"});
  const std::map<std::string_view, KeySet> expected{
      {"en-US", english}, {"de-DE", english},    {"es-ES", many},       {"fr-FR", many},       {"it-IT", many},
      {"pt-BR", many},    {"ja-JP", other_only}, {"ko-KR", other_only}, {"zh-CN", other_only}, {"vi-VN", other_only}};
  for (const auto& [locale, want] : expected) EXPECT_EQ(keys[locale], want) << locale;
}

TEST(ShellTextTable, KeysHaveTheirFormAndSurfaces) {
  static const std::regex kKey(R"((menu|permissions|recovery|splash|tray)(\.[a-z][A-Za-z]*)+(_(one|many|other))?)");
  std::map<std::string, int> per_surface;
  KeySet all;
  for (const Row& row : SHELL_TEXT) {
    EXPECT_TRUE(std::regex_match(std::string(row.key), kKey)) << row.key;
    all.insert(row.key);
  }
  for (std::string_view key : all) ++per_surface[std::string(key.substr(0, key.find('.')))];
  EXPECT_EQ(all.size(), 68u);
  EXPECT_EQ(per_surface,
            (std::map<std::string, int>{{"menu", 20}, {"permissions", 2}, {"recovery", 24}, {"splash", 11}, {"tray", 11}}));
}

TEST(ShellTextTable, EveryRowHasTheEnglishPlaceholders) {
  const std::set<std::string> known{"count", "reason", "slug", "unread", "workspace"};
  for (const Row& row : SHELL_TEXT) {
    SCOPED_TRACE(std::string(row.locale) + " " + std::string(row.key));
    std::string_view english = english_of(row.key);
    ASSERT_FALSE(english.empty());
    auto names = placeholders(row.text);
    EXPECT_EQ(names, placeholders(english));
    for (const auto& n : names) EXPECT_TRUE(known.contains(n)) << n;
    // Braces only ever form placeholders.
    EXPECT_EQ(std::ranges::count(row.text, '{'), static_cast<long>(2 * names.size()));
    EXPECT_EQ(std::ranges::count(row.text, '}'), static_cast<long>(2 * names.size()));
  }
}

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
