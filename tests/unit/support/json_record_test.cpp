#include "support/json_record.hpp"

#include <gtest/gtest.h>

namespace jr = quibel::support::json_record;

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
  auto deep = jr::parse(std::string(3, '[') + std::string(3, ']'), {2});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "nested deeper than 2 levels");

  auto doc = jr::parse(R"({"r":{"k":1,"k":2,"x":0,"x":0}})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->duplicates.count({"/r", "k"}), 1u);
  // A repeated key the record does not know is no fault; a known one is.
  EXPECT_TRUE(jr::fields(*doc, doc->root["r"], "/r", {{"y", false}}));
  auto twice = jr::fields(*doc, doc->root["r"], "/r", {{"y", false}, {"k", true}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, jr::FieldFault::Kind::Duplicate);
  EXPECT_EQ(twice.error().field, 1u);
}

TEST(JsonRecord, ReadsBothFormsAndWordsItsFaults) {
  const jr::Field kFields[] = {{"name", true}, {"size", false}};
  struct Case {
    const char* text;
    const char* fault;  // nullptr: the record reads
  };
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
    auto got = jr::fields(*doc, doc->root, "", {kFields[0], kFields[1]});
    if (c.fault == nullptr) {
      EXPECT_TRUE(got) << c.text;
      continue;
    }
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(jr::describe(got.error(), doc->root, "R", kFields), c.fault);
  }
}
