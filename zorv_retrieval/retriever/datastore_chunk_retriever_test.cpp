/*
 * Tests the protected helpers of the chunk retriever base through a subclass that re-exports them.
 * The tests cover construction with a null or shared store, a null chunk under a threshold, the
 * inclusive threshold and the conversion of `top_k` into a query limit. The subclass's own
 * retrieval returns an empty list and is never called; each test calls the static helpers
 * directly.
 */
#include "zorv_retrieval/retriever/datastore_chunk_retriever.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "zorv_datastore/testing/recording_data_store.hpp"

namespace zorv_retrieval::retriever {
namespace {

using zorv_core::schema::make_chunk;
using zorv_datastore::data_store::CapabilityType;
using zorv_datastore::testing::RecordingDataStore;

// Exposes the protected helpers.
class Exposed : public DatastoreChunkRetriever {
 public:
  using DatastoreChunkRetriever::_apply_threshold_filter;
  using DatastoreChunkRetriever::_create_query_options;
  explicit Exposed(DataStorePtr store) : DatastoreChunkRetriever(std::move(store)) {}
  std::string type_name() const override { return "Exposed"; }

 protected:
  // The base class requires this override; it is never called here.
  zorv_host::Task<std::vector<ChunkPtr>> _retrieve_single(std::optional<std::string>,
                                                          zorv_host::Kwargs) override {
    co_return std::vector<ChunkPtr>{};
  }
};

TEST(DatastoreChunkRetriever, TakesASharedStoreAndRefusesANullOne) {
  try {
    Exposed retriever(nullptr);
    ADD_FAILURE() << "a null store was accepted";
  } catch (const zorv_host::TypeError& e) {
    EXPECT_STREQ(e.what(), "`data_store` must be an instance of BaseDataStore, got NoneType");
  }
  // A store with no capabilities is enough, because the base constructor checks only for a null
  // store.
  auto store = std::make_shared<RecordingDataStore>(std::vector<CapabilityType>{});
  Exposed retriever(store);
  EXPECT_EQ(retriever.data_store, store);  // the caller's object
}

TEST(DatastoreChunkRetriever, ANullChunkFromTheStoreIsAnErrorNotACrash) {
  std::vector<ChunkPtr> results{make_chunk("c", "", zorv_host::Json::object(), 0.9), nullptr};
  // Without a threshold the null entry is never inspected, so no error is raised.
  EXPECT_EQ(Exposed::_apply_threshold_filter(results, std::nullopt).size(), 2u);  // passed on untouched
  try {
    Exposed::_apply_threshold_filter(results, 0.5);
    ADD_FAILURE() << "no error";
  } catch (const zorv_host::AttributeError& e) {
    EXPECT_STREQ(e.what(), "'NoneType' object has no attribute 'score'");
  }
}

TEST(DatastoreChunkRetriever, ThresholdIsInclusiveAndDropsUnscoredChunks) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto at = [](std::optional<double> score) { return make_chunk("c", "", zorv_host::Json::object(), score); };
  // At 0.5 only 0.7 and 0.5 pass: 0.49 and 0.0 are below it, the unscored chunk is dropped, and
  // NaN fails the comparison.
  std::vector<ChunkPtr> results{at(0.7), at(0.49), at(0.5), at(std::nullopt), at(nan), at(0.0)};

  auto none = Exposed::_apply_threshold_filter(results, std::nullopt);
  EXPECT_EQ(none, results);  // unchanged, unscored chunks included

  auto kept = Exposed::_apply_threshold_filter(results, 0.5);
  EXPECT_EQ(kept, (std::vector<ChunkPtr>{results[0], results[2]}));

  auto zero = Exposed::_apply_threshold_filter(results, 0.0);
  // At 0.0 the scores 0.49 and 0.0 pass as well, while the unscored and NaN chunks are still
  // dropped.
  EXPECT_EQ(zero, (std::vector<ChunkPtr>{results[0], results[1], results[2], results[5]}));

  EXPECT_TRUE(Exposed::_apply_threshold_filter({}, 0.5).empty());
}

TEST(DatastoreChunkRetriever, TopKBecomesTheLimitAndZeroIsNotAbsent) {
  EXPECT_EQ(Exposed::_create_query_options(std::nullopt), nullptr);
  EXPECT_EQ(Exposed::_create_query_options(0)->limit, 0);
  EXPECT_EQ(Exposed::_create_query_options(10)->limit, 10);
  // The negative limit is refused by the QueryOptions construction itself, not by the helper.
  EXPECT_THROW(Exposed::_create_query_options(-1), zorv_host::ValidationError);
}

}  // namespace
}  // namespace zorv_retrieval::retriever
