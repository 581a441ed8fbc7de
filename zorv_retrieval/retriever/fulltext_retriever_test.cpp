/*
 * Checks the store call FulltextRetriever builds, using a recording store that keeps each call's
 * keywords. Covered are key order, which keys appear, caller overrides, threshold pass-through and
 * batching.
 */
#include "zorv_retrieval/retriever/fulltext_retriever.hpp"

#include <gtest/gtest.h>

#include "zorv_datastore/core/filters.hpp"
#include "zorv_datastore/testing/recording_data_store.hpp"

namespace zorv_retrieval::retriever {
namespace {

using zorv_core::schema::make_chunk;
using zorv_datastore::core::filters::QueryOptions;
using zorv_datastore::data_store::CapabilityType;
using zorv_datastore::testing::RecordingDataStore;
using zorv_host::Kwargs;
using zorv_host::Value;

class FulltextRetrieverTest : public testing::Test {
 protected:
  std::shared_ptr<RecordingDataStore> store =
      std::make_shared<RecordingDataStore>(std::vector<CapabilityType>{CapabilityType::FULLTEXT});
  FulltextRetriever retriever{store};

  // The i-th recorded store call's keywords; at() throws if that call never happened.
  const Kwargs& call(std::size_t i) const { return store->calls().at(i).kwargs; }
  // Key names in their stored order, which the key-order checks rely on.
  std::vector<std::string> keys(std::size_t i) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : call(i)) out.push_back(k);
    return out;
  }
};

TEST_F(FulltextRetrieverTest, RefusesAStoreWithoutTheCapability) {
  auto other = std::make_shared<RecordingDataStore>(std::vector<CapabilityType>{CapabilityType::VECTOR});
  try {
    FulltextRetriever r(other);
    FAIL();
  } catch (const zorv_host::ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "`data_store` must have fulltext capability registered. Registered capabilities: " +
                  other->registered_capabilities().to_string());
  }
  // Only a store pointer converts, and a null one throws TypeError during construction.
  static_assert(!std::is_constructible_v<FulltextRetriever, int>);
  EXPECT_THROW(FulltextRetriever{nullptr}, zorv_host::TypeError);
}

TEST_F(FulltextRetrieverTest, FilterOnlyRetrievalSendsNoQueryKeyword) {
  auto filter = zorv_datastore::core::filters::in_("metadata.kind", {"faq", "guide"});
  zorv_host::run(retriever.run(Kwargs{{"query_filter", filter}}));
  // No query means no "query" key, and with no top_k the options slot holds None.
  EXPECT_EQ(keys(0), (std::vector<std::string>{"filters", "options"}));
  EXPECT_EQ(call(0).at("filters").as_object(), filter);
  EXPECT_TRUE(call(0).at("options").is_none());
}

TEST_F(FulltextRetrieverTest, QueryComesLastAndBlankQueriesGoThroughWhenGivenDirectly) {
  zorv_host::run(retriever.retrieve("license terms", nullptr, 5));
  EXPECT_EQ(keys(0), (std::vector<std::string>{"filters", "options", "query"}));
  EXPECT_TRUE(call(0).at("filters").is_none());
  // top_k 5 arrives as the options' limit.
  EXPECT_EQ(call(0).at("options").as<QueryOptions>()->limit, 5);
  EXPECT_EQ(call(0).at("query"), Value("license terms"));

  // An empty query string is still sent as a query, unlike a missing one.
  zorv_host::run(retriever.retrieve(""));
  EXPECT_EQ(call(1).at("query"), Value(""));
}

TEST_F(FulltextRetrieverTest, CallersKeywordsComeLastAndWin) {
  auto built = zorv_datastore::core::filters::eq("a", 1);
  auto own = zorv_datastore::core::filters::eq("b", 2);
  auto own_options = std::make_shared<QueryOptions>(7);
  zorv_host::run(retriever.retrieve("q", built, 3,
                                    Kwargs{{"filters", own}, {"options", own_options}, {"mode", "phrase"}}));
  // The caller's filters and options replace the built values in their existing slots, the extra
  // key follows them, and query still comes last.
  EXPECT_EQ(keys(0), (std::vector<std::string>{"filters", "options", "mode", "query"}));
  EXPECT_EQ(call(0).at("filters").as_object(), own);
  EXPECT_EQ(call(0).at("options").as_object(), own_options);
}

TEST_F(FulltextRetrieverTest, ThresholdIsJustAnotherStoreKeyword) {
  std::vector<ChunkPtr> reply{make_chunk("a", "", zorv_host::Json::object(), 0.1), make_chunk("b", "")};
  store->set_result(CapabilityType::FULLTEXT, reply);
  // Both the 0.1-scored and the unscored chunk come back, in the store's order and as the same
  // objects, since no threshold is applied.
  Value result = zorv_host::run(retriever.run(Kwargs{{"query", "q"}, {"threshold", 0.5}}));
  EXPECT_EQ(call(0).at("threshold"), Value(0.5));
  ASSERT_EQ(result.as_list().size(), 2u);  // nothing dropped
  EXPECT_EQ(result.as_list()[0].as_object(), reply[0]);
  EXPECT_EQ(result.as_list()[1].as_object(), reply[1]);
}

TEST_F(FulltextRetrieverTest, BatchesGiveOneListPerQuery) {
  // The handler echoes each call's query as a chunk id, tying each result list to its query.
  store->set_handler(CapabilityType::FULLTEXT,
                     [](const Kwargs& kwargs) -> zorv_host::Task<std::vector<ChunkPtr>> {
                       co_return std::vector<ChunkPtr>{make_chunk(kwargs.at("query").as_str(), "")};
                     });
  auto results = zorv_host::run(retriever.retrieve(std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0][0]->id, "x");
  EXPECT_EQ(results[1][0]->id, "y");
  store->clear_calls();
  // An empty batch makes no store call.
  EXPECT_TRUE(zorv_host::run(retriever.retrieve(std::vector<std::string>{})).empty());
  EXPECT_TRUE(store->calls().empty());
}

}  // namespace
}  // namespace zorv_retrieval::retriever
