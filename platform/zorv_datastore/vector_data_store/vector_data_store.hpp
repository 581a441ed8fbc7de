#pragma once
// The first-generation vector store interface: one query string in, chunks best first out, with
// store-specific parameters (such as a native filter) in a dictionary.

#include <cstdint>
#include <string>
#include <vector>

#include "zorv_core/schema/chunk.hpp"
#include "zorv_host/event_loop.hpp"
#include "zorv_host/value.hpp"

namespace zorv_datastore::vector_data_store {

using zorv_core::schema::ChunkPtr;

class BaseVectorDataStore : public zorv_host::Object {
 public:
  // At most `top_k` chunks for `query`, best first. `retrieval_params` holds the store's own
  // options; a store ignores the keys it does not know, since parameters meant for other layers
  // travel in the same dictionary.
  virtual zorv_host::Task<std::vector<ChunkPtr>> query(std::string query, std::int64_t top_k,
                                                       zorv_host::Dict retrieval_params) = 0;
};

// The optional keyword search of a first-generation store. `kwargs` holds "query" (a string),
// "top_k" (an integer) and the store's own options as further keywords.
class BM25QueryStore {
 public:
  virtual ~BM25QueryStore() = default;
  virtual zorv_host::Task<std::vector<ChunkPtr>> bm25_query(zorv_host::Kwargs kwargs) = 0;
};

}  // namespace zorv_datastore::vector_data_store
