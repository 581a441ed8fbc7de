/*
 * Checks `read_lenient_json` against the contract its header states: strict JSON read unchanged,
 * numbers outside a double's range read exactly as `parse_json` reads them, the tolerated slips
 * (fences, trailing commas, trailing text, cut-off values) and the refusals with their byte
 * offsets. It also checks the nesting bound and duplicate keys, and that every prefix of one
 * payload reads. Most tests run a table of `Case` pairs and compare the value's compact `dump()`
 * with the expected text, streaming the input on failure so the failing case is named.
 */
#include "zorv_host/lenient_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

namespace zorv_host {
namespace {

struct Case {
  std::string text;
  // Compared with `dump()` output, so numbers appear as nlohmann prints them: -0.5e1 as -5.0,
  // 1e300 as 1e+300.
  std::string expected;  // the value read, as compact JSON
};

TEST(LenientJsonTest, ReadsStrictJsonAsIs) {
  // The second case sits at the 64-bit limits: both integers must stay integers, not become
  // doubles. In the third, "\/" reads as "/" and the surrogate pair joins into one four-byte
  // character.
  const Case cases[] = {
      {R"([{"id": 1, "entity": "Ada", "score": -0.5e1, "ok": true, "none": null}])",
       R"([{"id":1,"entity":"Ada","score":-5.0,"ok":true,"none":null}])"},
      {R"({"big": 18446744073709551615, "neg": -9223372036854775808, "huge": 1e300})",
       R"({"big":18446744073709551615,"neg":-9223372036854775808,"huge":1e+300})"},
      {R"("tab\t quote\" slash\/ \u00e9 \ud83d\ude00")", R"("tab\t quote\" slash/ é 😀")"},
      {" \r\n\t[]", "[]"},
      {R"({"k": 1, "k": 2, "j": 3})", R"({"k":2,"j":3})"},  // first position, last value
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(read_lenient_json(text).dump(), expected) << text;
  }
}

TEST(LenientJsonTest, NumbersOutOfADoublesRangeAreReadAsTheStrictReaderReadsThem) {
  const std::string huge_integer = "1" + std::string(400, '0');
  const std::string tiny_fraction = "0." + std::string(400, '0') + "1";
  // Underflows near the smallest subnormal (4.9e-324, 2e-324), exponents past any integer type,
  // and huge integers probe where the two readers might part.
  const std::string texts[] = {"1e-400",
                               "-1e-400",
                               "2e-324",
                               "0.5e-323",
                               "1e-310",
                               "4.9e-324",
                               tiny_fraction,
                               "1e-99999999999999999999",
                               "[0.1e-330, 1]",
                               "1e400",
                               "-1e400",
                               "1.8e308",
                               "1e308",
                               huge_integer,
                               "123456789012345678901234567890",
                               "1e+99999999999999999999"};
  for (const std::string& text : texts) {
    std::string strict, lenient;
    // The sign is compared apart from the dump text, so an underflowed negative must come out as a
    // negative zero in both readers.
    bool strict_negative = false, lenient_negative = false;
    try {
      const Json value = parse_json(text);
      strict = value.dump();
      // `is_number` guards the conversion: the dump of a refused or non-numeric value needs no
      // sign.
      strict_negative = value.is_number() && std::signbit(value.get<double>());
    } catch (const ValueError&) {
      strict = "refused";
    }
    try {
      const Json value = read_lenient_json(text);
      lenient = value.dump();
      lenient_negative = value.is_number() && std::signbit(value.get<double>());
    } catch (const ValueError& e) {
      lenient = "refused";
      // Every refused text here starts with its number, so the lenient refusal must name offset 0.
      EXPECT_EQ(std::string(e.what()), "Invalid JSON at offset 0: number out of range") << text;
    }
    EXPECT_EQ(lenient, strict) << text;
    EXPECT_EQ(lenient_negative, strict_negative) << text;
  }
  EXPECT_EQ(read_lenient_json("1e-400"), Json(0.0));
  EXPECT_TRUE(std::signbit(read_lenient_json("-1e-400").get<double>()));
  EXPECT_EQ(read_lenient_json("[1e-310]").dump(), "[1e-310]");  // a subnormal is kept
  // An underflow inside a cut array: 2e-400 becomes 0.0, then the cut after 7 is closed.
  EXPECT_EQ(read_lenient_json("[2e-400, 7").dump(), "[0.0,7]");
  EXPECT_THROW(read_lenient_json("1e400"), ValueError);
}

TEST(LenientJsonTest, ToleratesFencesTrailingCommasAndTrailingText) {
  // Fences are matched case-blind and may be followed by the value on the same line; "42abc" stops
  // at the number's end.
  const Case cases[] = {
      {"```json\n[{\"id\": 1}]\n```", R"([{"id":1}])"},
      {"```JSON [1]```", "[1]"},
      {"```\n{\"a\": 1}\n```\n", R"({"a":1})"},
      {R"([1, 2, ])", "[1,2]"},
      {R"({"a": [1,], "b": {"c": 2,},})", R"({"a":[1],"b":{"c":2}})"},
      {"[1] and some prose [2]", "[1]"},
      {"{\"a\": 1}\n```\n\n-----Reference Document List-----\n[1] doc.txt", R"({"a":1})"},
      {"42abc", "42"},
      {"", "null"},
      {"   ", "null"},
      {"```json\n", "null"},
      {"``", "null"},  // a cut fence
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(read_lenient_json(text).dump(), expected) << text;
  }
}

TEST(LenientJsonTest, ClosesAValueCutOffAtTheEnd) {
  // Where a member or element had not reached its value, the whole member or element is dropped
  // rather than completed with null.
  const Case cases[] = {
      {R"([{"id": 1, "content": "half a sent)", R"([{"id":1,"content":"half a sent"}])"},
      {R"([{"id": 1, "conte)", R"([{"id":1}])"},       // a member cut in its key is dropped
      {R"([{"id": 1, "content")", R"([{"id":1}])"},    // ... or before its colon
      {R"([{"id": 1, "content": )", R"([{"id":1}])"},  // ... or before its value began
      {R"([{"id": 1}, )", R"([{"id":1}])"},            // an element that had not begun
      {R"([{"id": 12)", R"([{"id":12}])"},
      {R"([1.)", "[1]"},  // a number keeps its valid prefix
      {R"([1.5e+)", "[1.5]"},
      {R"([-)", "[]"},
      {R"([tr)", "[true]"},  // a cut literal is completed
      {R"({"a": nu)", R"({"a":null})"},
      {R"(["esc \)", R"(["esc "])"},  // a cut escape is dropped
      {R"(["\u00)", R"([""])"},
      {R"(["x\ud83d\)", R"(["x"])"},
      {"[\"caf\xC3", R"(["caf"])"},  // a cut character is dropped
      {"[\"\xF0\x9F\x98", R"([""])"},
      {"[[[", "[[[]]]"},
      {"{", "{}"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(read_lenient_json(text).dump(), expected) << text;
  }
}

TEST(LenientJsonTest, RefusesEverythingElseNamingTheOffset) {
  // Offsets mark where reading failed. In "```python" the fence ends at offset 3, and "python" is
  // not a value. In "[01]" the number ends after 0, so the 1 at offset 2 needs a separator. String
  // faults point at the backslash or bad byte, and an out-of-range number at its first character.
  const std::pair<std::string, std::string> cases[] = {
      {"Here is the JSON: [1]", "Invalid JSON at offset 0: expected a value"},
      {"```python\n[1]", "Invalid JSON at offset 3: expected a value"},
      {"[1,,2]", "Invalid JSON at offset 3: expected a value"},
      {"[,1]", "Invalid JSON at offset 1: expected a value"},
      {"[1 2]", "Invalid JSON at offset 3: expected ',' or ']'"},
      {R"({"a" 1})", "Invalid JSON at offset 5: expected ':'"},
      {R"({a: 1})", "Invalid JSON at offset 1: expected a string key"},
      {R"({"a": 1 "b": 2})", "Invalid JSON at offset 8: expected ',' or '}'"},
      {"['single']", "Invalid JSON at offset 1: expected a value"},
      {"[True]", "Invalid JSON at offset 1: expected a value"},
      {"[trux]", "Invalid JSON at offset 4: expected a value"},
      {"[01]", "Invalid JSON at offset 2: expected ',' or ']'"},
      {"[1.x]", "Invalid JSON at offset 3: expected a digit"},
      {"[-a]", "Invalid JSON at offset 2: expected a digit"},
      {"[1e400]", "Invalid JSON at offset 1: number out of range"},
      {"[\"a\nb\"]", "Invalid JSON at offset 3: control character in a string"},
      {R"(["\x"])", "Invalid JSON at offset 2: invalid escape"},
      {R"(["\u12G4"])", "Invalid JSON at offset 2: invalid \\u escape"},
      {R"(["\udc00"])", "Invalid JSON at offset 2: unpaired surrogate in a \\u escape"},
      {R"(["\ud83d x"])", "Invalid JSON at offset 2: unpaired surrogate in a \\u escape"},
      {"[\"\xC3\x28\"]", "Invalid JSON at offset 2: invalid UTF-8 in a string"},
      {"[\"\xFF\"]", "Invalid JSON at offset 2: invalid UTF-8 in a string"},
  };
  for (const auto& [text, message] : cases) {
    try {
      read_lenient_json(text);
      // Reached only when no exception was thrown; the loop goes on with the remaining cases.
      ADD_FAILURE() << "no error for " << text;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), message) << text;
    }
  }
}

TEST(LenientJsonTest, NestingIsBoundedAtAFixedDepth) {
  // Exactly kMaxJsonDepth levels are accepted; one more '[' is refused at offset kMaxJsonDepth,
  // the position of that extra bracket. The refusal comes even though the text is cut, so depth is
  // checked as the bracket is read.
  std::string deepest(kMaxJsonDepth, '[');
  EXPECT_EQ(read_lenient_json(deepest + std::string(kMaxJsonDepth, ']')).dump(),
            std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'));
  std::string too_deep = std::string(kMaxJsonDepth + 1, '[');
  try {
    read_lenient_json(too_deep);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.what(), "Invalid JSON at offset " + std::to_string(kMaxJsonDepth) + ": nesting deeper than " +
                            std::to_string(kMaxJsonDepth) + " levels");
  }
  // A cut text this deep is closed, not crashed on.
  EXPECT_EQ(read_lenient_json(std::string(kMaxJsonDepth, '[')).dump(),
            std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'));
}

TEST(LenientJsonTest, ObjectsWithManyKeysKeepFirstPositionsAndLastValues) {
  std::string text = "{";
  // Keys k0..k99, then k3 and k99 again: the size must stay 100, k0 must still come first and k99
  // last, each repeat holding the last value given.
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
  text += "\"k3\": \"again\", \"k99\": \"last\"}";
  Json object = read_lenient_json(text);
  ASSERT_EQ(object.size(), 100u);
  EXPECT_EQ(object.begin().key(), "k0");
  EXPECT_EQ(object["k3"], "again");
  EXPECT_EQ(std::prev(object.end()).key(), "k99");
  EXPECT_EQ(object["k99"], "last");
}

TEST(LenientJsonTest, EveryPrefixOfADocumentReadsOrFailsCleanly) {
  // Every cut of a realistic section payload reads without an error, and the records it keeps are
  // the records of the whole text, the last one possibly cut.
  const std::string whole =
      "```json\n[{\"id\": 1, \"content\": \"caf\xC3\xA9 \\\"quoted\\\" \\u00e9\\ud83d\\ude00\", \"n\": "
      "-12.5e-1},"
      " {\"id\": 2, \"tags\": [true, false, null], \"m\": {\"x\": 1,},},]\n```";
  Json full = read_lenient_json(whole);
  ASSERT_EQ(full.size(), 2u);
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    Json value = read_lenient_json(whole.substr(0, cut));
    // Cuts that end before the '[' (nothing, or only part of the fence) hold no value and read as
    // null.
    if (value.is_null()) continue;
    ASSERT_TRUE(value.is_array()) << cut;
    ASSERT_LE(value.size(), 2u) << cut;
    // Only elements before the last are compared with the whole text's, since the last may be a
    // cut record; the `i + 1 < size` form also handles an empty array.
    for (std::size_t i = 0; i + 1 < value.size(); ++i) EXPECT_EQ(value[i], full[i]) << cut;
  }
}

}  // namespace
}  // namespace zorv_host
