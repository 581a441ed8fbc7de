#include "zorv_retrieval/retriever/vector_retriever/basic_vector_retriever.hpp"

#include <utility>

#include "zorv_core/utils/imports.hpp"
#include "zorv_host/errors.hpp"
#include "zorv_retrieval/constants.hpp"

// This file defines the deprecated class itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace zorv_retrieval::retriever::vector_retriever {

BasicVectorRetriever::BasicVectorRetriever(std::shared_ptr<BaseVectorDataStore> data_store)
    : BaseVectorRetriever(std::move(data_store)) {
  zorv_core::utils::log_deprecation_once(
      "BasicVectorRetriever", "0.5.20", "0.6.0",
      "Use VectorRetriever from zorv_retrieval.retriever instead, which provides the same functionality with "
      "support for the new BaseDataStore API and batch queries.");
}

zorv_host::Task<std::vector<ChunkPtr>> BasicVectorRetriever::_retrieve(
    std::string query, std::int64_t top_k, std::optional<zorv_host::Dict> retrieval_params, EventEmitterPtr,
    std::optional<double> threshold) {
  auto store = data_store;  // the store in use when the retrieval started stays alive through it
  // A null store raises the host-style AttributeError. The tests show it logged by the caller and
  // turned into an empty result.
  if (!store) throw zorv_host::none_has_no_attribute("query");
  // Absent parameters become `DEFAULT_RETRIEVAL_PARAMS`, which the tests expect to be empty.
  // Parameters that are given are moved, not copied.
  zorv_host::Dict params = retrieval_params ? std::move(*retrieval_params) : DEFAULT_RETRIEVAL_PARAMS;
  auto results = co_await store->query(std::move(query), top_k, std::move(params));
  co_return _keep_scores_from(std::move(results), threshold);
}

}  // namespace zorv_retrieval::retriever::vector_retriever

#pragma GCC diagnostic pop
