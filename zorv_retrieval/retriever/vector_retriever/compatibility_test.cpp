#include "zorv_retrieval/retriever/vector_retriever/compatibility.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "redisvl/query/filter.hpp"
#include "zorv_datastore/testing/recording_vector_data_store.hpp"
#include "zorv_retrieval/retriever/vector_retriever/compatibility_testing.hpp"

namespace zorv_retrieval::retriever::vector_retriever {
namespace {

using redisvl::query::filter::FilterExpression;
using redisvl::query::filter::Tag;
using testing::ScopedAbsentNames;
using zorv_datastore::testing::RecordingVectorDataStore;
using zorv_host::Dict;
using zorv_host::List;
using zorv_host::Value;

Value expression(const FilterExpression& e) { return Value(std::make_shared<FilterExpression>(e)); }

std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const zorv_host::Exception& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
  return "no error";
}

TEST(FilterDialect, ValuesAndParsing) {
  EXPECT_EQ(fmt::format("{}", FilterDialect::ELASTICSEARCH), "elasticsearch");
  EXPECT_EQ(parse_filter_dialect("redis"), FilterDialect::REDIS);
  EXPECT_EQ(error_of([] { parse_filter_dialect("Chroma"); }),
            "ValueError: Unsupported filter dialect: Chroma");
}

TEST(MergeFilters, AnAbsentFilterLeavesTheOtherAndTheDialectUnread) {
  const Value f{Dict{{"a", 1}}};
  const Value empty{Dict{}};
  for (const FilterDialectName& dialect :
       {FilterDialectName(FilterDialect::CHROMA), FilterDialectName(FilterDialect::REDIS),
        FilterDialectName("no such")}) {
    EXPECT_EQ(merge_filters(Value(), Value(), dialect), empty);
    EXPECT_EQ(merge_filters(empty, Value(), dialect), empty);
    EXPECT_EQ(merge_filters(Value(), empty, dialect), empty);
    EXPECT_EQ(merge_filters(Value(), f, dialect), f);
    EXPECT_EQ(merge_filters(f, Value(), dialect), f);
    EXPECT_EQ(merge_filters(f, empty, dialect), f);
    EXPECT_EQ(merge_filters(List{}, f, dialect), f);  // falsy, not only None
  }
  // Redis does not check filters it does not merge.
  EXPECT_EQ(merge_filters(f, Value(), FilterDialect::REDIS), f);
}

TEST(MergeFilters, Chroma) {
  const Value a{Dict{{"x", 1}}}, b{Dict{{"y", 2}}}, c{Dict{{"z", 3}}};
  EXPECT_EQ(merge_filters(a, b, FilterDialect::CHROMA), Value(Dict{{"$and", List{a, b}}}));
  EXPECT_EQ(merge_filters(a, b, "chroma"), merge_filters(a, b, FilterDialect::CHROMA));
  const Value conjunction{Dict{{"$and", List{a, b}}, {"other", 1}}};
  EXPECT_EQ(merge_filters(conjunction, c, FilterDialect::CHROMA), Value(Dict{{"$and", List{a, b, c}}}));
  EXPECT_EQ(conjunction.as_dict().at("$and"), Value(List{a, b}));  // unchanged
  const Value second{Dict{{"$and", List{b, c}}}};
  EXPECT_EQ(merge_filters(a, second, FilterDialect::CHROMA), Value(Dict{{"$and", List{a, second}}}));
  EXPECT_EQ(error_of([&] { merge_filters(a, b, "Chroma"); }),
            "ValueError: Unsupported filter dialect: Chroma");
}

TEST(MergeFilters, Elasticsearch) {
  const Value a{Dict{{"term", Dict{{"x", 1}}}}}, b{Dict{{"term", Dict{{"y", 2}}}}};
  const Value must{List{Dict{{"match", Dict{{"t", "q"}}}}}};
  EXPECT_EQ(merge_filters(a, b, FilterDialect::ELASTICSEARCH),
            Value(Dict{{"bool", Dict{{"filter", List{a, b}}}}}));

  const Value query{Dict{{"bool", Dict{{"must", must}, {"filter", List{a}}}}, {"size", 3}}};
  EXPECT_EQ(merge_filters(query, b, "elasticsearch"),
            Value(Dict{{"bool", Dict{{"must", must}, {"filter", List{a, b}}}}}));
  EXPECT_EQ(query.as_dict().at("bool").as_dict().at("filter"), Value(List{a}));  // unchanged

  const Value no_filter{Dict{{"bool", Dict{{"must", must}}}}};
  EXPECT_EQ(merge_filters(no_filter, b, FilterDialect::ELASTICSEARCH),
            Value(Dict{{"bool", Dict{{"must", must}, {"filter", List{b}}}}}));

  // One clause under "filter", a dictionary or a query string, is kept whole.
  for (const Value& single : {a, Value("status:active")}) {
    const Value one{Dict{{"bool", Dict{{"filter", single}}}}};
    EXPECT_EQ(merge_filters(one, b, FilterDialect::ELASTICSEARCH),
              Value(Dict{{"bool", Dict{{"filter", List{single, b}}}}}));
  }
}

TEST(MergeFilters, Redis) {
  const Value a = expression(Tag("kind") == "memo"), b = expression(Tag("entities") == "Alice");
  const Value merged = merge_filters(a, b, FilterDialect::REDIS);
  EXPECT_EQ(merged.as<FilterExpression>()->str(), "(@kind:{memo} @entities:{Alice})");
  const Value d{Dict{{"x", 1}}};
  EXPECT_EQ(error_of([&] { merge_filters(d, d, "redis"); }),
            "ValueError: Redis dialect only supports FilterExpression objects, got dict for filter1");
  EXPECT_EQ(error_of([&] { merge_filters(a, d, "redis"); }),
            "ValueError: Redis dialect only supports FilterExpression objects, got dict for filter2");

  ScopedAbsentNames absent({"redisvl"});
  const std::string missing =
      "ImportError: RedisVL is not installed. Please install it to use Redis filter merging.";
  EXPECT_EQ(error_of([&] { merge_filters(d, d, FilterDialect::REDIS); }), missing);
  EXPECT_EQ(error_of([&] { merge_filters(a, b, FilterDialect::REDIS); }), missing);
  EXPECT_EQ(merge_filters(d, Value(), FilterDialect::REDIS), d);
}

TEST(DatastoreMappings, FollowTheStoreClassesFound) {
  const auto mapping = build_datastore_info_mapping();
  ASSERT_EQ(mapping.size(), 3u);
  EXPECT_EQ(mapping[0].first, "ElasticsearchVectorDataStore");
  EXPECT_EQ(mapping[0].second,
            (DatastoreInfo{zorv_datastore::data_store::find_store_class("ElasticsearchDataStore"),
                           FilterDialect::ELASTICSEARCH}));
  EXPECT_EQ(mapping[1].first, "ChromaVectorDataStore");
  EXPECT_EQ(mapping[2].first, "RedisVectorDataStore");
  EXPECT_EQ(build_datastore_class_mapping()[1].second->name(), "ChromaDataStore");
  EXPECT_EQ(build_datastore_dialect_mapping()[2].second, FilterDialect::REDIS);

  auto first = build_datastore_dialect_mapping();
  first.clear();
  EXPECT_EQ(build_datastore_dialect_mapping().size(), 3u);  // a new mapping each time

  {
    ScopedAbsentNames absent({"ChromaDataStore"});
    const auto narrowed = build_datastore_class_mapping();
    ASSERT_EQ(narrowed.size(), 2u);
    EXPECT_EQ(narrowed[0].first, "ElasticsearchVectorDataStore");
    EXPECT_EQ(narrowed[1].first, "RedisVectorDataStore");
    ScopedAbsentNames everything({"zorv_datastore.data_store"});
    EXPECT_TRUE(build_datastore_info_mapping().empty());
  }
  EXPECT_EQ(build_datastore_class_mapping().size(), 3u);
  EXPECT_THROW(ScopedAbsentNames({"numpy"}), zorv_host::ValueError);
}

TEST(GetFilterDialect, GoesByTheExactClassName) {
  RecordingVectorDataStore store("ChromaVectorDataStore");
  EXPECT_EQ(get_filter_dialect(store), FilterDialect::CHROMA);
  store.set_type_name("ElasticsearchVectorDataStore");
  EXPECT_EQ(get_filter_dialect(store), FilterDialect::ELASTICSEARCH);
  for (const char* name : {"InMemoryVectorDataStore", "MyChromaVectorDataStore", "chromavectordatastore"}) {
    store.set_type_name(name);
    EXPECT_EQ(error_of([&] { get_filter_dialect(store); }),
              std::string("ValueError: Unsupported datastore type: ") + name);
  }
  store.set_type_name("ChromaVectorDataStore");
  ScopedAbsentNames absent({"ChromaDataStore"});
  EXPECT_EQ(error_of([&] { get_filter_dialect(store); }),
            "ValueError: Unsupported datastore type: ChromaVectorDataStore");
  // Merging with an explicit dialect still works.
  EXPECT_EQ(merge_filters(Dict{{"a", 1}}, Dict{{"b", 2}}, FilterDialect::CHROMA),
            Value(Dict{{"$and", List{Dict{{"a", 1}}, Dict{{"b", 2}}}}}));
}

}  // namespace
}  // namespace zorv_retrieval::retriever::vector_retriever
