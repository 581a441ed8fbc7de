#pragma once
// The first-generation retriever over a vector store's keyword search, ranked by BM25.

#include "zorv_retrieval/retriever/vector_retriever/vector_retriever.hpp"

namespace zorv_retrieval::retriever::vector_retriever {

// Calls the store's `bm25_query` with "query", "top_k" and each entry of the parameters as a
// keyword of its own (an entry named "query" or "top_k" fails the retrieval), and keeps, when a
// threshold is given, the chunks scoring at least it.
// REQUIRES: as BaseVectorRetriever.
class [[deprecated(
    "BM25Retriever is deprecated and will be removed in a future version. Use FulltextRetriever instead, "
    "which "
    "provides the same BM25 functionality with better support for multiple datastores.")]] BM25Retriever
    : public BaseVectorRetriever {
 public:
  // TypeError "data_store must have a 'bm25_query' method." unless the store also implements
  // BM25QueryStore (a null store included). Logs the class's deprecation warning the first time.
  explicit BM25Retriever(std::shared_ptr<BaseVectorDataStore> data_store);

  std::string type_name() const override { return "BM25Retriever"; }

 protected:
  zorv_host::Task<std::vector<ChunkPtr>> _retrieve(
      std::string query, std::int64_t top_k, std::optional<zorv_host::Dict> retrieval_params,
      EventEmitterPtr event_emitter, std::optional<double> threshold) override;
};

}  // namespace zorv_retrieval::retriever::vector_retriever
