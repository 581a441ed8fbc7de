#include "zorv_retrieval/retriever/hybrid_retriever.hpp"

#include <gtest/gtest.h>

#include "zorv_datastore/testing/recording_data_store.hpp"

// The behaviour shared with the vector retriever is covered by the typed suite in
// vector_retriever_v2_test.cpp; this adds what is particular to the hybrid capability.
namespace zorv_retrieval::retriever {
namespace {

using zorv_datastore::data_store::CapabilityType;
using zorv_datastore::testing::RecordingDataStore;

TEST(HybridRetriever, VectorAndFulltextAloneAreNotEnough) {
  auto store = std::make_shared<RecordingDataStore>(
      std::vector<CapabilityType>{CapabilityType::VECTOR, CapabilityType::FULLTEXT});
  try {
    HybridRetriever retriever(store);
    FAIL();
  } catch (const zorv_host::ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "`data_store` must have hybrid capability registered. Registered capabilities: " +
                  store->registered_capabilities().to_string());
  }
}

}  // namespace
}  // namespace zorv_retrieval::retriever
