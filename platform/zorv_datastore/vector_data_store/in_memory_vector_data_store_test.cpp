/*
 * Tests the adapter against a real in-memory store that embeds with the hashing invoker and holds
 * three chunks. It covers ranking and the top_k cut, the BM25 path with its default count, filter
 * pass-through with foreign keys ignored, and refused arguments.
 */
#include "zorv_datastore/vector_data_store/in_memory_vector_data_store.hpp"

#include <gtest/gtest.h>

#include "zorv_core/testing/chunks.hpp"
#include "zorv_datastore/core/filters.hpp"
#include "zorv_inference/em_invoker/hashing_em_invoker.hpp"

namespace zorv_datastore::vector_data_store {
namespace {

namespace F = core::filters;
using zorv_core::schema::make_chunk;
using zorv_host::Dict;
using zorv_host::Json;
using zorv_host::Kwargs;
using zorv_host::List;

using zorv_core::testing::ids;

class InMemoryVectorDataStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh inner store and chunk set, so results never depend on another test.
    auto inner = std::make_shared<data_store::InMemoryDataStore>(
        std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>());
    // Only "cats" lists "Alice" in its entities, which the filter tests select on.
    zorv_host::run(inner->add_chunks({
        make_chunk("cats", "cats purr and sleep all day", Json{{"entities", {"Alice"}}}),
        make_chunk("dogs", "dogs bark at the postman", Json{{"entities", {"Bob"}}}),
        make_chunk("birds", "birds sing at dawn", Json{{"entities", Json::array()}}),
    }));
    store = std::make_shared<InMemoryVectorDataStore>(inner);
  }
  std::shared_ptr<InMemoryVectorDataStore> store;
};

TEST_F(InMemoryVectorDataStoreTest, VectorQueryRanksAndCuts) {
  auto hits = zorv_host::run(store->query("dogs bark", 2, Dict{}));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]->id, "dogs");
  EXPECT_TRUE(hits[0]->score.has_value());
  // A top_k of 0 returns an empty list rather than raising.
  EXPECT_TRUE(zorv_host::run(store->query("dogs bark", 0, Dict{})).empty());
}

TEST_F(InMemoryVectorDataStoreTest, Bm25QueryFindsWords) {
  auto hits = zorv_host::run(store->bm25_query(Kwargs{{"query", "sing"}, {"top_k", 5}}));
  EXPECT_EQ(ids(hits), std::vector<std::string>{"birds"});
  // "top_k" defaults to the store's default count.
  EXPECT_EQ(ids(zorv_host::run(store->bm25_query(Kwargs{{"query", "purr"}}))),
            std::vector<std::string>{"cats"});
}

TEST_F(InMemoryVectorDataStoreTest, ReadsFiltersAndIgnoresOtherParameters) {
  const Dict params{{"filters", F::any_("metadata.entities", List{"Alice"})},
                    {"pii_map", Dict{{"<P1>", "Alice"}}},
                    {"is_masked", true}};
  // The query text matches "dogs" best, but the filter keeps only chunks whose entities include
  // "Alice", so "cats" is the sole hit. "pii_map" and "is_masked" are ignored.
  EXPECT_EQ(ids(zorv_host::run(store->query("dogs bark", 5, params))), std::vector<std::string>{"cats"});
  Kwargs bm25{{"query", "bark"},
              {"top_k", 5},
              {"filters", F::any_("metadata.entities", List{"Alice"})},
              {"is_masked", true}};
  // "bark" occurs only in "dogs", which the filter excludes, so nothing is found.
  EXPECT_TRUE(zorv_host::run(store->bm25_query(bm25)).empty());
  // An explicit null filter means no filter, so all three chunks come back under a top_k of 5.
  EXPECT_EQ(zorv_host::run(store->query("dogs", 5, Dict{{"filters", nullptr}})).size(), 3u);
}

TEST_F(InMemoryVectorDataStoreTest, RefusesBadArguments) {
  // A raw dictionary is not a FilterNode, so it is refused even though it looks like a filter
  // expression.
  EXPECT_THROW(zorv_host::run(store->query("x", 5, Dict{{"filters", Dict{{"$eq", 1}}}})),
               zorv_host::TypeError);
  EXPECT_THROW(zorv_host::run(store->query("x", -1, Dict{})), zorv_host::ValueError);
  // "query" is required in the keywords; only "top_k" is given here.
  EXPECT_THROW(zorv_host::run(store->bm25_query(Kwargs{{"top_k", 5}})), zorv_host::TypeError);
  EXPECT_THROW(zorv_host::run(store->bm25_query(Kwargs{{"query", "x"}, {"top_k", 2.5}})),
               zorv_host::TypeError);
  // The constructor rejects a null store at once instead of failing at the first search.
  EXPECT_THROW(InMemoryVectorDataStore(nullptr), zorv_host::ValueError);
}

}  // namespace
}  // namespace zorv_datastore::vector_data_store
