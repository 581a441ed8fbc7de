#pragma once
// Keyword search, or retrieval by filter alone, through a data store's full-text capability.
//
// Unlike the vector and hybrid retrievers it applies no score threshold (a "threshold" keyword
// goes to the store like any other), leaves "query" out of the store call when there is no query,
// and lets the caller's own "filters" or "options" keyword replace the ones it built.

#include "zorv_retrieval/retriever/datastore_chunk_retriever.hpp"

namespace zorv_retrieval::retriever {

class FulltextRetriever : public DatastoreChunkRetriever {
 public:
  // TypeError for a null store; ValueError when the store has no full-text capability.
  explicit FulltextRetriever(DataStorePtr data_store);

  std::string type_name() const override { return "FulltextRetriever"; }

  using DatastoreChunkRetriever::retrieve;
  // The store's chunks, unchanged. `top_k` becomes the store's limit; `kwargs` go to the store.
  zorv_host::Task<std::vector<ChunkPtr>> retrieve(std::optional<std::string> query,
                                                  FilterNodePtr query_filter,
                                                  std::optional<std::int64_t> top_k = std::nullopt,
                                                  zorv_host::Kwargs kwargs = {}) {
    return retrieve(std::move(query), _keywords(std::move(query_filter), top_k, std::move(kwargs)));
  }
  zorv_host::Task<std::vector<std::vector<ChunkPtr>>> retrieve(
      std::vector<std::string> queries, FilterNodePtr query_filter,
      std::optional<std::int64_t> top_k = std::nullopt, zorv_host::Kwargs kwargs = {}) {
    return retrieve(std::move(queries), _keywords(std::move(query_filter), top_k, std::move(kwargs)));
  }

 protected:
  zorv_host::Task<std::vector<ChunkPtr>> _retrieve_single(std::optional<std::string> query,
                                                          zorv_host::Kwargs kwargs) override;
};

}  // namespace zorv_retrieval::retriever
