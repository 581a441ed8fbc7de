#pragma once
// The first-generation PII-aware retriever: the PII map, the masked flag and the store's native
// filter travel in `retrieval_params`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorv_retrieval/retriever/pii_aware_utils.hpp"
#include "zorv_retrieval/retriever/pii_resolver/base.hpp"
#include "zorv_retrieval/retriever/vector_retriever/vector_retriever.hpp"

namespace zorv_retrieval::retriever::vector_retriever {

// Reads "pii_map" (entity to token), "is_masked" (its truth value) and "filters" (the store's
// native filter) from `retrieval_params` and removes nothing. Without entities from the resolver:
// one `query` with `top_k` and the parameters as given. With entities: two queries of
// max(min_candidate, ceil(top_k / 2)) chunks each, the first with the entity filter merged into a
// copy of the parameters (in the store's dialect, or by a plain dictionary update with a warning
// when no dialect fits), fused by weighted reciprocal rank and cut to `top_k` (nothing kept for a
// negative count). Each chunk is then restored; any error of one restoration keeps that chunk as the
// store returned it, with a warning. `threshold` and `event_emitter` are not used. Other errors,
// among them the AttributeError of a null entry in the store's answer, fail the retrieval (logged
// by `retrieve`, empty result).
// REQUIRES: as BaseVectorRetriever; the resolver is shared with the caller and held by each call.
class [[deprecated(
    "PIIAwareRetriever from zorv_retrieval.retriever.vector_retriever.pii_aware_retriever is deprecated. Use "
    "PIIAwareRetriever from zorv_retrieval.retriever.pii_aware_retriever instead, which provides the same "
    "functionality with support for the new BaseRetriever API and batch queries.")]] PIIAwareRetriever
    : public BaseVectorRetriever {
 public:
  // ValueError "`pii_resolver` must be an instance of BasePIIResolver" for a null resolver, then the
  // weight and parameter checks of pii_aware_utils. The store is not checked. Logs the class's
  // deprecation warning the first time one is made.
  PIIAwareRetriever(std::shared_ptr<BaseVectorDataStore> data_store,
                    std::shared_ptr<pii_resolver::BasePIIResolver> pii_resolver,
                    std::optional<std::vector<double>> weights = std::nullopt,
                    std::int64_t rank_constant = 60, std::int64_t min_candidate = 1,
                    std::string metadata_entities_field = std::string(METADATA_ENTITIES_FIELD));

  std::string type_name() const override { return "PIIAwareRetriever"; }

  // The two rankings [filtered, plain] fused with this retriever's weights; scores untouched.
  std::vector<ChunkPtr> weighted_reciprocal_rank(const std::vector<std::vector<ChunkPtr>>& doc_lists) const;

  std::shared_ptr<pii_resolver::BasePIIResolver> pii_resolver;
  std::vector<double> weights;
  std::int64_t rank_constant;
  std::int64_t min_candidate;
  std::string metadata_entities_field;

 protected:
  zorv_host::Task<std::vector<ChunkPtr>> _retrieve(
      std::string query, std::int64_t top_k, std::optional<zorv_host::Dict> retrieval_params,
      EventEmitterPtr event_emitter, std::optional<double> threshold) override;

 private:
  // The parameters of the filtered search: a copy with the entity filter merged into "filters".
  zorv_host::Dict _merge_entity_filter(const zorv_host::Dict& retrieval_params,
                                       const zorv_host::Value& entity_filter) const;
  zorv_host::Task<std::vector<ChunkPtr>> _deanonymize_chunks(std::vector<ChunkPtr> chunks);
};

}  // namespace zorv_retrieval::retriever::vector_retriever
