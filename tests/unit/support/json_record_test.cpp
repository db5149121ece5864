/*
 * Tests the strict JSON reader `jr::parse` and the record check `jr::fields`. `parse` accepts
 * exactly one value of valid UTF-8 with no NUL byte, nested at most 512 levels unless another
 * limit is passed. The resulting document can say whether a key repeats within a given object.
 * `fields` matches an object or an array against a list of `{name, required}` fields, and
 * `describe` words the resulting fault the way each case's text shows.
 */
#include "support/json_record.hpp"

#include <gtest/gtest.h>

namespace jr = quibel::support::json_record;

// Surrounding blanks are allowed; anything else after the value is not. 512 levels pass and 513
// fail, which shows the default depth limit.
TEST(JsonRecord, ParsesExactlyOneStrictValueAndNotesRepeatedKeys) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"( {"a":1} )", true},
      {R"({"a":1} x)", false},          // trailing data
      {"{\"a\":\"\xff\"}", false},      // invalid UTF-8
      {"", false},
      {std::string(512, '[') + std::string(512, ']'), true},
      {std::string(513, '[') + std::string(513, ']'), false},  // deeper than the limit
  };
  for (const Case& c : cases) EXPECT_EQ(jr::parse(c.text).ok(), c.ok) << c.text.substr(0, 40);
  // The option sets the limit to 2, so three nested arrays exceed it.
  auto deep = jr::parse(std::string(3, '[') + std::string(3, ']'), {2});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "nested deeper than 2 levels");

  // Both `k` and `x` repeat inside `r`, and `k` repeats with different values.
  auto doc = jr::parse(R"({"r":{"k":1,"k":2,"x":0,"x":0}})");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->repeats(doc->root["r"], "k"));
  // A repeated key the record does not know is no fault; a known one is.
  EXPECT_TRUE(jr::fields(*doc, doc->root["r"], {{"y", false}}));
  // `field` is the index into the list passed, so 1 names `k`.
  auto twice = jr::fields(*doc, doc->root["r"], {{"y", false}, {"k", true}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, jr::FieldFault::Kind::Duplicate);
  EXPECT_EQ(twice.error().field, 1u);
}

TEST(JsonRecord, RefusesANulByteWhereverItStands) {
  using namespace std::string_literals;
  // A NUL is refused after the value, before it, inside a string and inside an object alike.
  for (const std::string& text : {"{\"a\":1}\0"s, "{\"a\":1}\0garbage"s, "{\"a\":1}\0\xff"s, "[1]\0[2]"s, "\0{}"s,
                                  "{\"a\":\"x\0y\"}"s, "{\"a\":1 \0}"s}) {
    // The size is printed because the NUL would cut the text short in the failure message.
    EXPECT_FALSE(jr::parse(text)) << text.size();
  }
}

TEST(JsonRecord, FindsARepeatedKeyInItsOwnObjectOnly) {
  // Keys holding "/" would name the same place as nested keys if places were named by joined keys.
  auto doc = jr::parse(R"({"a":{"b":{"id":1}},"a/b":{"id":1,"id":2},"a/b/c":{"x":1},"a":{"b":{"id":1}}})");
  ASSERT_TRUE(doc);
  // The `b` object under `a` holds `id` once, so it passes. The object keyed `a/b` holds it twice
  // and fails, even though its key spells the same joined path.
  EXPECT_TRUE(jr::fields(*doc, doc->root["a"]["b"], {{"id", true}}));
  EXPECT_FALSE(jr::fields(*doc, doc->root["a/b"], {{"id", true}}));
  // Within an array, only the element that repeats `id` fails.
  auto nested = jr::parse(R"({"w":[{"id":"x"},{"id":"y","id":"z"}]})");
  ASSERT_TRUE(nested);
  EXPECT_TRUE(jr::fields(*nested, nested->root["w"][0], {{"id", true}}));
  EXPECT_FALSE(jr::fields(*nested, nested->root["w"][1], {{"id", true}}));
}

TEST(JsonRecord, ReadsBothFormsAndWordsItsFaults) {
  // `name` is required and `size` is optional.
  const jr::Field kFields[] = {{"name", true}, {"size", false}};
  struct Case {
    const char* text;
    const char* fault;  // nullptr: the record reads
  };
  // An array is read by position: one or two elements pass, and any other length fails. An object
  // may carry unknown keys but must hold `name`.
  const Case cases[] = {
      {R"({"name":"a","other":[1]})", nullptr},
      {R"(["a", 2])", nullptr},
      {R"(["a"])", nullptr},
      {R"([])", "invalid length 0, expected struct R with 2 elements"},
      {R"(["a", 2, 3])", "invalid length 3, expected struct R with 2 elements"},
      {R"({"size":1})", "missing field `name` in struct R"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` in struct R"},
      {R"(5)", "invalid type: integer `5`, expected struct R"},
  };
  for (const Case& c : cases) {
    auto doc = jr::parse(c.text);
    ASSERT_TRUE(doc) << c.text;
    auto got = jr::fields(*doc, doc->root, {kFields[0], kFields[1]});
    if (c.fault == nullptr) {
      EXPECT_TRUE(got) << c.text;
      continue;
    }
    ASSERT_FALSE(got) << c.text;
    // `describe` is given the root, the record's name `R` and the field list to word the fault.
    EXPECT_EQ(jr::describe(got.error(), doc->root, "R", kFields), c.fault);
  }
}
