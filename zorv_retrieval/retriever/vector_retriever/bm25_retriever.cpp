/*
 * Defines the deprecated BM25 retriever, which needs a store that also implements BM25QueryStore.
 * The constructor checks this once with a dynamic cast. Each retrieval casts again, builds
 * keywords from the query, `top_k` and the caller's parameters, awaits `bm25_query`, then applies
 * the threshold through `_keep_scores_from`. Helpers in the anonymous namespace hold the cast, the
 * keyword assembly and the error text.
 */
#include "zorv_retrieval/retriever/vector_retriever/bm25_retriever.hpp"

#include <utility>

#include "zorv_core/utils/imports.hpp"
#include "zorv_host/errors.hpp"

// This file defines the deprecated class itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace zorv_retrieval::retriever::vector_retriever {
namespace {

using zorv_datastore::vector_data_store::BM25QueryStore;

// Null both for a null store and for a store that lacks the BM25 interface.
std::shared_ptr<BM25QueryStore> bm25_store_of(const std::shared_ptr<BaseVectorDataStore>& store) {
  return std::dynamic_pointer_cast<BM25QueryStore>(store);
}

zorv_host::Kwargs bm25_keywords(std::string query, std::int64_t top_k,
                                std::optional<zorv_host::Dict> params) {
  zorv_host::Kwargs kwargs{{"query", std::move(query)}, {"top_k", top_k}};
  // Each parameter becomes a keyword of its own, placed beside the two fixed ones.
  if (params) kwargs.merge_new(std::move(*params));
  return kwargs;
}

[[noreturn]] void raise_no_bm25_query(const std::shared_ptr<BaseVectorDataStore>& store) {
  // Names the store's type, or "NoneType" for a null store, in the host's attribute-error wording.
  throw zorv_host::AttributeError("'" + (store ? store->type_name() : std::string("NoneType")) +
                                  "' object has no attribute 'bm25_query'");
}

}  // namespace

BM25Retriever::BM25Retriever(std::shared_ptr<BaseVectorDataStore> data_store)
    : BaseVectorRetriever(std::move(data_store)) {
  zorv_core::utils::log_deprecation_once(
      "BM25Retriever", "0.5.20", "0.6.0",
      "BM25Retriever is deprecated and will be removed in a future version. Use FulltextRetriever instead, "
      "which "
      "provides the same BM25 functionality with better support for multiple datastores.");
  // Checks the member, because the constructor parameter has already been moved from.
  if (!bm25_store_of(this->data_store))
    throw zorv_host::TypeError("data_store must have a 'bm25_query' method.");
}

zorv_host::Task<std::vector<ChunkPtr>> BM25Retriever::_retrieve(
    std::string query, std::int64_t top_k, std::optional<zorv_host::Dict> retrieval_params, EventEmitterPtr,
    std::optional<double> threshold) {
  // The store in use when the retrieval started stays alive through `store`.
  auto store = bm25_store_of(data_store);
  // The check is repeated on each retrieval. The error passes the original pointer so it can name
  // that store's type.
  if (!store) raise_no_bm25_query(data_store);
  auto results =
      co_await store->bm25_query(bm25_keywords(std::move(query), top_k, std::move(retrieval_params)));
  co_return _keep_scores_from(std::move(results), threshold);
}

}  // namespace zorv_retrieval::retriever::vector_retriever

#pragma GCC diagnostic pop
