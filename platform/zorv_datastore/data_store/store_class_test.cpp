/*
 * Checks how each named store dialect turns one filter tree into its native query.
 * find_store_class looks a dialect up by its exact name, and translate_query_filter maps the tree.
 * Chroma and Elasticsearch results are compared as JSON documents. Redis results are unwrapped as
 * a redisvl FilterExpression and compared as query text. Filters a dialect cannot express must
 * raise NotSupportedException with a message that names the construct and the store.
 */
#include "zorv_datastore/data_store/store_class.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "redisvl/query/filter.hpp"
#include "zorv_datastore/core/filters.hpp"
#include "zorv_datastore/data_store/exceptions.hpp"

namespace zorv_datastore::data_store {
namespace {

namespace F = core::filters;
using zorv_host::Json;
using zorv_host::List;

// Translates `filter` with the named store's dialect and returns the result as JSON, for the
// dialects checked by document below.
Json translated(std::string_view store, const F::FilterNode& filter) {
  return find_store_class(store)->translate_query_filter(filter).to_json();
}

// Redis results are not JSON: the translation is unwrapped as a redisvl FilterExpression and
// rendered to its query string.
std::string redis_text(const F::FilterNode& filter) {
  return find_store_class("RedisDataStore")
      ->translate_query_filter(filter)
      .as<redisvl::query::filter::FilterExpression>()
      ->str();
}

// Look-up is by exact, case-sensitive name: a lowercased spelling and an unregistered store name
// both give nullptr.
TEST(StoreClass, FoundByExactName) {
  for (std::string_view name : {"ElasticsearchDataStore", "ChromaDataStore", "RedisDataStore"}) {
    ASSERT_NE(find_store_class(name), nullptr) << name;
    EXPECT_EQ(find_store_class(name)->name(), name);
  }
  EXPECT_EQ(find_store_class("chromadatastore"), nullptr);
  EXPECT_EQ(find_store_class("InMemoryDataStore"), nullptr);
}

// Chroma drops the "metadata." prefix from field names. `any` with one value becomes a single
// $contains, and with several values an $or of one $contains each. and/or nest as $and/$or lists.
TEST(StoreClass, ChromaWhereDictionaries) {
  const std::vector<std::pair<F::FilterNodePtr, Json>> cases = {
      {F::eq("metadata.source", "a.txt"), Json::parse(R"({"source": {"$eq": "a.txt"}})")},
      {F::gte("year", 2020), Json::parse(R"({"year": {"$gte": 2020}})")},
      {F::in_("metadata.kind", List{"x", "y"}), Json::parse(R"({"kind": {"$in": ["x", "y"]}})")},
      {F::nin("metadata.kind", List{"x"}), Json::parse(R"({"kind": {"$nin": ["x"]}})")},
      {F::any_("metadata.entities", List{"Alice"}), Json::parse(R"({"entities": {"$contains": "Alice"}})")},
      {F::any_("metadata.entities", List{"Alice", "Bob"}),
       Json::parse(R"({"$or": [{"entities": {"$contains": "Alice"}}, {"entities": {"$contains": "Bob"}}]})")},
      {F::and_(F::eq("a", 1), F::or_(F::ne("b", 2), F::lt("c", 3))),
       Json::parse(R"({"$and": [{"a": {"$eq": 1}}, {"$or": [{"b": {"$ne": 2}}, {"c": {"$lt": 3}}]}]})")},
  };
  for (const auto& [filter, expected] : cases) EXPECT_EQ(translated("ChromaDataStore", *filter), expected);
}

// Elasticsearch wraps the top level in bool.filter and maps "id" to "_id". Unlike Chroma it keeps
// the "metadata." prefix. `any` becomes one terms query and `nin` a nested must_not. `or` becomes
// `should` with minimum_should_match 1, so at least one branch has to match.
TEST(StoreClass, ElasticsearchBoolQueries) {
  const std::vector<std::pair<F::FilterNodePtr, Json>> cases = {
      {F::eq("id", "c1"), Json::parse(R"({"bool": {"filter": [{"term": {"_id": "c1"}}]}})")},
      {F::any_("metadata.entities", List{"Alice", "Bob"}),
       Json::parse(R"({"bool": {"filter": [{"terms": {"metadata.entities": ["Alice", "Bob"]}}]}})")},
      {F::and_(F::gt("metadata.year", 2020), F::nin("metadata.kind", List{"x"})),
       Json::parse(R"({"bool": {"filter": [{"range": {"metadata.year": {"gt": 2020}}},
                       {"bool": {"must_not": [{"terms": {"metadata.kind": ["x"]}}]}}]}})")},
      {F::or_(F::eq("a", 1), F::lte("b", 2)),
       Json::parse(R"({"bool": {"should": [{"term": {"a": 1}}, {"range": {"b": {"lte": 2}}}],
                                "minimum_should_match": 1}})")},
  };
  for (const auto& [filter, expected] : cases)
    EXPECT_EQ(translated("ElasticsearchDataStore", *filter), expected);
}

// Redis drops the "metadata." prefix and joins tag values with "|", escaping the space in "Alice
// Brown". `and` joins its parts with a space inside parentheses, and `or` with " | ". A numeric
// `ne` becomes the negated one-point range [1.5 1.5].
TEST(StoreClass, RedisFilterExpressions) {
  EXPECT_EQ(redis_text(*F::any_("metadata.entities", List{"Alice Brown", "Bob"})),
            R"(@entities:{Alice\ Brown|Bob})");
  EXPECT_EQ(redis_text(*F::and_(F::eq("kind", "memo"), F::gte("year", 2020))),
            "(@kind:{memo} @year:[2020 +inf])");
  EXPECT_EQ(redis_text(*F::or_(F::ne("n", 1.5), F::nin("kind", List{"a"}))),
            "((-@n:[1.5 1.5]) | (-@kind:{a}))");
}

// Each case must throw NotSupportedException with exactly the given message; the message names the
// rejected construct and the store.
TEST(StoreClass, WhatADialectCannotExpressIsNotSupported) {
  struct Case {
    std::string_view store;
    F::FilterNodePtr filter;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ChromaDataStore", F::not_(F::eq("a", 1)), "Filter condition not is not supported by ChromaDataStore"},
      {"ChromaDataStore", F::all_("a", List{"x"}), "Filter operator all is not supported by ChromaDataStore"},
      {"ChromaDataStore", F::eq("content", "x"), "Filter on 'content' is not supported by ChromaDataStore"},
      {"ChromaDataStore", F::any_("metadata.e", List{}),
       "Filter operator any with no values is not supported by ChromaDataStore"},
      {"ElasticsearchDataStore",
       std::make_shared<F::FilterClause>("c", "x", F::FilterOperator::TEXT_CONTAINS),
       "Filter operator text_contains is not supported by ElasticsearchDataStore"},
      {"ElasticsearchDataStore", std::make_shared<F::QueryFilter>(std::vector<F::FilterNodePtr>{}),
       "An empty filter conjunction is not supported by ElasticsearchDataStore"},
      {"RedisDataStore", F::in_("a", List{1}),
       "A int value in a tag filter is not supported by RedisDataStore"},
      {"RedisDataStore", F::gt("a", "x"),
       "A str value in a numeric filter is not supported by RedisDataStore"},
  };
  for (const auto& c : cases) {
    try {
      find_store_class(c.store)->translate_query_filter(*c.filter);
      // Reached only when translation returned normally, so a dialect that quietly accepts the
      // filter fails the case.
      ADD_FAILURE() << c.message;
    } catch (const NotSupportedException& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace zorv_datastore::data_store
