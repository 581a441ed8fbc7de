#pragma once
// The first-generation retriever over one vector store's `query`.

#include "zorv_retrieval/retriever/vector_retriever/vector_retriever.hpp"

namespace zorv_retrieval::retriever::vector_retriever {

// Hands the query, `top_k` and the parameters (a new empty dictionary when none are given) to
// `data_store->query` and keeps, when a threshold is given, the chunks scoring at least it. A null
// store fails each retrieval (logged, empty result).
// REQUIRES: as BaseVectorRetriever.
class [[deprecated(
    "Use VectorRetriever from zorv_retrieval.retriever instead, which provides the same functionality with "
    "support for the new BaseDataStore API and batch queries.")]] BasicVectorRetriever
    : public BaseVectorRetriever {
 public:
  // Logs the class's deprecation warning the first time one is made.
  explicit BasicVectorRetriever(std::shared_ptr<BaseVectorDataStore> data_store);

  std::string type_name() const override { return "BasicVectorRetriever"; }

 protected:
  zorv_host::Task<std::vector<ChunkPtr>> _retrieve(
      std::string query, std::int64_t top_k, std::optional<zorv_host::Dict> retrieval_params,
      EventEmitterPtr event_emitter, std::optional<double> threshold) override;
};

}  // namespace zorv_retrieval::retriever::vector_retriever
