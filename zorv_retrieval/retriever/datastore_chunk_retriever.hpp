#pragma once
// The base of the retrievers that search one data store and answer each query with chunks.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "zorv_datastore/core/filters/schema.hpp"
#include "zorv_datastore/data_store/base.hpp"
#include "zorv_retrieval/retriever/retriever.hpp"

namespace zorv_retrieval::retriever {

using zorv_core::schema::ChunkPtr;
using zorv_datastore::core::filters::FilterNodePtr;

using DataStorePtr = std::shared_ptr<zorv_datastore::data_store::BaseDataStore>;

// REQUIRES: the store is shared: the retriever and every call on it hold it.
class DatastoreChunkRetriever : public BaseRetriever<std::vector<ChunkPtr>> {
 public:
  // The store searched by every retrieval; shared with the caller.
  DataStorePtr data_store;

 protected:
  // TypeError "`data_store` must be an instance of BaseDataStore, got NoneType" for a null store.
  explicit DatastoreChunkRetriever(DataStorePtr data_store);

  // Raises ValueError "`data_store` must have <name> capability registered. Registered
  // capabilities: <list>" when the store lacks `type`.
  void _require_capability(zorv_datastore::data_store::CapabilityType type) const;

  // The chunks whose score is present and at least `threshold`, in order; all of them when there
  // is no threshold.
  static std::vector<ChunkPtr> _apply_threshold_filter(std::vector<ChunkPtr> results,
                                                       std::optional<double> threshold);

  // QueryOptions with `limit` = `top_k`, or none (the store's default) when there is no `top_k`.
  static zorv_datastore::core::filters::QueryOptionsPtr _create_query_options(
      std::optional<std::int64_t> top_k);

  // The typed parameters as keyword arguments, followed by the caller's own (a name given twice is
  // the host's TypeError).
  static zorv_host::Kwargs _keywords(FilterNodePtr query_filter, std::optional<std::int64_t> top_k,
                                     zorv_host::Kwargs extra);
  static zorv_host::Kwargs _keywords(FilterNodePtr query_filter, std::optional<std::int64_t> top_k,
                                     std::optional<double> threshold, zorv_host::Kwargs extra);

  // One search through `capability` with "query", "filters" and "options" fixed ahead of the
  // caller's keywords (so a caller's own "filters" or "options" is a TypeError), then the
  // inclusive threshold. Reads "query_filter", "top_k" and "threshold" out of `kwargs`.
  zorv_host::Task<std::vector<ChunkPtr>> _search_with_threshold(
      zorv_datastore::data_store::CapabilityType capability, std::optional<std::string> query,
      zorv_host::Kwargs kwargs);

  // `_search_with_threshold` for every query of a non-empty batch through one `retrieve_batch`
  // of a capability that answers batches together: the same keywords, results and failures.
  zorv_host::Task<std::vector<std::vector<ChunkPtr>>> _search_batch_with_threshold(
      zorv_datastore::data_store::CapabilityType capability, std::vector<std::string> queries,
      zorv_host::Kwargs kwargs);

 private:
  // The store's keywords of a search with a threshold, and the threshold: takes "query_filter",
  // "top_k" and "threshold" out of `kwargs`; the keywords are those of `call` (the query, for a
  // single search), then "filters" and "options", then the rest of `kwargs`.
  struct ThresholdSearch {
    zorv_host::Kwargs call;
    std::optional<double> threshold;
  };
  static ThresholdSearch _threshold_search(zorv_host::Kwargs kwargs, zorv_host::Kwargs call);
};

// The retrievers over one capability that always pass "query" (None included), refuse the caller's
// own "filters" or "options", and cut by the inclusive threshold: the vector and hybrid retrievers.
template <zorv_datastore::data_store::CapabilityType Capability>
class ThresholdChunkRetriever : public DatastoreChunkRetriever {
 public:
  using DatastoreChunkRetriever::retrieve;
  // Chunks in the store's order, those scoring below `threshold` (or unscored) left out when a
  // threshold is given. `top_k` becomes the store's limit; `kwargs` go to the store unchanged.
  zorv_host::Task<std::vector<ChunkPtr>> retrieve(std::optional<std::string> query,
                                                  FilterNodePtr query_filter,
                                                  std::optional<std::int64_t> top_k = std::nullopt,
                                                  std::optional<double> threshold = std::nullopt,
                                                  zorv_host::Kwargs kwargs = {}) {
    return retrieve(std::move(query),
                    _keywords(std::move(query_filter), top_k, threshold, std::move(kwargs)));
  }
  zorv_host::Task<std::vector<std::vector<ChunkPtr>>> retrieve(
      std::vector<std::string> queries, FilterNodePtr query_filter,
      std::optional<std::int64_t> top_k = std::nullopt, std::optional<double> threshold = std::nullopt,
      zorv_host::Kwargs kwargs = {}) {
    return retrieve(std::move(queries),
                    _keywords(std::move(query_filter), top_k, threshold, std::move(kwargs)));
  }

 protected:
  // TypeError for a null store; ValueError when the store lacks the capability.
  explicit ThresholdChunkRetriever(DataStorePtr data_store) : DatastoreChunkRetriever(std::move(data_store)) {
    _require_capability(Capability);
  }

  zorv_host::Task<std::vector<ChunkPtr>> _retrieve_single(std::optional<std::string> query,
                                                          zorv_host::Kwargs kwargs) override {
    return _search_with_threshold(Capability, std::move(query), std::move(kwargs));
  }
};

extern template class ThresholdChunkRetriever<zorv_datastore::data_store::CapabilityType::VECTOR>;
extern template class ThresholdChunkRetriever<zorv_datastore::data_store::CapabilityType::HYBRID>;

// The framework road's "top_k" / "threshold": None or a number, else TypeError naming the key.
std::optional<std::int64_t> optional_int_argument(const zorv_host::Value& value, std::string_view name);
std::optional<double> optional_float_argument(const zorv_host::Value& value, std::string_view name);

}  // namespace zorv_retrieval::retriever
