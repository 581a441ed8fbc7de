/*
 * Builds a retriever that refuses at construction any store lacking the vector capability, and
 * answers each single query with a threshold-filtered search through that capability.
 */
#include "zorv_retrieval/retriever/vector_retriever_v2.hpp"

namespace zorv_retrieval::retriever {

using zorv_datastore::data_store::CapabilityType;

VectorRetriever::VectorRetriever(const zorv_host::Value& data_store) : DatastoreChunkRetriever(data_store) {
  _require_capability(CapabilityType::VECTOR);
}

zorv_host::Task<std::vector<ChunkPtr>> VectorRetriever::_retrieve_single(std::optional<std::string> query,
                                                                         zorv_host::Kwargs kwargs) {
  return _search_with_threshold(CapabilityType::VECTOR, std::move(query), std::move(kwargs));
}

}  // namespace zorv_retrieval::retriever
