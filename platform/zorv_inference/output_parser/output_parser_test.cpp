/*
 * Checks that JSONOutputParser reads JSON alone, fenced or amid prose, keeps dictionary keys in
 * the model's order, and raises ValueError with a 200-byte excerpt when nothing parses.
 */
#include "zorv_inference/output_parser/output_parser.hpp"

#include <gtest/gtest.h>

namespace zorv_inference::output_parser {
namespace {

using zorv_host::Dict;
using zorv_host::List;
using zorv_host::Value;

TEST(JSONOutputParser, ReadsJsonAloneFencedOrAmidProse) {
  struct Case {
    const char* text;
    Value expected;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {" [\"a\", 3, 2.5, true, null] \n", List{"a", 3, 2.5, true, Value()}},
      {"null", Value()},
      {"```json\n{\"query\": \"q\", \"filters\": []}\n```", Dict{{"query", "q"}, {"filters", List{}}}},
      {"Here you go:\n```\n[\"x\"]\n```\nThanks", List{"x"}},
      {"Sure! {\"b\": 1, \"a\": {\"c\": [2]}} Hope it helps.", Dict{{"b", 1}, {"a", Dict{{"c", List{2}}}}}},
      {"Queries: [\"one\", \"two\"].", List{"one", "two"}},
  };
  JSONOutputParser parser;
  for (const auto& c : cases) EXPECT_EQ(parser.parse(c.text), c.expected) << c.text;
}

TEST(JSONOutputParser, KeysKeepTheModelsOrder) {
  Value parsed = JSONOutputParser().parse(R"({"z": 1, "a": 2, "m": 3})");
  std::vector<std::string> keys;
  // The keys z, a, m are out of alphabetical order, so iterating them shows whether insertion
  // order survives parsing.
  for (const auto& [key, value] : parsed.as_dict()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
}

TEST(JSONOutputParser, TextWithoutJsonIsAValueError) {
  // Each case falls through all three readings: the first two have no brackets, the span of "{not
  // json}" is the whole invalid text, and the fence body "nope" is not JSON.
  for (const char* text : {"", "SELECT 1", "{not json}", "```\nnope\n```"}) {
    EXPECT_THROW(JSONOutputParser().parse(text), zorv_host::ValueError) << text;
  }
  try {
    // 300 ASCII bytes exceed the limit, so the message quotes the first 200 and then appends
    // "...".
    JSONOutputParser().parse(std::string(300, 'x'));
    FAIL() << "expected ValueError";
  } catch (const zorv_host::ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The model's output holds no readable JSON: '" + std::string(200, 'x') + "'...");
  }
}

}  // namespace
}  // namespace zorv_inference::output_parser
