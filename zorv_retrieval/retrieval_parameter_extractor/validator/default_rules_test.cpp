// The two forms of the default rules: the JSON Schema documents and the data-model types give the
// same verdict wherever they are meant to agree, and differ only where a data-model layer does.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "zorv_retrieval/retrieval_parameter_extractor/retrieval_parameter_extractor.hpp"
#include "zorv_retrieval/retrieval_parameter_extractor/validator/default_json_rules.hpp"
#include "zorv_retrieval/retrieval_parameter_extractor/validator/default_pydantic_rules.hpp"

namespace zorv_retrieval::retrieval_parameter_extractor::validator {
namespace {

using zorv_host::Dict;
using zorv_host::Json;
using zorv_host::List;
using zorv_host::Value;

// Only ValidationError counts as a refusal; any other exception escapes to the test.
bool json_accepts(const Json& schema, const Dict& params) {
  try {
    Validator(schema).validate_json(params);
    return true;
  } catch (const zorv_host::ValidationError&) {
    return false;
  }
}

// Same contract as json_accepts, applied to a model type's model_validate; the built model is
// discarded.
template <class Model>
bool model_accepts(const Dict& params) {
  try {
    (void)Model::model_validate(params);
    return true;
  } catch (const zorv_host::ValidationError&) {
    return false;
  }
}

// Takes Values rather than strings, so a case can put a number or None in any of the three keys.
Dict filter(Value field, Value op, Value value) {
  return Dict{{"field", field}, {"operator", op}, {"value", value}};
}
// Wraps one condition into otherwise valid parameters, so a case's verdict depends only on that
// condition.
Dict with_filter(Dict condition) { return Dict{{"query", "q"}, {"filters", List{std::move(condition)}}}; }
Dict with_sort(Dict condition) { return Dict{{"query", "q"}, {"sort", List{std::move(condition)}}}; }

// Every case here is one on which the JSON documents and the data models must agree. Both run on
// the same dictionary, and a mismatch names the form and the case.
TEST(DefaultRules, BothFormsGiveTheSameVerdict) {
  struct Case {
    const char* name;
    Dict params;
    bool valid;
  };
  // Valid cases come first, then cases that each break one rule. Undeclared keys and null lists
  // are left out because the two forms give opposite verdicts on them, as the next test checks.
  const Case cases[] = {
      {"query only", Dict{{"query", "q"}}, true},
      {"empty query string", Dict{{"query", ""}}, true},
      {"full",
       Dict{{"query", "q"},
            {"filters", List{filter("a", "eq", "x"), filter("b", "in", List{1, "two", true})}},
            {"sort", List{Dict{{"field", "date"}, {"order", "desc"}}}}},
       true},
      {"empty lists", Dict{{"query", "q"}, {"filters", List{}}, {"sort", List{}}}, true},
      {"integer value", with_filter(filter("n", "gt", 3)), true},
      {"float value", with_filter(filter("n", "lte", 2.5)), true},
      {"bool value", with_filter(filter("n", "neq", true)), true},
      {"every operator",
       Dict{{"query", "q"},
            {"filters",
             [] {
               // One filter per operator, in the same order as kFilterOperators, all inside a
               // single filters list.
               List all;
               for (const char* op : {"eq", "neq", "gt", "gte", "lt", "lte", "in", "nin", "like"})
                 all.emplace_back(filter("f", op, "v"));
               return all;
             }()}},
       true},
      {"ascending sort", with_sort(Dict{{"field", "f"}, {"order", "asc"}}), true},
      // Each constraint broken once.
      {"empty dictionary", Dict{}, false},
      {"missing query", Dict{{"filters", List{}}}, false},
      {"number query", Dict{{"query", 3}}, false},
      {"null query", Dict{{"query", Value()}}, false},
      {"filters not a list", Dict{{"query", "q"}, {"filters", "a=b"}}, false},
      {"filter not a dictionary", Dict{{"query", "q"}, {"filters", List{"a=b"}}}, false},
      {"filter without value", with_filter(Dict{{"field", "a"}, {"operator", "eq"}}), false},
      {"filter without field", with_filter(Dict{{"operator", "eq"}, {"value", 1}}), false},
      {"filter without operator", with_filter(Dict{{"field", "a"}, {"value", 1}}), false},
      {"null value", with_filter(filter("a", "eq", Value())), false},
      {"object value", with_filter(filter("a", "eq", Dict{{"x", 1}})), false},
      {"number field", with_filter(filter(1, "eq", "x")), false},
      {"operator EQ", with_filter(filter("a", "EQ", "x")), false},
      {"operator equals", with_filter(filter("a", "equals", "x")), false},
      {"operator member name", with_filter(filter("a", "EQUALS", "x")), false},
      {"operator number", with_filter(filter("a", 1, "x")), false},
      {"sort order ascending", with_sort(Dict{{"field", "f"}, {"order", "ascending"}}), false},
      {"sort order DESC", with_sort(Dict{{"field", "f"}, {"order", "DESC"}}), false},
      {"sort without order", with_sort(Dict{{"field", "f"}}), false},
      {"sort number field", with_sort(Dict{{"field", 2}, {"order", "asc"}}), false},
      {"sort not a list", Dict{{"query", "q"}, {"sort", Dict{{"field", "f"}, {"order", "asc"}}}}, false},
  };
  // Both forms are checked for each case, and EXPECT_EQ keeps going, so one failing form does not
  // hide the other.
  for (const auto& c : cases) {
    EXPECT_EQ(json_accepts(DEFAULT_RETRIEVAL_SCHEMA, c.params), c.valid) << "JSON Schema: " << c.name;
    EXPECT_EQ(model_accepts<DefaultRetrievalSchema>(c.params), c.valid) << "data model: " << c.name;
  }
}

// Each case is refused by the JSON Schema, through additionalProperties false or an array type
// that excludes null. The data model accepts each one, because it ignores undeclared keys and its
// optional lists may be None.
TEST(DefaultRules, TheFormsDifferOnUndeclaredKeysAndNull) {
  struct Case {
    const char* name;
    Dict params;
  };
  const Case cases[] = {
      {"extra top-level key", Dict{{"query", "q"}, {"top_k", 5}}},
      {"null filters", Dict{{"query", "q"}, {"filters", Value()}}},
      {"null sort", Dict{{"query", "q"}, {"sort", Value()}}},
      {"extra filter key",
       with_filter(Dict{{"field", "a"}, {"operator", "eq"}, {"value", 1}, {"note", "x"}})},
      {"extra sort key", with_sort(Dict{{"field", "f"}, {"order", "asc"}, {"note", "x"}})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(json_accepts(DEFAULT_RETRIEVAL_SCHEMA, c.params)) << c.name;
    EXPECT_TRUE(model_accepts<DefaultRetrievalSchema>(c.params)) << c.name;
  }
}

// The condition schemas and models also work on their own, outside the parameter dictionary. A
// "like" pattern passes, an unknown operator fails, and a sort condition without an order fails.
TEST(DefaultRules, SingleConditionRulesAgreeToo) {
  EXPECT_TRUE(json_accepts(FILTER_SCHEMA, filter("a", "like", "%x%")));
  EXPECT_TRUE(model_accepts<FilterCondition>(filter("a", "like", "%x%")));
  EXPECT_FALSE(json_accepts(FILTER_SCHEMA, filter("a", "contains", "x")));
  EXPECT_FALSE(model_accepts<FilterCondition>(filter("a", "contains", "x")));
  EXPECT_TRUE(json_accepts(SORT_SCHEMA, Dict{{"field", "f"}, {"order", "desc"}}));
  EXPECT_TRUE(model_accepts<SortCondition>(Dict{{"field", "f"}, {"order", "desc"}}));
  EXPECT_FALSE(json_accepts(SORT_SCHEMA, Dict{{"field", "f"}}));
  EXPECT_FALSE(model_accepts<SortCondition>(Dict{{"field", "f"}}));
}

// Absent lists come back as empty vectors, not nullopt, and the undeclared "ignored" key is
// dropped silently.
TEST(DefaultRules, DataModelsReadTheirFields) {
  DefaultRetrievalSchema only_query =
      DefaultRetrievalSchema::model_validate(Dict{{"query", "q"}, {"ignored", 1}});
  EXPECT_EQ(only_query.query, "q");
  ASSERT_TRUE(only_query.filters && only_query.sort);
  EXPECT_TRUE(only_query.filters->empty());
  EXPECT_TRUE(only_query.sort->empty());

  // An explicit None for sort gives nullopt, unlike an absent key. The filter's list value is kept
  // unchanged as a Value.
  DefaultRetrievalSchema full = DefaultRetrievalSchema::model_validate(
      Dict{{"query", "q"}, {"filters", List{filter("n", "nin", List{1, 2})}}, {"sort", Value()}});
  ASSERT_TRUE(full.filters.has_value());
  ASSERT_EQ(full.filters->size(), 1u);
  EXPECT_EQ(full.filters->at(0).field, "n");
  EXPECT_EQ(full.filters->at(0).operator_, FilterOperator::NOT_IN);
  EXPECT_EQ(full.filters->at(0).value, Value(List{1, 2}));
  EXPECT_FALSE(full.sort.has_value());

  EXPECT_EQ(SortCondition::model_validate(Dict{{"field", "f"}, {"order", "asc"}}).order,
            SortOrder::ASCENDING);
}

// All six failures are reported together, in read order. They are the missing query; filter 0's
// "EQ" operator and None value, while its field "a" passes; filter 1, the integer 3, which is not
// a dictionary; and sort 0's missing field and bad order "up".
TEST(DefaultRules, DataModelErrorsNameEveryFailedField) {
  try {
    DefaultRetrievalSchema::model_validate(
        Dict{{"filters", List{filter("a", "EQ", Value()), 3}}, {"sort", List{Dict{{"order", "up"}}}}});
    // Reached only if model_validate did not throw.
    FAIL() << "expected ValidationError";
  } catch (const zorv_host::ValidationError& e) {
    // The exact text pins the count, the plural form, the location format, the "; " separator and
    // the quoted "one of" lists.
    EXPECT_STREQ(
        e.what(),
        "6 validation errors for DefaultRetrievalSchema: query: Field required; filters.0.operator: Input "
        "should be one of 'eq', 'neq', 'gt', 'gte', 'lt', 'lte', 'in', 'nin', 'like', got 'EQ'; "
        "filters.0.value: Input should be a string, integer, number, boolean or list, got NoneType; "
        "filters.1: Input should be a valid dictionary, got int; sort.0.field: Field required; "
        "sort.0.order: Input should be one of 'asc', 'desc', got 'up'");
  }
}

// Checks the enumeration texts in both directions and the exact serialised form of each schema
// document.
TEST(DefaultRules, EnumerationsAndDocuments) {
  EXPECT_EQ(to_string(FilterOperator::GREATER_THAN_EQUALS), "gte");
  EXPECT_EQ(to_string(SortOrder::DESCENDING), "desc");
  EXPECT_EQ(parse_filter_operator("nin"), FilterOperator::NOT_IN);
  EXPECT_EQ(parse_filter_operator("NOT_IN"), std::nullopt);
  EXPECT_EQ(parse_sort_order("asc"), SortOrder::ASCENDING);

  // dump() output is compared as text. Reordering keys in a schema document, or changing its
  // compact formatting, fails this check even when the rules are unchanged.
  EXPECT_EQ(
      FILTER_SCHEMA.dump(),
      R"({"type":"object","properties":{"field":{"type":"string"},"operator":{"type":"string","enum":["eq","neq",)"
      R"("gt","gte","lt","lte","in","nin","like"]},"value":{"type":["string","number","array","boolean"]}},)"
      R"("required":["field","operator","value"],"additionalProperties":false})");
  EXPECT_EQ(
      SORT_SCHEMA.dump(),
      R"({"type":"object","properties":{"field":{"type":"string"},"order":{"type":"string","enum":["asc","desc"]}},)"
      R"("required":["field","order"],"additionalProperties":false})");
  // The nested item schemas are spliced in from their own dump(), so this checks that
  // DEFAULT_RETRIEVAL_SCHEMA embeds exact copies of FILTER_SCHEMA and SORT_SCHEMA.
  EXPECT_EQ(
      DEFAULT_RETRIEVAL_SCHEMA.dump(),
      R"({"type":"object","properties":{"query":{"type":"string","description":"The search query string"},)"
      R"("filters":{"type":"array","description":"List of filter conditions","items":)" +
          FILTER_SCHEMA.dump() +
          R"(},"sort":{"type":"array","description":"List of sort conditions","items":)" +
          SORT_SCHEMA.dump() + R"(}},"required":["query"],"additionalProperties":false})");
}

}  // namespace
}  // namespace zorv_retrieval::retrieval_parameter_extractor::validator
