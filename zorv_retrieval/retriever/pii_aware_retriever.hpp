#pragma once
// Vector retrieval for queries that carry personal data: the PII resolver masks the caller's
// entities in the query; with entities, an entity-filtered and a plain vector search run side by
// side and are fused by weighted reciprocal rank; every returned chunk is restored by the resolver.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorv_retrieval/retriever/datastore_chunk_retriever.hpp"
#include "zorv_retrieval/retriever/pii_aware_utils.hpp"
#include "zorv_retrieval/retriever/pii_resolver/base.hpp"

namespace zorv_retrieval::retriever {

inline constexpr std::int64_t PII_DEFAULT_TOP_K = DEFAULT_TOP_K;

// Keyword arguments of a retrieval: "query_filter", "top_k", "threshold", "pii_map" (entity to
// token; None or empty for none) and "is_masked" (its truth value tells the resolver the query
// already carries tokens) are read; every other keyword goes unchanged to each vector search (a
// keyword "filters" or "options" is the host's duplicate-keyword TypeError).
//
// Without entities: one vector search with the caller's filter and `top_k`, then the threshold.
// With entities: two searches of max(min_candidate, ceil(n / 2)) chunks each (n = `top_k`, or
// PII_DEFAULT_TOP_K when it is None or 0), the entity-filtered one first; the fusion is cut to
// `top_k` (uncut without one, nothing kept for a negative one), then the threshold applies to each
// chunk's own score. Either way each chunk is then restored; a ValueError, TypeError, KeyError or
// AttributeError of one restoration keeps that chunk as the store returned it, with a warning.
// A null entry in the store's answer is AttributeError. Every other error reaches the caller.
// REQUIRES: the store and the resolver are shared with the caller; each retrieval keeps them alive.
class PIIAwareRetriever : public DatastoreChunkRetriever {
 public:
  // TypeError for a null store; ValueError "`data_store` must have vector capability registered.
  // Registered capabilities: <capabilities>." when it lacks the vector capability, then "`pii_resolver` must
  // be an instance of BasePIIResolver." for a null resolver, then the weight and parameter checks of
  // pii_aware_utils.
  PIIAwareRetriever(DataStorePtr data_store, std::shared_ptr<pii_resolver::BasePIIResolver> pii_resolver,
                    std::optional<std::vector<double>> weights = std::nullopt,
                    std::int64_t rank_constant = 60, std::int64_t min_candidate = 1,
                    std::string metadata_entities_field = std::string(METADATA_ENTITIES_FIELD));

  std::string type_name() const override { return "PIIAwareRetriever"; }

  using DatastoreChunkRetriever::retrieve;
  zorv_host::Task<std::vector<ChunkPtr>> retrieve(std::optional<std::string> query,
                                                  FilterNodePtr query_filter,
                                                  std::optional<std::int64_t> top_k = std::nullopt,
                                                  std::optional<double> threshold = std::nullopt,
                                                  std::optional<pii_resolver::PIIMap> pii_map = std::nullopt,
                                                  bool is_masked = false, zorv_host::Kwargs kwargs = {});
  zorv_host::Task<std::vector<std::vector<ChunkPtr>>> retrieve(
      std::vector<std::string> queries, FilterNodePtr query_filter,
      std::optional<std::int64_t> top_k = std::nullopt, std::optional<double> threshold = std::nullopt,
      std::optional<pii_resolver::PIIMap> pii_map = std::nullopt, bool is_masked = false,
      zorv_host::Kwargs kwargs = {});

  // The two rankings [filtered, semantic] fused with this retriever's weights; scores untouched.
  std::vector<ChunkPtr> weighted_reciprocal_rank(const std::vector<std::vector<ChunkPtr>>& doc_lists) const;

  std::shared_ptr<pii_resolver::BasePIIResolver> pii_resolver;
  std::vector<double> weights;
  std::int64_t rank_constant;
  std::int64_t min_candidate;
  std::string metadata_entities_field;

 protected:
  zorv_host::Task<std::vector<ChunkPtr>> _retrieve_single(std::optional<std::string> query,
                                                          zorv_host::Kwargs kwargs) override;

 private:
  struct Request;
  zorv_host::Task<std::vector<ChunkPtr>> _semantic_only_search(const Request& request,
                                                               zorv_host::Kwargs kwargs);
  zorv_host::Task<std::vector<ChunkPtr>> _hybrid_search(const Request& request, FilterNodePtr merged_filter,
                                                        std::int64_t per_search_k, zorv_host::Kwargs kwargs);
  zorv_host::Task<std::vector<ChunkPtr>> _deanonymize_chunks(std::vector<ChunkPtr> chunks);
};

}  // namespace zorv_retrieval::retriever
