/*
 * Tests host::Args, which reads typed values out of a command's JSON arguments and turns every
 * failure into a text naming the argument's key path and the command. A table runs each type
 * through both text styles: Shell texts also say what kind of value was found, while Platform
 * texts do not, and Platform reads an integer as a double. Further tests cover repeated reads,
 * optional and fallback reads, key paths through nested objects, and QTRY's early return of the
 * first error.
 */
#include "host/core/args.hpp"

#include <gtest/gtest.h>

namespace {

using json = host::Json;
using host::Args;
using Texts = host::Args::Texts;

// What a read of `key` as T gave: its value as JSON, or the error text.
template <class T>
std::pair<bool, json> read(const Args& a, const char* key) {
  // A success is turned into JSON so that every case's answer has the same type and can be
  // compared in one table.
  auto v = a.get<T>(key);
  if (!v) return {false, v.error()};
  return {true, json(*v)};
}

TEST(Args, MissingOrMistypedArgumentsGiveTheBridgesTextsOfEachKindOfCommand) {
  // "neg" is -(2^63-1) and fits in int64. "big" is 2^63, one past INT64_MAX, so reading it as an
  // int64 fails with an out-of-range text under Shell and with plain "expected an integer" under
  // Platform. "bad" holds 256, one past the byte range.
  const json given = {{"s", "text"}, {"n", 7}, {"neg", -9223372036854775807ll}, {"big", 9223372036854775808ull},
                      {"f", 1.5}, {"b", true}, {"nul", nullptr}, {"bytes", json::parse("[0, 255]")}, {"bad", json::parse("[0, 256]")},
                      {"list", {"a", "b"}}, {"mixed", {"a", 1}}, {"o", {{"x", 1}}}};
  struct Case {
    Texts texts;
    // Points at one instantiation of the read template, so the type under test differs from row to
    // row.
    std::pair<bool, json> (*read)(const Args&, const char*);
    const char* key;
    std::pair<bool, json> answer;
  } cases[] = {
      {Texts::Shell, read<std::string>, "s", {true, "text"}},
      {Texts::Shell, read<std::string>, "none", {false, "invalid args `none` for command `c`: missing required key none"}},
      {Texts::Shell, read<std::string>, "nul", {false, "invalid args `nul` for command `c`: missing required key nul"}},
      {Texts::Shell, read<std::string>, "n", {false, "invalid args `n` for command `c`: expected a string, got a number"}},
      {Texts::Shell, read<std::string>, "o", {false, "invalid args `o` for command `c`: expected a string, got an object"}},
      {Texts::Shell, read<std::int64_t>, "neg", {true, -9223372036854775807ll}},
      {Texts::Shell, read<std::int64_t>, "f", {false, "invalid args `f` for command `c`: expected a signed 64-bit integer, got a number"}},
      {Texts::Shell, read<std::int64_t>, "s", {false, "invalid args `s` for command `c`: expected a signed 64-bit integer, got a string"}},
      {Texts::Shell, read<std::int64_t>, "big", {false, "invalid args `big` for command `c`: integer out of range for a signed 64-bit integer"}},
      {Texts::Shell, read<json>, "o", {true, {{"x", 1}}}},
      {Texts::Shell, read<json>, "nul", {false, "invalid args `nul` for command `c`: missing required key nul"}},
      {Texts::Platform, read<std::string>, "n", {false, "invalid args `n` for command `c`: expected a string"}},
      {Texts::Platform, read<std::string>, "none", {false, "invalid args `none` for command `c`: missing required key none"}},
      {Texts::Platform, read<std::int64_t>, "n", {true, 7}},
      {Texts::Platform, read<std::int64_t>, "f", {false, "invalid args `f` for command `c`: expected an integer"}},
      {Texts::Platform, read<std::int64_t>, "big", {false, "invalid args `big` for command `c`: expected an integer"}},
      {Texts::Platform, read<double>, "n", {true, 7.0}},
      {Texts::Platform, read<double>, "s", {false, "invalid args `s` for command `c`: expected a number"}},
      {Texts::Platform, read<bool>, "b", {true, true}},
      {Texts::Platform, read<bool>, "n", {false, "invalid args `n` for command `c`: expected a boolean"}},
      {Texts::Platform, read<host::Bytes>, "bytes", {true, {0, 255}}},
      {Texts::Platform, read<host::Bytes>, "bad", {false, "invalid args `bad` for command `c`: expected an array of bytes (integers 0 to 255)"}},
      {Texts::Platform, read<std::vector<std::string>>, "list", {true, {"a", "b"}}},
      {Texts::Platform, read<std::vector<std::string>>, "mixed", {false, "invalid args `mixed` for command `c`: expected an array of strings"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Each case builds a fresh Args, and the trace names the key of any failing row.
    EXPECT_EQ(c.read(Args("c", given, c.texts), c.key), c.answer);
  }
}

TEST(Args, AKeyReadsTheSameEveryTime) {
  const Args a("c", {{"s", "text"}, {"o", {{"x", 1}}}}, Texts::Shell);
  // Reading each key twice checks that a read does not consume or move the stored value.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(*a.get<std::string>("s"), "text");
    EXPECT_EQ(*a.get<json>("o"), (json{{"x", 1}}));
    EXPECT_EQ(a.any("o"), (json{{"x", 1}}));
  }
}

TEST(Args, OptionalAndFallbackReadsTakeMissingAndNullAsAbsentButNotAWrongType) {
  const Args a("c", {{"nul", nullptr}, {"n", 7}}, Texts::Shell);
  EXPECT_EQ(*a.optional<std::string>("none"), std::nullopt);
  EXPECT_EQ(*a.optional<std::string>("nul"), std::nullopt);
  EXPECT_EQ(a.optional<std::string>("n").error(), "invalid args `n` for command `c`: expected a string, got a number");
  EXPECT_EQ(*a.get_or<std::int64_t>("none", 3), 3);
  EXPECT_EQ(*a.get_or<std::int64_t>("n", 3), 7);
  EXPECT_FALSE(a.get_or<std::string>("n", "x"));
  EXPECT_EQ(a.any("none"), json());
  EXPECT_EQ(a.any("nul"), json());
  // has treats a null value as absent, while contains only asks whether the key is present, so the
  // two differ for "nul".
  EXPECT_FALSE(a.has("nul"));
  EXPECT_TRUE(a.contains("nul"));
  EXPECT_FALSE(a.contains("none"));
  EXPECT_TRUE(a.has("n"));
  // Arguments that are not an object at all read as none given.
  const Args none("c", json(), Texts::Shell);
  EXPECT_FALSE(none.contains("n"));
  EXPECT_EQ(none.get<std::string>("n").error(), "invalid args `n` for command `c`: missing required key n");
}

TEST(Args, NestedObjectsNameTheirKeysByThePathToThem) {
  const Args a("c", {{"options", {{"inner", {{"n", "x"}}}}}, {"list", {{{"t", 1}}}}, {"s", "x"}}, Texts::Platform);
  // The child Args prefixes its keys with "options.", so errors from deeper reads carry the whole
  // path.
  auto options = a.object("options");
  ASSERT_TRUE(options);
  auto inner = options->object("inner");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->get<std::int64_t>("n").error(), "invalid args `options.inner.n` for command `c`: expected an integer");
  EXPECT_EQ(options->get<bool>("none").error(),
            "invalid args `options.none` for command `c`: missing required key options.none");
  EXPECT_EQ(a.object("s").error(), "invalid args `s` for command `c`: expected an object");
  // An absent object reads as an empty one rather than as an error, unlike "s", which has the
  // wrong type.
  auto absent = a.object("none");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has("x"));
  // nested adds its own prefix after the parent's, giving "options.list[0].t".
  EXPECT_EQ(options->nested(json::array(), "list[0].").get<std::string>("t").error(),
            "invalid args `options.list[0].t` for command `c`: missing required key options.list[0].t");
  EXPECT_EQ(options->error("k", "why"), "invalid args `options.k` for command `c`: why");
}

// QTRY passes an error on and declares the value otherwise.
quibel::Result<std::string, std::string> twice(const Args& a) {
  QTRY(auto s, a.get<std::string>("s"));
  // When "n" is missing, the fallback 2 applies, so "ab" becomes "abab".
  QTRY(const std::int64_t n, a.get_or<std::int64_t>("n", 2));
  std::string out;
  for (std::int64_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Args, TryPassesTheFirstErrorOn) {
  EXPECT_EQ(*twice(Args("c", {{"s", "ab"}}, Texts::Shell)), "abab");
  EXPECT_EQ(twice(Args("c", {{"s", "ab"}, {"n", "3"}}, Texts::Platform)).error(),
            "invalid args `n` for command `c`: expected an integer");
  // "s" is read first, so its missing-key error is returned before the bad "n" is looked at.
  EXPECT_EQ(twice(Args("c", {{"n", "3"}}, Texts::Platform)).error(),
            "invalid args `s` for command `c`: missing required key s");
}

}  // namespace
