/*
 * Implements the shared machinery of the chunk retrievers that search one data store: checking the
 * store and its capabilities, turning typed parameters into keyword arguments, translating those
 * keywords into one store search, and cutting the results by score. A typed `retrieve` builds
 * keywords with `_keywords`. `_search_with_threshold`, or its batch form, then takes
 * "query_filter", "top_k" and "threshold" out through `_threshold_search`, calls the capability's
 * `retrieve` or `retrieve_batch` with "filters" and "options", and filters each result list by the
 * threshold. The vector and hybrid threshold retrievers are instantiated here once.
 */
#include "zorv_retrieval/retriever/datastore_chunk_retriever.hpp"

#include <string>

#include "zorv_retrieval/constants.hpp"

namespace zorv_retrieval::retriever {

namespace ds = zorv_datastore::data_store;
namespace filters = zorv_datastore::core::filters;

DatastoreChunkRetriever::DatastoreChunkRetriever(DataStorePtr store) : data_store(std::move(store)) {
  // Every later method dereferences `data_store` without checking, so a null store is refused
  // here.
  if (!data_store) throw zorv_host::TypeError("`data_store` must be an instance of BaseDataStore, got NoneType");
}

void DatastoreChunkRetriever::_require_capability(ds::CapabilityType type) const {
  const auto& capabilities = data_store->registered_capabilities();
  if (!capabilities.contains(type)) {
    throw zorv_host::ValueError(
        "`data_store` must have " + std::string(ds::to_string(type)) +
        " capability registered. Registered capabilities: " + capabilities.to_string());
  }
}

std::vector<ChunkPtr> DatastoreChunkRetriever::_apply_threshold_filter(std::vector<ChunkPtr> results,
                                                                       std::optional<double> threshold) {
  // With no threshold the list goes back as it came, unscored chunks and null entries included.
  if (!threshold) return results;
  std::vector<ChunkPtr> kept;
  for (auto& chunk : results) {
    // A store that answers with a null entry broke its contract; say so instead of crashing.
    if (!chunk) throw zorv_host::none_has_no_attribute("score");
    // The comparison is inclusive: with threshold 0.5, scores 0.7, 0.49, 0.5 and none keep only
    // 0.7 and 0.5. A NaN score fails `>=` and is dropped too.
    if (chunk->score && *chunk->score >= *threshold) kept.push_back(std::move(chunk));
  }
  return kept;
}

filters::QueryOptionsPtr DatastoreChunkRetriever::_create_query_options(std::optional<std::int64_t> top_k) {
  // An absent `top_k` gives null options, so the store uses its own default; zero is a real limit
  // of zero.
  if (!top_k) return nullptr;
  return std::make_shared<filters::QueryOptions>(*top_k);
}

zorv_host::Kwargs DatastoreChunkRetriever::_keywords(FilterNodePtr query_filter,
                                                     std::optional<std::int64_t> top_k,
                                                     zorv_host::Kwargs extra) {
  zorv_host::Kwargs kwargs;
  kwargs.set(std::string(PARAM_QUERY_FILTER), zorv_host::Value(std::move(query_filter)));
  kwargs.set(std::string(PARAM_TOP_K), zorv_host::Value(top_k));
  kwargs.merge_new(std::move(extra));
  return kwargs;
}

zorv_host::Kwargs DatastoreChunkRetriever::_keywords(FilterNodePtr query_filter,
                                                     std::optional<std::int64_t> top_k,
                                                     std::optional<double> threshold,
                                                     zorv_host::Kwargs extra) {
  // The caller's extras are held back here and merged after "threshold", so the order stays
  // query_filter, top_k, threshold, then the caller's own keywords.
  zorv_host::Kwargs kwargs = _keywords(std::move(query_filter), top_k, {});
  kwargs.set(std::string(PARAM_THRESHOLD), zorv_host::Value(threshold));
  kwargs.merge_new(std::move(extra));
  return kwargs;
}

DatastoreChunkRetriever::ThresholdSearch DatastoreChunkRetriever::_threshold_search(zorv_host::Kwargs kwargs,
                                                                                 zorv_host::Kwargs call) {
  zorv_host::Value query_filter = kwargs.pop(PARAM_QUERY_FILTER);
  // Each value is taken out so it does not reach the store under its own name; a wrong type raises
  // TypeError naming the key.
  auto top_k = optional_int_argument(kwargs.pop(PARAM_TOP_K), PARAM_TOP_K);
  auto threshold = optional_float_argument(kwargs.pop(PARAM_THRESHOLD), PARAM_THRESHOLD);
  call.set("filters", std::move(query_filter));
  call.set("options", zorv_host::Value(_create_query_options(top_k)));
  // The caller's remaining keywords come after "filters" and "options", so a name that clashes
  // with those two is refused rather than overriding them.
  call.merge_new(std::move(kwargs));
  return {std::move(call), threshold};
}

zorv_host::Task<std::vector<ChunkPtr>> DatastoreChunkRetriever::_search_with_threshold(
    ds::CapabilityType capability, std::optional<std::string> query, zorv_host::Kwargs kwargs) {
  zorv_host::Kwargs first;
  // "query" is set even when empty, so the store always receives it, as None when there is no
  // query.
  first.set("query", zorv_host::Value(std::move(query)));
  auto search = _threshold_search(std::move(kwargs), std::move(first));
  auto results = co_await data_store->capability(capability).retrieve(std::move(search.call));
  co_return _apply_threshold_filter(std::move(results), search.threshold);
}

zorv_host::Task<std::vector<std::vector<ChunkPtr>>> DatastoreChunkRetriever::_search_batch_with_threshold(
    ds::CapabilityType capability, std::vector<std::string> queries, zorv_host::Kwargs kwargs) {
  // The batch call starts empty because the queries go to `retrieve_batch` as a separate argument.
  auto search = _threshold_search(std::move(kwargs), {});
  auto batch = co_await data_store->capability(capability).retrieve_batch(std::move(queries), std::move(search.call));
  // The same threshold cuts each query's list in place, keeping the batch's order and length.
  for (auto& results : batch) results = _apply_threshold_filter(std::move(results), search.threshold);
  co_return batch;
}

std::optional<std::int64_t> optional_int_argument(const zorv_host::Value& value, std::string_view name) {
  // For example None gives no value, 5 gives 5, and a string or float raises TypeError.
  if (value.is_none()) return std::nullopt;
  if (value.is_int()) return value.as_int();
  throw zorv_host::TypeError("`" + std::string(name) + "` must be an integer or None, got " +
                             value.type_name());
}

std::optional<double> optional_float_argument(const zorv_host::Value& value, std::string_view name) {
  if (value.is_none()) return std::nullopt;
  // Integers count as numbers here and are converted to double.
  if (value.is_number()) return value.as_float();
  throw zorv_host::TypeError("`" + std::string(name) + "` must be a number or None, got " +
                             value.type_name());
}

// These definitions match the extern template declarations, so other files do not instantiate the
// two retrievers themselves.
template class ThresholdChunkRetriever<ds::CapabilityType::VECTOR>;
template class ThresholdChunkRetriever<ds::CapabilityType::HYBRID>;

}  // namespace zorv_retrieval::retriever
