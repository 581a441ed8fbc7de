#pragma once
// Similarity search through a data store's vector capability.

#include "zorv_retrieval/retriever/datastore_chunk_retriever.hpp"

namespace zorv_retrieval::retriever {

class VectorRetriever : public ThresholdChunkRetriever<zorv_datastore::data_store::CapabilityType::VECTOR> {
 public:
  // TypeError for a null store; ValueError when the store has no vector capability.
  explicit VectorRetriever(DataStorePtr data_store) : ThresholdChunkRetriever(std::move(data_store)) {}

  std::string type_name() const override { return "VectorRetriever"; }
};

}  // namespace zorv_retrieval::retriever
