/*
 * Tests the filter schema: how QueryOptions checks and prints its limit, and how the builder
 * functions make FilterClause and QueryFilter nodes. It also tests nested reprs and the checks
 * that reject a value unfit for its operator or a null child filter. Failures surface as
 * zorv_host::ValidationError, whose message is compared where its wording matters.
 */
#include "zorv_datastore/core/filters.hpp"

#include <gtest/gtest.h>

#include "zorv_datastore/core/filters/schema.hpp"
#include "zorv_host/errors.hpp"

namespace zorv_datastore::core::filters {
namespace {

using zorv_host::List;

// Zero is a valid limit, and an unset limit prints as None; only a negative value throws.
TEST(QueryOptionsTest, ValidatesLimitAndShowsIt) {
  EXPECT_EQ(QueryOptions(5).repr(), "QueryOptions(limit=5)");
  EXPECT_EQ(QueryOptions(0).repr(), "QueryOptions(limit=0)");
  EXPECT_EQ(QueryOptions().repr(), "QueryOptions(limit=None)");
  try {
    QueryOptions bad(-1);
    FAIL() << "a negative limit was accepted";
  } catch (const zorv_host::ValidationError& e) {
    EXPECT_STREQ(e.what(), "`limit` must be greater than or equal to 0");
  }
}

// Each builder must keep the key and set the operator of its name; to_string(op) labels a failing
// case.
TEST(FilterBuildersTest, BuildClausesWithTheirOperators) {
  struct Case {
    std::shared_ptr<FilterClause> clause;
    FilterOperator op;
  };
  const Case cases[] = {
      {eq("k", 1), FilterOperator::EQ},      {ne("k", 1), FilterOperator::NE},
      {gt("k", 1), FilterOperator::GT},      {gte("k", 1), FilterOperator::GTE},
      {lt("k", 1), FilterOperator::LT},      {lte("k", 1), FilterOperator::LTE},
      {in_("k", {1}), FilterOperator::IN},   {nin("k", {1}), FilterOperator::NIN},
      {any_("k", {1}), FilterOperator::ANY}, {all_("k", {1}), FilterOperator::ALL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.clause->key, "k");
    EXPECT_EQ(c.clause->op, c.op) << to_string(c.op);
  }
  auto clause = in_("metadata.source", List{"web", "pdf"});
  EXPECT_EQ(clause->value, zorv_host::Value(List{"web", "pdf"}));

  // Children are compared by pointer, so this checks that and_ keeps the caller's nodes in order.
  auto a = eq("a", 1);
  auto b = eq("b", 2);
  auto both = and_(a, b);
  EXPECT_EQ(both->condition, FilterCondition::AND);
  ASSERT_EQ(both->filters.size(), 2u);
  EXPECT_EQ(both->filters[0], a);  // the caller's filters, not copies, in argument order
  EXPECT_EQ(both->filters[1], b);
  EXPECT_EQ(or_(a, b)->condition, FilterCondition::OR);
  auto negated = not_(a);
  EXPECT_EQ(negated->condition, FilterCondition::NOT);
  EXPECT_EQ(negated->filters, std::vector<FilterNodePtr>{a});
}

// Strings print quoted, numbers bare and lists bracketed, and a nested QueryFilter prints inside
// its parent's list.
TEST(FilterSchemaTest, Reprs) {
  EXPECT_EQ(eq("metadata.source", "web")->repr(),
            "FilterClause(key='metadata.source', value='web', op='eq')");
  EXPECT_EQ(in_("id", List{"a", 2})->repr(), "FilterClause(key='id', value=['a', 2], op='in')");
  EXPECT_EQ(
      and_(eq("a", 1), not_(gt("b", 2.5)))->repr(),
      "QueryFilter(filters=[FilterClause(key='a', value=1, op='eq'), "
      "QueryFilter(filters=[FilterClause(key='b', value=2.5, op='gt')], condition='not')], condition='and')");
}

// Each case pairs a list operator with a non-list value, or TEXT_CONTAINS with a non-string; a
// None value fails for ANY too.
TEST(FilterSchemaTest, RejectsValuesThatDoNotSuitTheOperator) {
  const std::pair<FilterOperator, zorv_host::Value> bad[] = {
      {FilterOperator::IN, "web"},
      {FilterOperator::NIN, 1},
      {FilterOperator::ANY, zorv_host::Value()},
      {FilterOperator::ALL, "x"},
      {FilterOperator::TEXT_CONTAINS, 3},
  };
  for (const auto& [op, value] : bad) {
    EXPECT_THROW(FilterClause("k", value, op), zorv_host::ValidationError) << to_string(op);
  }
  try {
    FilterClause("k", "web", FilterOperator::IN);
    FAIL() << "a string was accepted for 'in'";
  } catch (const zorv_host::ValidationError& e) {
    EXPECT_STREQ(e.what(), "`value` must be a list for operator 'in', got str");
  }
  // A null child is rejected whether the QueryFilter is built directly or through and_.
  EXPECT_THROW(QueryFilter({eq("a", 1), nullptr}), zorv_host::ValidationError);
  EXPECT_THROW(and_(eq("a", 1), nullptr), zorv_host::ValidationError);
}

}  // namespace
}  // namespace zorv_datastore::core::filters
