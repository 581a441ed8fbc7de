/*
 * Runs PII-aware vector retrieval. The public retrieve overloads pack their typed arguments into
 * keywords, and _retrieve_single unpacks them into a Request, has the resolver anonymize the
 * query, and chooses a path by whether the resolver reported any entities. With none,
 * _semantic_only_search runs one vector search. With some, _hybrid_search runs an entity-filtered
 * search and a plain search together, fuses them by weighted reciprocal rank and cuts the result
 * to top_k. Both paths then apply the threshold and pass the survivors to _deanonymize_chunks,
 * which restores each chunk through the resolver.
 */
#include "zorv_retrieval/retriever/pii_aware_retriever.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "zorv_datastore/core/filters.hpp"
#include "zorv_host/errors.hpp"
#include "zorv_retrieval/utils/rank_fusion.hpp"

namespace zorv_retrieval::retriever {

namespace ds = zorv_datastore::data_store;
namespace filters = zorv_datastore::core::filters;
using pii_resolver::PIIMap;
using zorv_host::Json;
using zorv_host::Kwargs;
using zorv_host::Value;

// One retrieval's own values.
struct PIIAwareRetriever::Request {
  // The query text as the resolver returned it; every store search uses this text, never the
  // caller's original.
  std::string anonymized_query;
  // Entities the resolver reported; an empty list selects the semantic-only path, and its size is
  // logged as pii_entities_detected.
  std::vector<std::string> pii_entities;
  // None or a FilterNode, as enforced by query_filter_argument; kept as a Value so that None
  // passes to the store unchanged.
  Value query_filter;
  // Unset means no cut after fusion; on the semantic path it goes straight into
  // _create_query_options, and the test then sees None options at the store.
  std::optional<std::int64_t> top_k;
  std::optional<double> threshold;
  // The raw keyword value; the resolver receives only its truth value, while the logs record it as
  // JSON.
  Value is_masked;
};

namespace {

// Converts the typed map to a host Dict for the keyword road; an absent map becomes None, which
// pii_map_argument later reads back as an empty map.
Value pii_map_value(const std::optional<PIIMap>& map) {
  if (!map) return Value();
  zorv_host::Dict dict;
  for (const auto& [entity, token] : *map) dict.set(entity, token);
  return dict;
}

// Rejects anything but None or a FilterNode with a TypeError naming its type, before the resolver
// is called.
Value query_filter_argument(Value value) {
  if (!value.is_none() && !value.is<filters::FilterNode>()) {
    throw zorv_host::TypeError("`query_filter` must be a FilterClause, QueryFilter or None, got " +
                               value.type_name());
  }
  return value;
}

// An is_masked value with no JSON form is logged as its repr, so a logging call cannot raise this
// TypeError.
Json json_or_null(const Value& value) {
  try {
    return value.to_json();
  } catch (const zorv_host::TypeError&) {
    return Json(zorv_host::repr(value));
  }
}

// Logging stays out of the coroutine bodies: g++ 12 mishandles string-literal arguments of
// templates there.
void log_start(const zorv_core::utils::Logger& logger, std::optional<std::int64_t> top_k,
               const Value& is_masked, bool has_pii_map) {
  Json extra = Json::object();
  // A missing top_k is logged as JSON null.
  extra["top_k"] = top_k ? Json(*top_k) : Json(nullptr);
  extra["is_masked"] = json_or_null(is_masked);
  // False both for a None map and for an empty one, because it reflects the parsed map.
  extra["has_pii_map"] = has_pii_map;
  logger.info("Starting PII-aware retrieval", extra);
}

void log_completed(const zorv_core::utils::Logger& logger, bool hybrid, std::size_t retrieved,
                   std::size_t entities, const Value& is_masked) {
  Json extra = Json::object();
  extra["retrieved_count"] = retrieved;
  extra["pii_entities_detected"] = entities;
  extra["is_masked"] = json_or_null(is_masked);
  logger.info(
      hybrid ? "Completed PII-aware retrieval (hybrid)" : "Completed PII-aware retrieval (semantic-only)",
      extra);
}

// The restoration failures that keep a chunk as the store returned it.
bool keeps_chunk(const zorv_host::Exception& error) {
  // Any other host exception is rethrown by _deanonymize_chunks and ends the whole retrieval.
  return dynamic_cast<const zorv_host::ValueError*>(&error) ||
         dynamic_cast<const zorv_host::TypeError*>(&error) ||
         dynamic_cast<const zorv_host::KeyError*>(&error) ||
         dynamic_cast<const zorv_host::AttributeError*>(&error);
}

void log_malformed(const zorv_core::utils::Logger& logger, const ChunkPtr& chunk,
                   const zorv_host::Exception& error) {
  Json extra = Json::object();
  extra["chunk_id"] = chunk->id;
  extra["error_type"] = error.kind();
  extra["error"] = error.what();
  logger.warning("Malformed pii_map detected during de-anonymization; returning chunk unchanged.", extra);
}

// Store keywords are query, filters and options, then the caller's extra keywords; the header
// documents that an extra named filters or options raises the host's duplicate-keyword TypeError.
Kwargs search_keywords(const std::string& query, Value filter, const filters::QueryOptionsPtr& options,
                       const Kwargs& extra) {
  Kwargs kwargs;
  kwargs.set("query", query);
  kwargs.set("filters", std::move(filter));
  kwargs.set("options", Value(options));
  kwargs.merge_new(extra);
  return kwargs;
}

// One vector search; the store is held by the call, which may outlive a failed gather.
zorv_host::Task<std::vector<ChunkPtr>> search(std::shared_ptr<ds::BaseDataStore> store, Kwargs kwargs) {
  co_return co_await store->vector().retrieve(std::move(kwargs));
}

std::vector<double> initial_weights(const std::optional<std::vector<double>>& weights) {
  // Without caller weights, DEFAULT_WEIGHTS is used; the test shows the constructed retriever then
  // holds 0.2 for filtered and 0.8 for semantic.
  return weights ? *weights : std::vector<double>(DEFAULT_WEIGHTS.begin(), DEFAULT_WEIGHTS.end());
}

}  // namespace

// The checks run in the order the test pins: a null store is rejected before this body runs, then
// the vector capability is checked, then the resolver, the weights, rank_constant and
// min_candidate.
PIIAwareRetriever::PIIAwareRetriever(DataStorePtr data_store_given,
                                     std::shared_ptr<pii_resolver::BasePIIResolver> resolver,
                                     std::optional<std::vector<double>> weights_given,
                                     std::int64_t rank_constant_given, std::int64_t min_candidate_given,
                                     std::string metadata_entities_field_given)
    : DatastoreChunkRetriever(std::move(data_store_given)) {
  // This retriever's refusal ends with a full stop, unlike the one the other retrievers share.
  const auto& capabilities = data_store->registered_capabilities();
  if (!capabilities.contains(ds::CapabilityType::VECTOR)) {
    throw zorv_host::ValueError(
        "`data_store` must have vector capability registered. Registered capabilities: " +
        capabilities.to_string() + ".");
  }
  // This runs after the capability check, so a store without vector search is reported even when
  // the resolver is also null.
  if (!resolver) throw zorv_host::ValueError("`pii_resolver` must be an instance of BasePIIResolver.");
  pii_resolver = std::move(resolver);
  // Weights are checked, and normalized with a warning through this retriever's logger, before the
  // integer parameters, so bad weights are reported ahead of a bad rank_constant.
  weights = validate_weights(initial_weights(weights_given), &_logger());
  // validate_retrieval_params returns both values unchanged or throws, checking rank_constant
  // first.
  std::tie(rank_constant, min_candidate) =
      validate_retrieval_params(rank_constant_given, min_candidate_given);
  metadata_entities_field = std::move(metadata_entities_field_given);
}

// Builds the same keywords the framework road uses, so both roads reach _retrieve_single through
// the base retrieve.
zorv_host::Task<std::vector<ChunkPtr>> PIIAwareRetriever::retrieve(
    std::optional<std::string> query, FilterNodePtr query_filter, std::optional<std::int64_t> top_k,
    std::optional<double> threshold, std::optional<PIIMap> pii_map, bool is_masked, Kwargs kwargs) {
  Kwargs all = _keywords(std::move(query_filter), top_k, threshold, {});
  all.set("pii_map", pii_map_value(pii_map));
  all.set("is_masked", is_masked);
  all.merge_new(std::move(kwargs));
  return retrieve(std::move(query), std::move(all));
}

// Batch form with identical packing; the test shows one result list per query.
zorv_host::Task<std::vector<std::vector<ChunkPtr>>> PIIAwareRetriever::retrieve(
    std::vector<std::string> queries, FilterNodePtr query_filter, std::optional<std::int64_t> top_k,
    std::optional<double> threshold, std::optional<PIIMap> pii_map, bool is_masked, Kwargs kwargs) {
  Kwargs all = _keywords(std::move(query_filter), top_k, threshold, {});
  all.set("pii_map", pii_map_value(pii_map));
  all.set("is_masked", is_masked);
  all.merge_new(std::move(kwargs));
  return retrieve(std::move(queries), std::move(all));
}

// Weights pair with the lists by position, [filtered, semantic], so callers must keep that order.
std::vector<ChunkPtr> PIIAwareRetriever::weighted_reciprocal_rank(
    const std::vector<std::vector<ChunkPtr>>& doc_lists) const {
  return utils::weighted_reciprocal_rank(doc_lists, weights, rank_constant);
}

// Pops the five PII keywords so that only the remaining ones reach the store.
zorv_host::Task<std::vector<ChunkPtr>> PIIAwareRetriever::_retrieve_single(std::optional<std::string> query,
                                                                           Kwargs kwargs) {
  Request request;
  request.query_filter = query_filter_argument(kwargs.pop("query_filter"));
  request.top_k = optional_int_argument(kwargs.pop("top_k"), "top_k");
  request.threshold = optional_float_argument(kwargs.pop("threshold"), "threshold");
  request.is_masked = kwargs.pop("is_masked", false);
  // A malformed map raises here, before anything is logged or searched.
  PIIMap pii_map = pii_map_argument(kwargs.pop("pii_map"));
  log_start(_logger(), request.top_k, request.is_masked, !pii_map.empty());

  // The local copy of the shared resolver keeps it alive across the await even if the member is
  // reassigned meanwhile.
  auto resolver = pii_resolver;
  // A missing query is sent as the empty string; the test shows a whitespace-only query also
  // reaching the store as the empty string.
  auto anonymized = co_await resolver->process_query(query.value_or(std::string()), std::move(pii_map),
                                                     zorv_host::truthy(request.is_masked));
  request.anonymized_query = std::move(anonymized.anonymized_query);
  request.pii_entities = std::move(anonymized.pii_entities);
  if (request.pii_entities.empty()) co_return co_await _semantic_only_search(request, std::move(kwargs));

  // Example: top_k 7 gives n 7, half = ceil(3.5) = 4 and per_search_k = max(1, 4) = 4; with
  // min_candidate 8 and top_k 10 it is max(8, 5) = 8. A top_k of None or 0 uses PII_DEFAULT_TOP_K.
  const std::int64_t n = request.top_k && *request.top_k != 0 ? *request.top_k : PII_DEFAULT_TOP_K;
  const auto half = static_cast<std::int64_t>(std::ceil(static_cast<double>(n) / 2.0));
  const std::int64_t per_search_k = std::max(min_candidate, half);
  // An any_ clause on the metadata field listing every detected entity.
  FilterNodePtr entity_filter = create_entity_filter(request.pii_entities, metadata_entities_field);
  // With a caller filter, the two are joined by and_ with the caller's filter first, which the
  // test reads as filters[0] and filters[1].
  FilterNodePtr merged_filter =
      request.query_filter.is_none()
          ? entity_filter
          : filters::and_(request.query_filter.as<filters::FilterNode>(), entity_filter);
  co_return co_await _hybrid_search(request, std::move(merged_filter), per_search_k, std::move(kwargs));
}

zorv_host::Task<std::vector<ChunkPtr>> PIIAwareRetriever::_semantic_only_search(const Request& request,
                                                                                Kwargs kwargs) {
  auto results = co_await search(data_store, search_keywords(request.anonymized_query, request.query_filter,
                                                             _create_query_options(request.top_k), kwargs));
  // The threshold is applied before restoration, so chunks it drops are never passed to the
  // resolver.
  auto chunks = co_await _deanonymize_chunks(_apply_threshold_filter(std::move(results), request.threshold));
  log_completed(_logger(), false, chunks.size(), request.pii_entities.size(), request.is_masked);
  co_return chunks;
}

zorv_host::Task<std::vector<ChunkPtr>> PIIAwareRetriever::_hybrid_search(const Request& request,
                                                                         FilterNodePtr merged_filter,
                                                                         std::int64_t per_search_k,
                                                                         Kwargs kwargs) {
  // Both searches share this options object and the extra keywords; only their filters differ.
  auto options = _create_query_options(per_search_k);
  // The entity-filtered search is built first and fused first, so weights[0] applies to its
  // ranking.
  auto filtered =
      search(data_store, search_keywords(request.anonymized_query, Value(merged_filter), options, kwargs));
  auto semantic =
      search(data_store, search_keywords(request.anonymized_query, request.query_filter, options, kwargs));
  auto [filtered_results, semantic_results] =
      co_await zorv_host::gather(std::move(filtered), std::move(semantic));

  // Fusion keeps the store's chunk objects and scores; for a chunk found by both searches, the
  // test shows the filtered search's object being kept.
  auto fused = weighted_reciprocal_rank({std::move(filtered_results), std::move(semantic_results)});
  if (request.top_k) {
    // A negative top_k clamps to 0 and keeps nothing; top_k 0 also keeps nothing here, even though
    // n fell back to the default for the searches.
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(*request.top_k, 0));
    if (keep < fused.size()) fused.resize(keep);
  }
  // The threshold is applied after the cut, to the store's own scores: with top_k 2 and threshold
  // 0.85 the test keeps only C, because A (0.9) was already cut.
  auto chunks = co_await _deanonymize_chunks(_apply_threshold_filter(std::move(fused), request.threshold));
  log_completed(_logger(), true, chunks.size(), request.pii_entities.size(), request.is_masked);
  co_return chunks;
}

// Restores one chunk at a time, awaiting each; the output keeps the input's length and order.
zorv_host::Task<std::vector<ChunkPtr>> PIIAwareRetriever::_deanonymize_chunks(std::vector<ChunkPtr> chunks) {
  auto resolver = pii_resolver;
  std::vector<ChunkPtr> restored;
  restored.reserve(chunks.size());
  for (auto& chunk : chunks) {
    // Starts as the original, so a chunk whose restoration fails with a kept error kind is
    // returned exactly as the store gave it.
    ChunkPtr result = chunk;
    try {
      result = co_await resolver->deanonymize_chunk(chunk);
    } catch (const zorv_host::Exception& error) {
      if (!keeps_chunk(error)) throw;
      // A null entry from the store has no id to report, and nothing to keep.
      if (!chunk) throw zorv_host::none_has_no_attribute("id");
      log_malformed(_logger(), chunk, error);
    }
    restored.push_back(std::move(result));
  }
  co_return restored;
}

}  // namespace zorv_retrieval::retriever
