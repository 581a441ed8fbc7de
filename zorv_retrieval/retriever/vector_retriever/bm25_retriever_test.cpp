/*
 * Checks that the BM25 retriever accepts only a store with keyword search, and forwards its extra
 * parameters to the store's bm25_query as separate keyword arguments. A recording store supplies a
 * fixed reply and logs the arguments of each call, so the tests can compare them. A parameter
 * whose name clashes with a fixed keyword makes the whole retrieval fail without reaching the
 * store.
 */
#include "zorv_retrieval/retriever/vector_retriever/bm25_retriever.hpp"

#include <gtest/gtest.h>

#include "zorv_datastore/testing/recording_vector_data_store.hpp"

// These tests exercise the deprecated class on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace zorv_retrieval::retriever::vector_retriever {
namespace {

using zorv_core::schema::make_chunk;
using zorv_core::utils::LogCapture;
using zorv_core::utils::LogLevel;
using zorv_datastore::testing::RecordingVectorDataStore;
using zorv_host::Dict;
using zorv_host::Json;
using zorv_host::Kwargs;
using Operation = RecordingVectorDataStore::Operation;

// A store with vector search only.
class QueryOnlyStore : public BaseVectorDataStore {
 public:
  // Offers query but no bm25_query, so the retriever must refuse it.
  std::string type_name() const override { return "QueryOnlyStore"; }
  zorv_host::Task<std::vector<ChunkPtr>> query(std::string, std::int64_t, Dict) override {
    co_return std::vector<ChunkPtr>{};
  }
};

TEST(BM25Retriever, NeedsAStoreWithKeywordSearch) {
  // Both a store lacking bm25_query and a null pointer must be refused with the same TypeError.
  for (std::shared_ptr<BaseVectorDataStore> store :
       {std::shared_ptr<BaseVectorDataStore>(std::make_shared<QueryOnlyStore>()),
        std::shared_ptr<BaseVectorDataStore>()}) {
    try {
      BM25Retriever retriever(store);
      ADD_FAILURE() << "accepted a store without bm25_query";
    } catch (const zorv_host::TypeError& e) {
      EXPECT_STREQ(e.what(), "data_store must have a 'bm25_query' method.");
    }
  }
}

TEST(BM25Retriever, ParametersBecomeKeywordsOfTheirOwn) {
  auto store = std::make_shared<RecordingVectorDataStore>();
  // Chunk b has no score, while a, c and d score 0.7, 0.5 and 0.2; the score-bearing call below
  // depends on these values.
  auto reply = std::vector<ChunkPtr>{make_chunk("a", "x", Json::object(), 0.7), make_chunk("b", "y"),
                                     make_chunk("c", "z", Json::object(), 0.5),
                                     make_chunk("d", "w", Json::object(), 0.2)};
  store->set_result(Operation::kBm25Query, reply);
  BM25Retriever retriever(store);

  EXPECT_EQ(zorv_host::run(retriever.retrieve("q", 3)), reply);
  zorv_host::run(retriever.retrieve("q", 3, Dict{}));
  // Per this expectation, the trailing 0.5 keeps a (0.7) and c (0.5), and drops b, which has no
  // score, and d (0.2).
  EXPECT_EQ(zorv_host::run(retriever.retrieve("q", 3, Dict{{"filters", "f"}}, nullptr, std::nullopt, 0.5)),
            (std::vector<ChunkPtr>{reply[0], reply[2]}));
  // run with only a query falls back to the data store library's default top_k.
  zorv_host::run(retriever.run(Kwargs{{"query", "q"}}));

  ASSERT_EQ(store->calls().size(), 4u);
  EXPECT_EQ(store->calls()[0].arguments, (Kwargs{{"query", "q"}, {"top_k", 3}}));
  // An empty parameter dictionary adds no keyword arguments.
  EXPECT_EQ(store->calls()[1].arguments, (Kwargs{{"query", "q"}, {"top_k", 3}}));
  // The "filters" entry arrives beside query and top_k as a keyword of its own, not nested.
  EXPECT_EQ(store->calls()[2].arguments, (Kwargs{{"query", "q"}, {"top_k", 3}, {"filters", "f"}}));
  EXPECT_EQ(store->calls()[3].arguments, (Kwargs{{"query", "q"}, {"top_k", zorv_datastore::DEFAULT_TOP_K}}));
}

TEST(BM25Retriever, AParameterNamedLikeAKeywordFailsTheRetrieval) {
  auto store = std::make_shared<RecordingVectorDataStore>();
  BM25Retriever retriever(store);
  LogCapture capture;
  // The clash with the fixed top_k keyword yields an empty result instead of an exception.
  EXPECT_TRUE(zorv_host::run(retriever.retrieve("q", 3, Dict{{"top_k", 5}})).empty());
  // The error is raised before any store call, so nothing is recorded.
  EXPECT_TRUE(store->calls().empty());
  EXPECT_EQ(capture.messages(LogLevel::kError),
            std::vector<std::string>{
                "Error when performing retrieval: got multiple values for keyword argument 'top_k'"});
}

}  // namespace
}  // namespace zorv_retrieval::retriever::vector_retriever

#pragma GCC diagnostic pop
