// The text helpers, case by case at the edges of the ranges they claim.
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace quibel::support {
namespace {

using namespace std::string_literals;

TEST(Text, ControlCharactersAreC0DeleteAndC1) {
  struct Case {
    std::string text;
    bool control;
  } cases[] = {
      {"", false},
      {"plain text", false},
      {"\x1F", true},  // the last of C0
      {" ", false},
      {"tab\there", true},
      {"nul\0in"s, true},
      {"~", false},
      {"\x7F", true},              // DELETE
      {"\xC2\x80", true},          // U+0080, the first of C1
      {"a\xC2\x85z", true},        // U+0085, NEXT LINE
      {"\xC2\x9F", true},          // U+009F, the last of C1
      {"\xC2\xA0", false},         // U+00A0, NO-BREAK SPACE
      {"\xE2\x80\xA8", false},     // U+2028, a separator, not a control
      {"\xE2\x80\x8B", false},     // U+200B, a format character
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", false},
      // Bytes that are no UTF-8 are no characters, let alone controls.
      {"\x85", false},
      {"\x9F\x80", false},
      {"\xC2", false},
      {"\xC0\x80", false},         // an overlong NUL
      {"\xE0\x81\x80", false},     // an overlong U+0040
      {"\xFF\x1F", true},          // a control after an invalid byte still counts
  };
  for (const auto& c : cases) EXPECT_EQ(has_control_chars(c.text), c.control) << testing::PrintToString(c.text);
}

TEST(Text, Utf8IsScalarValuesWithoutOverlongFormsOrSurrogates) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"", true, ""},
      {"a\0b"s, true, "a\0b"s},
      {"\xC2\x80", true, "\xC2\x80"},
      {"\xDF\xBF", true, "\xDF\xBF"},
      {"\xEF\xBF\xBF", true, "\xEF\xBF\xBF"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xC1\xBF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                             // cut short: one maximal subpart
      {"x\x80y", false, "x\xEF\xBF\xBDy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
  }
}

TEST(Text, TrimmingTakesUnicodeWhiteSpaceFromBothEndsOnly) {
  struct Case {
    std::string text, trimmed;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xC2\x85" "a" "\xC2\xA0", "a"},                       // NEXT LINE, NO-BREAK SPACE
      {"\xE3\x80\x80" "a" "\xE2\x80\xAF", "a"},               // IDEOGRAPHIC SPACE, NARROW NO-BREAK SPACE
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},               // U+200B is no white space
      {" \x80 ", "\x80"},                                      // an invalid byte is kept
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << testing::PrintToString(c.text);
}

TEST(Text, CuttingEndsOnACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string cut;
  } cases[] = {
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 9, "abc"},
      {"a\xC3\xA9", 2, "a"},
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"\xF0\x9F\x98\x80", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_on_char_boundary(c.text, c.max), c.cut) << c.max;
}

TEST(Text, AsciiLowerChangesOnlyAsciiCapitals) {
  EXPECT_EQ(ascii_lower("AbZ@[`\xC3\x89"), "abz@[`\xC3\x89");
}

TEST(Text, JsStringLiteralsReadBackAsTheTextRepairedWhereItWasNotUtf8) {
  const struct {
    std::string text;
    std::string literal;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
      {"\t\r", R"("\t\r")"},
      {"\x01\x08\x0c\x1f", R"("\u0001\b\f\u001f")"},
      {"\x7f \u2028 \u2029 ' <>", "\"\x7f \u2028 \u2029 ' <>\""},
      {"</script><script>alert(1)</script>", R"("</script><script>alert(1)</script>")"},
      {"Café ファイル 🎉", "\"Café ファイル 🎉\""},
      // Not UTF-8: a stray byte, a cut sequence, an encoded surrogate.
      {"a\xff" "b\xe2\x82" "c\xed\xa0\x80", "\"a\uFFFDb\uFFFDc\uFFFD\uFFFD\uFFFD\""},
  };
  for (const auto& c : cases) {
    const std::string literal = js_string_literal(c.text);
    EXPECT_EQ(literal, c.literal);
    // The page parses the same literal: what it reads is the text, repaired where it was not UTF-8.
    auto back = nlohmann::json::parse(literal, nullptr, false);
    ASSERT_TRUE(back.is_string()) << literal;
    EXPECT_EQ(back.get<std::string>(), nlohmann::json::parse(c.literal).get<std::string>());
  }
}

}  // namespace
}  // namespace quibel::support

TEST(Text, ReplaceAllTakesEveryMatchOnceLeftToRight) {
  const struct {
    std::string text, from, to, replaced;
  } cases[] = {
      {"a-b-c", "-", "+", "a+b+c"},
      {"aaa", "aa", "b", "ba"},
      {"xx", "x", "xx", "xxxx"},  // what it puts in is not matched again
      {"abc", "", "z", "abc"},
      {"abc", "d", "z", "abc"},
      {"abc", "abc", "", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    quibel::support::replace_all(text, c.from, c.to);
    EXPECT_EQ(text, c.replaced) << c.text << " " << c.from << " " << c.to;
  }
}
