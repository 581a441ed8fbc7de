/*
 * Tests the deprecated basic vector retriever against a recording store whose query reply or error
 * is set in advance. Each test sets the reply, calls `retrieve` or `run`, then checks the returned
 * chunks. It also checks either the arguments the store recorded or the error log.
 */
#include "zorv_retrieval/retriever/vector_retriever/basic_vector_retriever.hpp"

#include <gtest/gtest.h>

#include "zorv_datastore/testing/recording_vector_data_store.hpp"
#include "zorv_retrieval/constants.hpp"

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

// Builds chunks "c0", "c1", ... in order with the given scores. nullopt makes an unscored chunk.
std::vector<ChunkPtr> scored(std::initializer_list<std::optional<double>> scores) {
  std::vector<ChunkPtr> out;
  int i = 0;
  for (auto score : scores)
    out.push_back(make_chunk("c" + std::to_string(i++), "text", Json::object(), score));
  return out;
}

TEST(BasicVectorRetriever, HandsQueryCountAndParametersToTheStore) {
  auto store = std::make_shared<RecordingVectorDataStore>();
  auto reply = scored({0.9, std::nullopt});
  store->set_result(Operation::kQuery, reply);
  BasicVectorRetriever retriever(store);

  // With no threshold the store's list comes back unchanged, unscored chunk included. The query is
  // forwarded unstripped.
  EXPECT_EQ(zorv_host::run(retriever.retrieve(" q ", 7)), reply);  // no threshold: the store's list as is
  EXPECT_EQ(zorv_host::run(retriever.retrieve("q", 7, Dict{{"filters", Dict{{"a", 1}}}})), reply);
  // `run` without "top_k" sends `DEFAULT_TOP_K`, which is checked on the third recorded call.
  EXPECT_EQ(zorv_host::run(retriever.run(Kwargs{{"query", "q"}})).as_list().size(), 2u);

  ASSERT_EQ(store->calls().size(), 3u);
  // Omitted parameters reach the store as an empty Dict, not as None.
  EXPECT_EQ(store->calls()[0].arguments,
            (Kwargs{{"query", " q "}, {"top_k", 7}, {"retrieval_params", Dict{}}}));
  EXPECT_EQ(store->calls()[1].arguments.at("retrieval_params"), (Dict{{"filters", Dict{{"a", 1}}}}));
  EXPECT_EQ(store->calls()[2].arguments.at("top_k"), zorv_datastore::DEFAULT_TOP_K);
  EXPECT_TRUE(DEFAULT_RETRIEVAL_PARAMS.empty());
}

TEST(BasicVectorRetriever, ThresholdIsInclusiveAndDropsUnscoredChunks) {
  auto store = std::make_shared<RecordingVectorDataStore>();
  auto reply = scored({0.7, std::nullopt, 0.5, 0.2});
  store->set_result(Operation::kQuery, reply);
  BasicVectorRetriever retriever(store);
  // Threshold 0.5 keeps 0.7 and 0.5, which shows the bound is inclusive. It drops the unscored
  // chunk and 0.2.
  EXPECT_EQ(zorv_host::run(retriever.retrieve("q", 4, std::nullopt, nullptr, std::nullopt, 0.5)),
            (std::vector<ChunkPtr>{reply[0], reply[2]}));
  // Threshold 0.0 also keeps 0.2 but still drops the unscored chunk. An unscored chunk never
  // passes any threshold.
  EXPECT_EQ(zorv_host::run(retriever.retrieve("q", 4, std::nullopt, nullptr, std::nullopt, 0.0)),
            (std::vector<ChunkPtr>{reply[0], reply[2], reply[3]}));
  store->set_result(Operation::kQuery, {});
  // An empty store reply gives an empty result under a threshold too.
  EXPECT_TRUE(zorv_host::run(retriever.retrieve("q", 4, std::nullopt, nullptr, std::nullopt, 0.5)).empty());
}

// A null entry from the store is passed on as the store gave it without a threshold (nothing here
// reads it); under a threshold it is the guarded AttributeError: logged, and an empty result.
TEST(BasicVectorRetriever, ANullChunkFromTheStoreIsReadOnlyUnderAThreshold) {
  auto store = std::make_shared<RecordingVectorDataStore>();
  const std::vector<ChunkPtr> reply{make_chunk("a", "alpha", Json::object(), 0.9), nullptr};
  store->set_result(Operation::kQuery, reply);
  BasicVectorRetriever retriever(store);
  LogCapture capture;
  EXPECT_EQ(zorv_host::run(retriever.retrieve("q", 4)), reply);
  // Reading the null entry fails the whole retrieval. The result is empty; the null is not simply
  // skipped.
  EXPECT_TRUE(zorv_host::run(retriever.retrieve("q", 4, std::nullopt, nullptr, std::nullopt, 0.5)).empty());
  EXPECT_EQ(capture.messages(LogLevel::kError),
            (std::vector<std::string>{
                "Error when performing retrieval: 'NoneType' object has no attribute 'score'"}));
}

TEST(BasicVectorRetriever, StoreFailuresAndANullStoreAreLoggedAndEmpty) {
  auto store = std::make_shared<RecordingVectorDataStore>();
  // Every store query throws this error.
  store->set_error(Operation::kQuery, std::make_exception_ptr(zorv_host::RuntimeError("index offline")));
  BasicVectorRetriever failing(store);
  BasicVectorRetriever storeless(nullptr);
  LogCapture capture;
  EXPECT_TRUE(zorv_host::run(failing.retrieve("q")).empty());
  EXPECT_TRUE(zorv_host::run(storeless.retrieve("q")).empty());
  // Both failures are logged in call order with the same prefix. The null store reports 'query' as
  // the missing attribute.
  EXPECT_EQ(capture.messages(LogLevel::kError),
            (std::vector<std::string>{
                "Error when performing retrieval: index offline",
                "Error when performing retrieval: 'NoneType' object has no attribute 'query'"}));
}

}  // namespace
}  // namespace zorv_retrieval::retriever::vector_retriever

#pragma GCC diagnostic pop
