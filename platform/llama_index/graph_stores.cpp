/*
 * Formats a triplet as readable text, and gives property-graph stores a default vector query that
 * refuses with NotImplementedError.
 */
#include "llama_index/graph_stores.hpp"

namespace llama_index {

std::string to_string(const Triplet& triplet) {
  return triplet.source.id() + " -> " + triplet.relation.label + " -> " + triplet.target.id();
}

zorv_host::Task<ScoredNodes> PropertyGraphStore::vector_query(VectorStoreQuery) {
  throw zorv_host::NotImplementedError(type_name() + " does not support vector queries");
}

}  // namespace llama_index
