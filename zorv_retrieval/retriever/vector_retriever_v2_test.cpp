// The vector and hybrid retrievers differ only in the capability they search: one typed suite
// covers both.
#include "zorv_retrieval/retriever/vector_retriever_v2.hpp"

#include <gtest/gtest.h>

#include "zorv_datastore/core/filters.hpp"
#include "zorv_datastore/testing/recording_data_store.hpp"
#include "zorv_retrieval/retriever/hybrid_retriever.hpp"

namespace zorv_retrieval::retriever {
namespace {

using zorv_core::schema::make_chunk;
using zorv_datastore::core::filters::QueryOptions;
using zorv_datastore::data_store::CapabilityType;
using zorv_datastore::testing::RecordingDataStore;
using zorv_host::Kwargs;
using zorv_host::List;
using zorv_host::Value;

template <class R>
struct Traits;
template <>
struct Traits<VectorRetriever> {
  static constexpr CapabilityType capability = CapabilityType::VECTOR;
  static constexpr const char* name = "vector";
};
template <>
struct Traits<HybridRetriever> {
  static constexpr CapabilityType capability = CapabilityType::HYBRID;
  static constexpr const char* name = "hybrid";
};

template <class R>
class ScoredRetrieverTest : public testing::Test {
 protected:
  static constexpr CapabilityType capability = Traits<R>::capability;

  std::shared_ptr<RecordingDataStore> store =
      std::make_shared<RecordingDataStore>(std::vector<CapabilityType>{capability});
  R retriever{store};

  std::vector<std::string> keys(std::size_t call) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : store->calls().at(call).kwargs) out.push_back(k);
    return out;
  }
  const Kwargs& call(std::size_t i) const { return store->calls().at(i).kwargs; }
};

using ScoredRetrievers = testing::Types<VectorRetriever, HybridRetriever>;
TYPED_TEST_SUITE(ScoredRetrieverTest, ScoredRetrievers);

TYPED_TEST(ScoredRetrieverTest, RefusesAStoreWithoutTheCapability) {
  const std::string name = Traits<TypeParam>::name;
  auto other = std::make_shared<RecordingDataStore>(std::vector<CapabilityType>{CapabilityType::FULLTEXT});
  try {
    TypeParam retriever(other);
    FAIL();
  } catch (const zorv_host::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "`data_store` must have " + name +
                                         " capability registered. Registered capabilities: " +
                                         other->registered_capabilities().to_string());
  }
  auto empty = std::make_shared<RecordingDataStore>(std::vector<CapabilityType>{});
  EXPECT_THROW(TypeParam{empty}, zorv_host::ValueError);
  // Typed collaborators: anything but a data-store pointer does not compile; a null one is the
  // documented TypeError.
  static_assert(!std::is_constructible_v<TypeParam, int>);
  static_assert(!std::is_constructible_v<TypeParam, Value>);
  static_assert(!std::is_constructible_v<TypeParam, zorv_core::schema::ChunkPtr>);
  try {
    TypeParam{nullptr};
    FAIL();
  } catch (const zorv_host::TypeError& e) {
    EXPECT_STREQ(e.what(), "`data_store` must be an instance of BaseDataStore, got NoneType");
  }
}

TYPED_TEST(ScoredRetrieverTest, HandsQueryFiltersAndOptionsToTheStoreThenTheCallersKeywords) {
  auto filter = zorv_datastore::core::filters::eq("metadata.lang", "en");
  zorv_host::run(this->retriever.retrieve("what", filter, 5, std::nullopt, Kwargs{{"ef_search", 64}}));
  ASSERT_EQ(this->store->calls().size(), 1u);
  EXPECT_EQ(this->store->calls()[0].capability, this->capability);
  EXPECT_EQ(this->keys(0), (std::vector<std::string>{"query", "filters", "options", "ef_search"}));
  EXPECT_EQ(this->call(0).at("query"), Value("what"));
  EXPECT_EQ(this->call(0).at("filters").as_object(), filter);
  EXPECT_EQ(this->call(0).at("options").template as<QueryOptions>()->limit, 5);
  EXPECT_EQ(this->call(0).at("ef_search"), Value(64));

  zorv_host::run(this->retriever.retrieve("what"));
  EXPECT_TRUE(this->call(1).at("options").is_none());
  EXPECT_TRUE(this->call(1).at("filters").is_none());
}

TYPED_TEST(ScoredRetrieverTest, QueryOfNoneIsPassedAndBlankOnlyBecomesNoneOnTheFrameworkRoad) {
  auto filter = zorv_datastore::core::filters::eq("id", "x");
  zorv_host::run(this->retriever.run(Kwargs{{"query_filter", filter}}));
  zorv_host::run(this->retriever.retrieve("   "));
  zorv_host::run(this->retriever.run(Kwargs{{"query", "   "}}));
  ASSERT_EQ(this->store->calls().size(), 3u);
  EXPECT_TRUE(this->call(0).at("query").is_none());
  EXPECT_EQ(this->call(0).at("filters").as_object(), filter);
  EXPECT_EQ(this->call(1).at("query"), Value("   "));
  EXPECT_TRUE(this->call(2).at("query").is_none());
}

TYPED_TEST(ScoredRetrieverTest, ThresholdIsInclusiveAndNothingElseIsCut) {
  auto scored = [](const char* id, std::optional<double> s) {
    return make_chunk(id, "", zorv_host::Json::object(), s);
  };
  std::vector<ChunkPtr> reply{scored("a", 0.9), scored("b", 0.79), scored("c", 0.8),
                              scored("d", std::nullopt)};
  this->store->set_result(this->capability, reply);

  auto all = zorv_host::run(this->retriever.retrieve("q", nullptr, 2));
  EXPECT_EQ(all, reply);  // the store's chunks, uncut although more than top_k

  auto kept = zorv_host::run(this->retriever.retrieve("q", nullptr, std::nullopt, 0.8));
  EXPECT_EQ(kept, (std::vector<ChunkPtr>{reply[0], reply[2]}));

  Value through_run = zorv_host::run(this->retriever.run(Kwargs{{"query", "q"}, {"threshold", 0.8}}));
  ASSERT_EQ(through_run.as_list().size(), 2u);
  EXPECT_EQ(through_run.as_list()[1].as_object(), reply[2]);
  EXPECT_FALSE(this->call(2).contains("threshold"));  // the threshold is applied here, not sent
}

TYPED_TEST(ScoredRetrieverTest, BatchesGiveOneListPerQueryAndEmptyBatchesCallNothing) {
  this->store->set_handler(this->capability,
                           [](const Kwargs& kwargs) -> zorv_host::Task<std::vector<ChunkPtr>> {
                             co_return std::vector<ChunkPtr>{make_chunk(kwargs.at("query").as_str(), "")};
                           });
  auto results = zorv_host::run(this->retriever.retrieve(std::vector<std::string>{"one", "two"}));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0][0]->id, "one");
  EXPECT_EQ(results[1][0]->id, "two");

  this->store->clear_calls();
  EXPECT_TRUE(zorv_host::run(this->retriever.retrieve(std::vector<std::string>{})).empty());
  EXPECT_EQ(zorv_host::run(this->retriever.run(Kwargs{{"query", List{}}})), Value(List{}));
  EXPECT_TRUE(this->store->calls().empty());
}

TYPED_TEST(ScoredRetrieverTest, CallersFiltersOrOptionsKeywordIsATypeErrorBeforeTheStore) {
  for (const char* key : {"filters", "options"}) {
    try {
      zorv_host::run(this->retriever.run(Kwargs{{"query", "q"}, {key, 1}}));
      ADD_FAILURE() << key;
    } catch (const zorv_host::TypeError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("got multiple values for keyword argument '") + key + "'");
    }
  }
  EXPECT_TRUE(this->store->calls().empty());
}

TYPED_TEST(ScoredRetrieverTest, BadTypesOfTopKOrThresholdAreTypeErrors) {
  EXPECT_THROW(zorv_host::run(this->retriever.run(Kwargs{{"query", "q"}, {"top_k", "5"}})),
               zorv_host::TypeError);
  EXPECT_THROW(zorv_host::run(this->retriever.run(Kwargs{{"query", "q"}, {"threshold", "high"}})),
               zorv_host::TypeError);
}

TYPED_TEST(ScoredRetrieverTest, StoreErrorsReachTheCallerUnchanged) {
  this->store->set_error(this->capability,
                         std::make_exception_ptr(zorv_host::RuntimeError("connection refused")));
  try {
    zorv_host::run(this->retriever.run(Kwargs{{"query", "q"}}));
    FAIL();
  } catch (const zorv_host::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "connection refused");
  }
}

}  // namespace
}  // namespace zorv_retrieval::retriever
