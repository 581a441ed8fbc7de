// The retrievers over the embedded in-memory store, end to end through the framework road.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zorv_datastore/core/filters.hpp"
#include "zorv_datastore/data_store/in_memory_data_store.hpp"
#include "zorv_inference/em_invoker/hashing_em_invoker.hpp"
#include "zorv_retrieval/retriever.hpp"

namespace zorv_retrieval::retriever {
namespace {

using testing::ElementsAre;
using zorv_core::schema::Chunk;
using zorv_core::schema::make_chunk;
using zorv_datastore::data_store::InMemoryDataStore;
using zorv_host::Kwargs;
using zorv_host::List;
using zorv_host::Value;

// Every test starts from a fresh store holding four chunks, two per topic, so no test depends on
// what another added.
class RetrieversOverTheStore : public testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<InMemoryDataStore>(std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>(256));
    // add_chunks returns a task; run drives it to completion, so the chunks are in the store
    // before any test body starts.
    zorv_host::run(store->add_chunks({
        make_chunk("cats", "Cats purr and chase mice around the barn.", {{"topic", "pets"}}),
        make_chunk("dogs", "Dogs bark at the mail carrier and fetch sticks.", {{"topic", "pets"}}),
        make_chunk("tax", "File the annual tax return before the April deadline.", {{"topic", "money"}}),
        make_chunk("budget", "A monthly budget tracks income against spending.", {{"topic", "money"}}),
    }));
  }

  // Maps a list result to its chunk ids in result order; it expects the value to be a list whose
  // items each hold a Chunk.
  static std::vector<std::string> ids(const Value& result) {
    std::vector<std::string> out;
    for (const auto& item : result.as_list()) out.push_back(item.as<Chunk>()->id);
    return out;
  }

  std::shared_ptr<InMemoryDataStore> store;
};

TEST_F(RetrieversOverTheStore, EachRetrieverFindsTheMatchingPassageFirst) {
  // The ensemble fuses a vector and a fulltext retriever, so all four retrievers pass through the
  // same loop and the same generic run entry with keyword arguments.
  const std::vector<std::shared_ptr<zorv_core::schema::Component>> retrievers{
      std::make_shared<VectorRetriever>(store), std::make_shared<FulltextRetriever>(store),
      std::make_shared<HybridRetriever>(store),
      std::make_shared<EnsembleRetriever<>>(std::vector<std::shared_ptr<EnsembleRetriever<>::SubRetriever>>{
          std::make_shared<VectorRetriever>(store), std::make_shared<FulltextRetriever>(store)})};
  for (const auto& retriever : retrievers) {
    Value result = zorv_host::run(retriever->run(Kwargs{{"query", "when is the tax return deadline"}, {"top_k", 2}}));
    auto found = ids(result);
    ASSERT_FALSE(found.empty()) << retriever->type_name();
    // The tax chunk is the only one holding tax, return and deadline from the query.
    EXPECT_EQ(found.front(), "tax") << retriever->type_name();
    // top_k 2 caps each result at two chunks.
    EXPECT_LE(found.size(), 2u) << retriever->type_name();
  }
}

TEST_F(RetrieversOverTheStore, FiltersAndBatchesReachTheStore) {
  VectorRetriever retriever(store);
  auto pets = zorv_datastore::core::filters::eq("metadata.topic", "pets");
  // A list query is a batch: the result holds one list per query, and the same filter applies to
  // each.
  Value result = zorv_host::run(
      retriever.run(Kwargs{{"query", List{"barking dogs", "money and tax"}}, {"query_filter", pets}}));
  ASSERT_EQ(result.as_list().size(), 2u);
  EXPECT_EQ(ids(result.as_list()[0]).front(), "dogs");
  EXPECT_THAT(ids(result.as_list()[1]), testing::UnorderedElementsAre("cats", "dogs"));  // only pets pass

  // A blank query with a filter returns the filtered chunks alone, in the order they were added:
  // cats, then dogs.
  Value filter_only = zorv_host::run(retriever.run(Kwargs{{"query", "  "}, {"query_filter", pets}}));
  EXPECT_THAT(ids(filter_only), ElementsAre("cats", "dogs"));
}

TEST_F(RetrieversOverTheStore, TheEnsembleWritesFusedScores) {
  // The weights pair with the sub-retrievers by position: 0.25 for vector, 0.75 for fulltext.
  EnsembleRetriever<> ensemble({std::make_shared<VectorRetriever>(store), std::make_shared<FulltextRetriever>(store)},
                               std::vector<double>{0.25, 0.75});
  // top_k 4 covers every chunk in the store.
  auto result = zorv_host::run(ensemble.retrieve("annual tax return", Kwargs{{"top_k", 4}}));
  ASSERT_FALSE(result.empty());
  EXPECT_EQ(result.front()->id, "tax");
  // First in both rankings: the whole of both weights over rank 1.
  EXPECT_DOUBLE_EQ(*result.front()->score, 0.25 / 61 + 0.75 / 61);
}

}  // namespace
}  // namespace zorv_retrieval::retriever
