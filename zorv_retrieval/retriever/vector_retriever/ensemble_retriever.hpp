#pragma once
// The first-generation ensemble: asks two or more first-generation retrievers at once for a share
// of the wanted count and fuses their rankings by weighted reciprocal rank.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorv_retrieval/retriever/ensemble_retriever_v2.hpp"
#include "zorv_retrieval/retriever/vector_retriever/vector_retriever.hpp"
#include "zorv_retrieval/utils/rank_fusion.hpp"

namespace zorv_retrieval::retriever::vector_retriever {

// The least number of sub-retrievers.
using retriever::MIN_RETRIEVERS;
// A lazy view keeping the first element of each key, in order.
using utils::unique_by_key;

// Unlike the second-generation ensemble it writes no fused score into the chunks (its threshold
// compares each chunk's own score), passes its sub-retrievers only `top_k`, `retrieval_params` and
// `event_emitter`, and checks nothing of what they return.
// REQUIRES: as BaseVectorRetriever; the sub-retrievers are shared with the caller and kept alive by
// every retrieval that asks them.
class [[deprecated(
    "EnsembleRetriever from zorv_retrieval.retriever.vector_retriever.ensemble_retriever is deprecated. Use "
    "EnsembleRetriever from zorv_retrieval.retriever.ensemble_retriever_v2 instead, which provides the same "
    "functionality with support for the new BaseRetriever API.")]] EnsembleRetriever
    : public BaseVectorRetriever {
 public:
  // ValueError, in this order: "At least two retrievers must be provided.", "Length of weights must
  // match the number of retrievers.", "All weights must be positive numbers." (NaN and infinite
  // weights included), "min_candidate must be a positive integer when provided.". Weights default to
  // equal shares; weights whose sum is not close to 1.0 are normalised with a warning. Logs the
  // class's deprecation warning the first time one is made.
  explicit EnsembleRetriever(std::vector<std::shared_ptr<BaseVectorRetriever>> retrievers,
                             std::optional<std::vector<double>> weights = std::nullopt,
                             std::int64_t rank_constant = 60,
                             std::optional<std::int64_t> min_candidate = std::nullopt);

  std::string type_name() const override { return "EnsembleRetriever"; }

  // Asks every sub-retriever, concurrently and without a limit or threshold, for
  // max(min_candidate, ceil(top_k / n)) chunks, fuses the lists and keeps the best `top_k` (none for
  // a negative count). Unguarded: a null sub-retriever or a failed fusion reaches the caller.
  zorv_host::Task<std::vector<ChunkPtr>> rank_fusion(
      std::string query, std::int64_t top_k = zorv_datastore::DEFAULT_TOP_K,
      std::optional<zorv_host::Dict> retrieval_params = std::nullopt,
      EventEmitterPtr event_emitter = nullptr);

  // One ranking per sub-retriever, in retriever order, fused with this ensemble's weights and rank
  // constant; the chunks' scores are left as they are. ValueError "Number of rank lists must be
  // equal to the number of weights." when the counts differ (no lists at all included).
  std::vector<ChunkPtr> weighted_reciprocal_rank(const std::vector<std::vector<ChunkPtr>>& doc_lists) const;

  std::vector<std::shared_ptr<BaseVectorRetriever>> retrievers;
  std::vector<double> weights;
  std::int64_t rank_constant;
  std::int64_t min_candidate = 1;

 protected:
  // `rank_fusion`, then the inclusive threshold on each chunk's own score. Every failure is logged
  // ("Error when performing ensemble retrieval: ...") and answered with an empty list.
  zorv_host::Task<std::vector<ChunkPtr>> _retrieve(
      std::string query, std::int64_t top_k, std::optional<zorv_host::Dict> retrieval_params,
      EventEmitterPtr event_emitter, std::optional<double> threshold) override;
};

}  // namespace zorv_retrieval::retriever::vector_retriever
