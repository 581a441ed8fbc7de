/*
 * Table-driven tests of matches against a single fixture chunk. Each Case pairs a filter, mostly
 * made with the builders, with the expected result, and the loop prints the case name on a
 * mismatch. Clauses covers field resolution, value kinds, exact big-number comparison and every
 * operator. Conditions covers AND, OR and NOT, and the last test checks the error for a node of
 * another type.
 */
#include "zorv_datastore/core/filters/evaluate.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "zorv_datastore/core/filters.hpp"
#include "zorv_host/errors.hpp"

namespace zorv_datastore::core::filters {
namespace {

using zorv_host::List;
using zorv_host::Value;

// The metadata holds one node of each JSON kind. big is 2^53 + 1, which no double holds exactly,
// and huge lies above INT64_MAX, so it is kept as unsigned.
zorv_core::schema::Chunk fixture() {
  return zorv_core::schema::Chunk("c1", "The quick brown fox", zorv_host::Json::parse(R"({
                                    "source": "web", "year": 2021, "ratio": 0.5, "flag": true,
                                    "nothing": null, "tags": ["a", "b", 3], "nested": {"level": 3},
                                    "big": 9007199254740993, "huge": 18446744073709551615
                                  })"));
}

// name is printed on a mismatch, the only way to tell which row of a table failed.
struct Case {
  const char* name;
  FilterNodePtr filter;
  bool expected;
};

TEST(MatchesTest, Clauses) {
  // Rows worth noting: eq with None on a missing key is false, because absence is not null. all_
  // with an empty list is true on an array but false on a missing field. 18446744073709551616.0 is
  // exactly 2^64, one above huge. gt on flag with 0 is false because booleans are not numbers.
  // contains on year fails because the field is not a string.
  const Case cases[] = {
      // Fields: id, content, metadata paths with and without the prefix.
      {"id", eq("id", "c1"), true},
      {"_id", eq("_id", "c1"), true},
      {"content", eq("content", "The quick brown fox"), true},
      {"metadata path", eq("metadata.source", "web"), true},
      {"bare metadata key", eq("source", "web"), true},
      {"nested path", eq("metadata.nested.level", 3), true},
      {"path through a scalar", eq("metadata.source.x", "web"), false},
      {"other value", eq("metadata.source", "pdf"), false},
      {"missing field", eq("metadata.missing", Value()), false},
      // Kinds of values.
      {"int equals float", eq("metadata.year", 2021.0), true},
      {"float equals int", eq("metadata.ratio", 0.5), true},
      {"no string-number equality", eq("metadata.year", "2021"), false},
      // Integers and floats compare exactly: 2^53 + 1 is no double.
      {"big int is not the nearest float", eq("metadata.big", 9007199254740992.0), false},
      {"big int above the nearest float", gt("metadata.big", 9007199254740992.0), true},
      {"big int below the next float", lt("metadata.big", 9007199254740994.0), true},
      {"big int equals itself", eq("metadata.big", std::int64_t{9007199254740993}), true},
      {"unsigned beyond int64 below 2^64", lt("metadata.huge", 18446744073709551616.0), true},
      {"unsigned beyond int64 above every int", gt("metadata.huge", INT64_MAX), true},
      {"bool", eq("metadata.flag", true), true},
      {"bool is not a number", eq("metadata.flag", 1), false},
      {"None equals null", eq("metadata.nothing", Value()), true},
      {"list equality", eq("metadata.tags", List{"a", "b", 3}), true},
      {"list order matters", eq("metadata.tags", List{"b", "a", 3}), false},
      // NE: a missing field satisfies it.
      {"ne other", ne("metadata.source", "pdf"), true},
      {"ne same", ne("metadata.source", "web"), false},
      {"ne missing", ne("metadata.missing", "web"), true},
      // Ordering: numbers with numbers, strings with strings.
      {"gt", gt("metadata.year", 2020), true},
      {"gt equal", gt("metadata.year", 2021), false},
      {"gte equal", gte("metadata.year", 2021), true},
      {"lt float bound", lt("metadata.year", 2021.5), true},
      {"lte", lte("metadata.year", 2020), false},
      {"gt strings", gt("metadata.source", "a"), true},
      {"lt strings", lt("id", "c0"), false},
      {"gt across kinds", gt("metadata.year", "2020"), false},
      {"gt on bool", gt("metadata.flag", 0), false},
      {"gt missing", gt("metadata.missing", 0), false},
      // Membership.
      {"in", in_("metadata.source", List{"pdf", "web"}), true},
      {"in empty", in_("metadata.source", List{}), false},
      {"in numeric", in_("metadata.year", List{2021.0}), true},
      {"in ids", in_("id", List{"c0", "c1"}), true},
      {"nin", nin("metadata.source", List{"pdf"}), true},
      {"nin holding", nin("metadata.source", List{"web"}), false},
      {"nin missing", nin("metadata.missing", List{"web"}), true},
      {"in missing", in_("metadata.missing", List{Value()}), false},
      // List fields.
      {"any", any_("metadata.tags", List{"x", "b"}), true},
      {"any numeric", any_("metadata.tags", List{3.0}), true},
      {"any none held", any_("metadata.tags", List{"x"}), false},
      {"any empty", any_("metadata.tags", List{}), false},
      {"any on a scalar", any_("metadata.source", List{"web"}), false},
      {"all", all_("metadata.tags", List{"a", "b"}), true},
      {"all with one missing", all_("metadata.tags", List{"a", "c"}), false},
      {"all empty", all_("metadata.tags", List{}), true},
      {"all on a missing field", all_("metadata.missing", List{}), false},
      // Substrings.
      {"contains", std::make_shared<FilterClause>("content", "quick", FilterOperator::TEXT_CONTAINS), true},
      {"contains is case-sensitive",
       std::make_shared<FilterClause>("content", "Quick", FilterOperator::TEXT_CONTAINS), false},
      {"contains in metadata",
       std::make_shared<FilterClause>("metadata.source", "we", FilterOperator::TEXT_CONTAINS), true},
      {"contains on a number",
       std::make_shared<FilterClause>("metadata.year", "20", FilterOperator::TEXT_CONTAINS), false},
  };
  const auto chunk = fixture();
  for (const auto& c : cases) EXPECT_EQ(matches(*c.filter, chunk), c.expected) << c.name;
}

TEST(MatchesTest, Conditions) {
  // yes holds and no fails on the fixture, so each row's expectation follows from its condition
  // alone.
  const FilterNodePtr yes = eq("metadata.source", "web");
  const FilterNodePtr no = eq("metadata.source", "pdf");
  // The two-child NOT rows build QueryFilter directly, since not_ takes one child. They show that
  // NOT needs every child to fail: one match among them makes it false.
  const Case cases[] = {
      {"and both", and_(yes, yes), true},
      {"and one", and_(yes, no), false},
      {"or one", or_(no, yes), true},
      {"or none", or_(no, no), false},
      {"not of a match", not_(yes), false},
      {"not of a miss", not_(no), true},
      {"not holds when none holds", std::make_shared<QueryFilter>(std::vector{no, no}, FilterCondition::NOT),
       true},
      {"not fails when one holds", std::make_shared<QueryFilter>(std::vector{no, yes}, FilterCondition::NOT),
       false},
      {"empty and", std::make_shared<QueryFilter>(std::vector<FilterNodePtr>{}, FilterCondition::AND), true},
      {"empty or", std::make_shared<QueryFilter>(std::vector<FilterNodePtr>{}, FilterCondition::OR), false},
      {"nested", and_(or_(no, yes), not_(and_(yes, no))), true},
  };
  const auto chunk = fixture();
  for (const auto& c : cases) EXPECT_EQ(matches(*c.filter, chunk), c.expected) << c.name;
}

// Foreign is neither a FilterClause nor a QueryFilter, so matches throws TypeError, whose message
// ends with the node's type_name.
TEST(MatchesTest, RejectsForeignFilterKinds) {
  struct Foreign : FilterNode {
    std::string type_name() const override { return "Foreign"; }
  };
  try {
    matches(Foreign{}, fixture());
    FAIL() << "a foreign filter was evaluated";
  } catch (const zorv_host::TypeError& e) {
    EXPECT_STREQ(e.what(), "unsupported filter type Foreign");
  }
}

}  // namespace
}  // namespace zorv_datastore::core::filters
