#pragma once
// One search over several paradigms at once through a data store's hybrid capability; the store
// combines them as it was configured.

#include "zorv_retrieval/retriever/datastore_chunk_retriever.hpp"

namespace zorv_retrieval::retriever {

class HybridRetriever : public ThresholdChunkRetriever<zorv_datastore::data_store::CapabilityType::HYBRID> {
 public:
  // TypeError for a null store; ValueError when the store has no hybrid capability.
  explicit HybridRetriever(DataStorePtr data_store) : ThresholdChunkRetriever(std::move(data_store)) {}

  std::string type_name() const override { return "HybridRetriever"; }
};

}  // namespace zorv_retrieval::retriever
