/*
 * Runs the first-generation PII-aware retriever over a single store. A retrieval reads pii_map and
 * is_masked from the params and has the resolver anonymise the query. With no entities found, it
 * runs one store query. Otherwise it runs two concurrent queries, one with an entity filter merged
 * into the params and one without, fuses them by weighted reciprocal rank and cuts the result to
 * top_k. Results pass through the resolver's chunk de-anonymisation, which keeps a chunk unchanged
 * when it fails. Merging the filters tries the store's dialect first and falls back to a plain
 * dict merge.
 */
#include "zorv_retrieval/retriever/vector_retriever/pii_aware_retriever.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

#include "zorv_core/utils/imports.hpp"
#include "zorv_host/errors.hpp"
#include "zorv_retrieval/retriever/vector_retriever/compatibility.hpp"
#include "zorv_retrieval/utils/rank_fusion.hpp"

// This file defines the deprecated class itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace zorv_retrieval::retriever::vector_retriever {
namespace {

using pii_resolver::PIIMap;
using zorv_host::Dict;
using zorv_host::Json;
using zorv_host::Value;

// One store query; the store is held by the call, which may outlive a failed gather.
zorv_host::Task<std::vector<ChunkPtr>> ask_store(std::shared_ptr<BaseVectorDataStore> store,
                                                 std::string query, std::int64_t top_k,
                                                 Dict retrieval_params) {
  // A null store raises the "'NoneType' object has no attribute 'query'" error before any query.
  if (!store) throw zorv_host::none_has_no_attribute("query");
  co_return co_await store->query(std::move(query), top_k, std::move(retrieval_params));
}

// Logging stays out of the coroutine bodies: g++ 12 mishandles string-literal arguments of
// templates there.
void log_start(const zorv_core::utils::Logger& logger, std::int64_t top_k, bool is_masked, bool has_pii_map) {
  Json extra = Json::object();
  extra["top_k"] = top_k;
  extra["is_masked"] = is_masked;
  extra["has_pii_map"] = has_pii_map;
  logger.info("Starting PII-aware retrieval", extra);
}

// hybrid picks the message: true after the two fused queries, false after the single query.
void log_completed(const zorv_core::utils::Logger& logger, bool hybrid, std::size_t retrieved,
                   std::size_t entities, bool is_masked) {
  Json extra = Json::object();
  extra["retrieved_count"] = retrieved;
  extra["pii_entities_detected"] = entities;
  extra["is_masked"] = is_masked;
  logger.info(
      hybrid ? "Completed PII-aware retrieval (hybrid)" : "Completed PII-aware retrieval (semantic-only)",
      extra);
}

// The chunk is dereferenced, so callers pass only non-null chunks; _deanonymize_chunks checks for
// null first.
void log_malformed(const zorv_core::utils::Logger& logger, const ChunkPtr& chunk) {
  Json extra = Json::object();
  extra["chunk_id"] = chunk->id;
  logger.warning("Malformed pii_map detected during de-anonymization; returning chunk unchanged", extra);
}

std::vector<double> initial_weights(const std::optional<std::vector<double>>& weights) {
  // Without given weights, DEFAULT_WEIGHTS is copied; the constructor validates either result.
  return weights ? *weights : std::vector<double>(DEFAULT_WEIGHTS.begin(), DEFAULT_WEIGHTS.end());
}

}  // namespace

PIIAwareRetriever::PIIAwareRetriever(std::shared_ptr<BaseVectorDataStore> data_store_given,
                                     std::shared_ptr<pii_resolver::BasePIIResolver> resolver,
                                     std::optional<std::vector<double>> weights_given,
                                     std::int64_t rank_constant_given, std::int64_t min_candidate_given,
                                     std::string metadata_entities_field_given)
    : BaseVectorRetriever(std::move(data_store_given)) {
  // The warning is logged before any check, so a constructor call that throws still logs it once.
  zorv_core::utils::log_deprecation_once(
      "PIIAwareRetriever", "0.6.0", "0.7.0",
      "PIIAwareRetriever from zorv_retrieval.retriever.vector_retriever.pii_aware_retriever is deprecated. "
      "Use "
      "PIIAwareRetriever from zorv_retrieval.retriever.pii_aware_retriever instead, which provides the same "
      "functionality with support for the new BaseRetriever API and batch queries.");
  // A null resolver is rejected before any other field is set.
  if (!resolver) throw zorv_host::ValueError("`pii_resolver` must be an instance of BasePIIResolver");
  pii_resolver = std::move(resolver);
  weights = validate_weights(initial_weights(weights_given), &_logger());
  // The validated rank constant and min_candidate come back as a pair, unpacked into both members.
  std::tie(rank_constant, min_candidate) =
      validate_retrieval_params(rank_constant_given, min_candidate_given);
  metadata_entities_field = std::move(metadata_entities_field_given);
}

std::vector<ChunkPtr> PIIAwareRetriever::weighted_reciprocal_rank(
    const std::vector<std::vector<ChunkPtr>>& doc_lists) const {
  return utils::weighted_reciprocal_rank(doc_lists, weights, rank_constant);
}

// Without existing filters, the entity filter is used alone. Otherwise the dialect merge is tried.
// On a ValueError (no store or an unsupported one included), it warns and falls back to a dict
// update in which the entity filter's keys win.
Dict PIIAwareRetriever::_merge_entity_filter(const Dict& retrieval_params, const Value& entity_filter) const {
  Dict filtered_params = retrieval_params;
  const Value existing = filtered_params.get("filters");
  if (existing.is_none()) {
    filtered_params.set("filters", entity_filter);
    return filtered_params;
  }
  // The dialect is kept outside the try so the warning can name it when the merge itself failed,
  // or say "unknown" when the lookup failed.
  std::optional<FilterDialect> dialect;
  try {
    // A null store raises inside the try, so it takes the fallback route rather than escaping.
    if (!data_store) throw zorv_host::ValueError("Unsupported datastore type: NoneType");
    dialect = get_filter_dialect(*data_store);
    filtered_params.set("filters", merge_filters(existing, entity_filter, *dialect));
    return filtered_params;
  } catch (const zorv_host::ValueError&) {
    _logger().warning("Failed to merge filters with dialect '" +
                      (dialect ? std::string(to_string(*dialect)) : std::string("unknown")) +
                      "'; falling back to legacy dict merge.");
  }
  // The fallback needs two dicts; otherwise these errors propagate uncaught from this method.
  if (!existing.is_dict()) {
    throw zorv_host::AttributeError("'" + existing.type_name() + "' object has no attribute 'update'");
  }
  if (!entity_filter.is_dict()) {
    throw zorv_host::TypeError("'" + entity_filter.type_name() + "' object is not iterable");
  }
  Dict merged = existing.as_dict();
  // Keys in the entity filter replace equal keys: existing {a: 1, b: 2} with entity {b: 3} gives
  // {a: 1, b: 3}.
  merged.update(entity_filter.as_dict());
  filtered_params.set("filters", std::move(merged));
  return filtered_params;
}

zorv_host::Task<std::vector<ChunkPtr>> PIIAwareRetriever::_retrieve(std::string query, std::int64_t top_k,
                                                                    std::optional<Dict> retrieval_params,
                                                                    EventEmitterPtr, std::optional<double>) {
  // Absent and empty params both become an empty Dict.
  Dict params = retrieval_params && !retrieval_params->empty() ? std::move(*retrieval_params) : Dict{};
  PIIMap pii_map = pii_map_argument(params.get("pii_map"));
  const bool is_masked = zorv_host::truthy(params.get("is_masked"));
  log_start(_logger(), top_k, is_masked, !pii_map.empty());

  // Local copies keep the resolver and store alive across every suspension, even if the members
  // change meanwhile.
  auto resolver = pii_resolver;
  auto store = data_store;
  auto anonymized = co_await resolver->process_query(std::move(query), std::move(pii_map), is_masked);
  const auto& entities = anonymized.pii_entities;
  // No entities: a single unfiltered query with the full top_k and the params as given.
  if (entities.empty()) {
    auto results = co_await ask_store(store, anonymized.anonymized_query, top_k, std::move(params));
    auto chunks = co_await _deanonymize_chunks(std::move(results));
    log_completed(_logger(), false, chunks.size(), entities.size(), is_masked);
    co_return chunks;
  }

  // Half of top_k, rounded up: top_k 5 gives 3, then min_candidate wins if it is larger.
  const auto half = static_cast<std::int64_t>(std::ceil(static_cast<double>(top_k) / 2.0));
  const std::int64_t per_search_k = std::max(min_candidate, half);
  const Value entity_filter =
      create_entity_filter_legacy(entities, store.get(), metadata_entities_field, &_logger());
  // The params are copied into filtered_params, so params itself can still be moved into the
  // unfiltered query below.
  Dict filtered_params = _merge_entity_filter(params, entity_filter);

  // The filtered query comes first, so its list becomes the first rank list and meets weights[0].
  auto [filtered, plain] = co_await zorv_host::gather(
      ask_store(store, anonymized.anonymized_query, per_search_k, std::move(filtered_params)),
      ask_store(store, anonymized.anonymized_query, per_search_k, std::move(params)));
  auto fused = weighted_reciprocal_rank({std::move(filtered), std::move(plain)});
  // A negative top_k clamps to 0 and keeps nothing.
  const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(top_k, 0));
  if (keep < fused.size()) fused.resize(keep);
  auto chunks = co_await _deanonymize_chunks(std::move(fused));
  log_completed(_logger(), true, chunks.size(), entities.size(), is_masked);
  co_return chunks;
}

// Restores each chunk in order through the resolver. A chunk whose restoration throws is kept as
// it came; a null entry instead stops the whole call.
zorv_host::Task<std::vector<ChunkPtr>> PIIAwareRetriever::_deanonymize_chunks(std::vector<ChunkPtr> chunks) {
  auto resolver = pii_resolver;
  std::vector<ChunkPtr> restored;
  restored.reserve(chunks.size());
  for (auto& chunk : chunks) {
    // The result starts as the original chunk, so a failed restoration leaves it in place.
    ChunkPtr result = chunk;
    try {
      result = co_await resolver->deanonymize_chunk(chunk);
    } catch (const zorv_host::Exception&) {
      // A null entry from the store has no id to report, and nothing to keep.
      if (!chunk) throw zorv_host::none_has_no_attribute("id");
      log_malformed(_logger(), chunk);
    }
    restored.push_back(std::move(result));
  }
  co_return restored;
}

}  // namespace zorv_retrieval::retriever::vector_retriever

#pragma GCC diagnostic pop
