#pragma once
// Similarity search through a data store's vector capability.

#include "zorv_retrieval/retriever/datastore_chunk_retriever.hpp"

namespace zorv_retrieval::retriever {

class VectorRetriever : public ThresholdChunkRetriever<zorv_datastore::data_store::CapabilityType::VECTOR> {
 public:
  // TypeError for anything but a data store; ValueError when the store has no vector capability.
  explicit VectorRetriever(const zorv_host::Value& data_store) : ThresholdChunkRetriever(data_store) {}

  std::string type_name() const override { return "VectorRetriever"; }
};

}  // namespace zorv_retrieval::retriever
