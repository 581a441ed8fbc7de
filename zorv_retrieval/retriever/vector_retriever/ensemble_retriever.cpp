/*
 * Runs the first-generation ensemble. The constructor logs the class's deprecation once, then
 * checks the sub-retriever count, the weights (normalising them) and min_candidate. A retrieval
 * enters through _retrieve, which calls rank_fusion. rank_fusion starts one ask coroutine per
 * sub-retriever, gathers their lists in retriever order, fuses them with weighted_reciprocal_rank
 * and cuts the result to top_k. _retrieve then applies the threshold to each chunk's own score.
 * Exceptions derived from zorv_host::Exception on that path are logged and answered with an empty
 * list.
 */
#include "zorv_retrieval/retriever/vector_retriever/ensemble_retriever.hpp"

#include <algorithm>
#include <utility>

#include "zorv_core/utils/imports.hpp"
#include "zorv_host/errors.hpp"

// This file defines the deprecated class itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace zorv_retrieval::retriever::vector_retriever {
namespace {

// One sub-retriever's share. The retriever is held by the call, which may outlive the ensemble's
// own when the gathering is cancelled.
zorv_host::Task<std::vector<ChunkPtr>> ask(std::shared_ptr<BaseVectorRetriever> retriever, std::string query,
                                           std::int64_t top_k,
                                           std::optional<zorv_host::Dict> retrieval_params,
                                           EventEmitterPtr event_emitter) {
  // Every argument is taken by value, so the coroutine frame owns its own copies. The caller
  // passes the same query, params and emitter to every sub-retriever.
  co_return co_await retriever->retrieve(std::move(query), top_k, std::move(retrieval_params),
                                         std::move(event_emitter));
}

}  // namespace

// The ensemble has no store of its own, so the base class gets a null store (the tests check that
// data_store stays null).
EnsembleRetriever::EnsembleRetriever(std::vector<std::shared_ptr<BaseVectorRetriever>> retrievers_given,
                                     std::optional<std::vector<double>> weights_given,
                                     std::int64_t rank_constant_given,
                                     std::optional<std::int64_t> min_candidate_given)
    : BaseVectorRetriever(nullptr),
      retrievers(std::move(retrievers_given)),
      rank_constant(rank_constant_given) {
  // The warning is logged before any check, so even a constructor call that goes on to throw logs
  // it once.
  zorv_core::utils::log_deprecation_once(
      "EnsembleRetriever", "0.6.0", "0.7.0",
      "EnsembleRetriever from zorv_retrieval.retriever.vector_retriever.ensemble_retriever is deprecated. "
      "Use "
      "EnsembleRetriever from zorv_retrieval.retriever.ensemble_retriever_v2 instead, which provides the "
      "same "
      "functionality with support for the new BaseRetriever API.");
  // The count is checked first: a list of one sub-retriever reports this error even when its
  // weights and min_candidate are also invalid.
  if (retrievers.size() < MIN_RETRIEVERS)
    throw zorv_host::ValueError("At least two retrievers must be provided.");
  // The helper throws the length and positivity errors and normalises with a warning; for example
  // {1, 1, 2} sums to 4 and becomes {0.25, 0.25, 0.5}.
  weights = ensemble_detail::validate_and_normalize_weights(weights_given, retrievers.size(), _logger());
  // Zero and negative values are rejected; an absent value takes 1 below.
  if (min_candidate_given && *min_candidate_given <= 0) {
    throw zorv_host::ValueError("min_candidate must be a positive integer when provided.");
  }
  min_candidate = min_candidate_given.value_or(1);
}

zorv_host::Task<std::vector<ChunkPtr>> EnsembleRetriever::rank_fusion(
    std::string query, std::int64_t top_k, std::optional<zorv_host::Dict> retrieval_params,
    EventEmitterPtr event_emitter) {
  // This is max(min_candidate, ceil(top_k / n)) per the header. With two sub-retrievers, top_k 10
  // gives 5 and top_k 3 gives 2. top_k 0 or -3 gives ceil 0 or -1, so min_candidate 1 wins.
  const std::int64_t share = ensemble_detail::per_retriever_count(top_k, retrievers.size(), min_candidate);
  std::vector<zorv_host::Task<std::vector<ChunkPtr>>> calls;
  calls.reserve(retrievers.size());
  for (const auto& sub : retrievers) {
    // A null sub-retriever raises the "'NoneType' object has no attribute 'retrieve'" error, which
    // _retrieve logs.
    if (!sub) throw zorv_host::none_has_no_attribute("retrieve");
    calls.push_back(ask(sub, query, share, retrieval_params, event_emitter));
  }
  // gather returns the lists in call order, which is retriever order, so the i-th list meets the
  // i-th weight.
  auto fused = weighted_reciprocal_rank(co_await zorv_host::gather(std::move(calls)));
  // A negative top_k clamps to 0, so nothing is kept, although each sub-retriever was still asked
  // for min_candidate chunks.
  const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(top_k, 0));
  if (keep < fused.size()) fused.resize(keep);
  co_return fused;
}

std::vector<ChunkPtr> EnsembleRetriever::weighted_reciprocal_rank(
    const std::vector<std::vector<ChunkPtr>>& doc_lists) const {
  // An empty doc_lists also mismatches, since the weights always hold at least two entries after
  // construction.
  if (doc_lists.size() != weights.size()) {
    throw zorv_host::ValueError("Number of rank lists must be equal to the number of weights.");
  }
  // The trailing false is where this class differs from the PII-aware one, which omits it; per the
  // header, this call leaves each chunk's own score untouched.
  return utils::weighted_reciprocal_rank(doc_lists, weights, rank_constant, false);
}

zorv_host::Task<std::vector<ChunkPtr>> EnsembleRetriever::_retrieve(
    std::string query, std::int64_t top_k, std::optional<zorv_host::Dict> retrieval_params,
    EventEmitterPtr event_emitter, std::optional<double> threshold) {
  try {
    auto fused =
        co_await rank_fusion(std::move(query), top_k, std::move(retrieval_params), std::move(event_emitter));
    // The threshold is inclusive and applies to each chunk's own score: with 0.5, chunks scored
    // 0.9 and 0.5 stay, while 0.4 and a chunk without a score are dropped.
    co_return _keep_scores_from(std::move(fused), threshold);
  } catch (const zorv_host::Exception& error) {
    // The message is logged as "Error when performing ensemble retrieval: ..."; the empty list
    // below is the answer. Exceptions not derived from zorv_host::Exception, such as an outer
    // cancellation, are not caught here.
    ensemble_detail::log_retrieval_error(_logger(), error);
  }
  co_return std::vector<ChunkPtr>{};
}

}  // namespace zorv_retrieval::retriever::vector_retriever

#pragma GCC diagnostic pop
