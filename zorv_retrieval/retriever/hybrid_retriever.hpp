#pragma once
// One search over several paradigms at once through a data store's hybrid capability; the
// store combines them as it was configured.

#include "zorv_retrieval/retriever/datastore_chunk_retriever.hpp"

namespace zorv_retrieval::retriever {

class HybridRetriever : public DatastoreChunkRetriever {
 public:
  // TypeError for anything but a data store; ValueError when the store has no hybrid capability.
  explicit HybridRetriever(const zorv_host::Value& data_store);

  std::string type_name() const override { return "HybridRetriever"; }

  using DatastoreChunkRetriever::retrieve;
  // Chunks in the store's order, those scoring below `threshold` (or unscored) left out when a
  // threshold is given. `top_k` becomes the store's limit; `kwargs` go to the store unchanged.
  zorv_host::Task<std::vector<ChunkPtr>> retrieve(std::optional<std::string> query, FilterNodePtr query_filter,
                                                  std::optional<std::int64_t> top_k = std::nullopt,
                                                  std::optional<double> threshold = std::nullopt,
                                                  zorv_host::Kwargs kwargs = {}) {
    return retrieve(std::move(query), _keywords(std::move(query_filter), top_k, threshold, std::move(kwargs)));
  }
  zorv_host::Task<std::vector<std::vector<ChunkPtr>>> retrieve(std::vector<std::string> queries,
                                                               FilterNodePtr query_filter,
                                                               std::optional<std::int64_t> top_k = std::nullopt,
                                                               std::optional<double> threshold = std::nullopt,
                                                               zorv_host::Kwargs kwargs = {}) {
    return retrieve(std::move(queries), _keywords(std::move(query_filter), top_k, threshold, std::move(kwargs)));
  }

 protected:
  zorv_host::Task<std::vector<ChunkPtr>> _retrieve_single(std::optional<std::string> query,
                                                          zorv_host::Kwargs kwargs) override;
};

}  // namespace zorv_retrieval::retriever
