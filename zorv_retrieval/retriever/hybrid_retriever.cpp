/*
 * Builds a retriever that requires the store's hybrid capability and answers each single query
 * with one thresholded hybrid search.
 */
#include "zorv_retrieval/retriever/hybrid_retriever.hpp"

namespace zorv_retrieval::retriever {

using zorv_datastore::data_store::CapabilityType;

HybridRetriever::HybridRetriever(const zorv_host::Value& data_store) : DatastoreChunkRetriever(data_store) {
  // Checked here so that a store without hybrid support fails at construction, not at the first
  // query.
  _require_capability(CapabilityType::HYBRID);
}

zorv_host::Task<std::vector<ChunkPtr>> HybridRetriever::_retrieve_single(std::optional<std::string> query,
                                                                         zorv_host::Kwargs kwargs) {
  return _search_with_threshold(CapabilityType::HYBRID, std::move(query), std::move(kwargs));
}

}  // namespace zorv_retrieval::retriever
