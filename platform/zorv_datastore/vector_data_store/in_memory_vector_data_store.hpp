#pragma once
// A first-generation vector store over the embedded in-memory store: `query` runs its vector search
// and `bm25_query` its BM25 search.

#include <memory>

#include "zorv_datastore/data_store/in_memory_data_store.hpp"
#include "zorv_datastore/vector_data_store/vector_data_store.hpp"

namespace zorv_datastore::vector_data_store {

// Both searches read the parameter "filters" (a FilterClause, a QueryFilter or None; anything else
// is a TypeError) and ignore every other key. `bm25_query` takes "query" (a string, required) and
// "top_k" (an integer, DEFAULT_TOP_K when absent). A negative `top_k` is a ValueError.
// REQUIRES: the in-memory store has the vector capability (for `query`) and the full-text
// capability (for `bm25_query`); it is shared and outlives nothing in particular.
class InMemoryVectorDataStore : public BaseVectorDataStore, public BM25QueryStore {
 public:
  // ValueError for a null store.
  explicit InMemoryVectorDataStore(std::shared_ptr<data_store::InMemoryDataStore> store);

  std::string type_name() const override { return "InMemoryVectorDataStore"; }

  zorv_host::Task<std::vector<ChunkPtr>> query(std::string query, std::int64_t top_k,
                                               zorv_host::Dict retrieval_params) override;
  zorv_host::Task<std::vector<ChunkPtr>> bm25_query(zorv_host::Kwargs kwargs) override;

  const std::shared_ptr<data_store::InMemoryDataStore>& store() const noexcept { return store_; }

 private:
  std::shared_ptr<data_store::InMemoryDataStore> store_;
};

}  // namespace zorv_datastore::vector_data_store
