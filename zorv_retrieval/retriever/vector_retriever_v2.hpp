#pragma once
// Similarity search through a data store's vector capability.

#include <typeinfo>

#include "zorv_retrieval/retriever/datastore_chunk_retriever.hpp"

namespace zorv_retrieval::retriever {

// A batch of queries goes to the store's `retrieve_batch` in one call when the store's vector
// capability answers batches together (the in-memory store scores several queries per pass over
// its rows); results, failures and cancellation are those of one retrieval per query. A subclass
// keeps the query-by-query form, which runs its own `_retrieve_single`.
class VectorRetriever : public ThresholdChunkRetriever<zorv_datastore::data_store::CapabilityType::VECTOR> {
 public:
  // TypeError for a null store; ValueError when the store has no vector capability.
  explicit VectorRetriever(DataStorePtr data_store) : ThresholdChunkRetriever(std::move(data_store)) {}

  std::string type_name() const override { return "VectorRetriever"; }

 protected:
  zorv_host::Task<std::vector<std::vector<ChunkPtr>>> _retrieve_batch(std::vector<std::string> queries,
                                                                      zorv_host::Kwargs kwargs) override {
    constexpr auto kVector = zorv_datastore::data_store::CapabilityType::VECTOR;
    if (queries.empty() || typeid(*this) != typeid(VectorRetriever) ||
        !data_store->capability(kVector).answers_batches_together()) {
      return ThresholdChunkRetriever::_retrieve_batch(std::move(queries), std::move(kwargs));
    }
    return _search_batch_with_threshold(kVector, std::move(queries), std::move(kwargs));
  }
};

}  // namespace zorv_retrieval::retriever
