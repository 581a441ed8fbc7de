#pragma once
// Vector stores that hold embeddings of graph nodes, searched by a query embedding.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "zorv_host/event_loop.hpp"
#include "zorv_host/value.hpp"

namespace llama_index {

// A search by embedding: the `similarity_top_k` entries closest to `query_embedding`.
struct VectorStoreQuery {
  std::vector<float> query_embedding;
  std::size_t similarity_top_k = 4;
};

// The ids found, best first, each with its similarity (the two lists have the same length).
struct VectorStoreQueryResult {
  std::vector<std::string> ids;
  std::vector<double> similarities;
};

// A vector store. The ids it returns are the ids of nodes in the property graph it serves.
class BasePydanticVectorStore : public zorv_host::Object {
 public:
  virtual zorv_host::Task<VectorStoreQueryResult> aquery(VectorStoreQuery query) = 0;
};

using BasePydanticVectorStorePtr = std::shared_ptr<BasePydanticVectorStore>;

}  // namespace llama_index
