/*
 * Adapts the in-memory store to the first-generation interface. Each search checks its inputs and
 * builds the keywords the capability's `retrieve` takes: "query", "filters", and "options" holding
 * a QueryOptions made from top_k. It then forwards them to the vector or the full-text capability.
 * Every parameter other than "filters" is ignored.
 */
#include "zorv_datastore/vector_data_store/in_memory_vector_data_store.hpp"

#include <utility>

#include "zorv_datastore/constants.hpp"
#include "zorv_datastore/core/filters/schema.hpp"
#include "zorv_host/errors.hpp"

namespace zorv_datastore::vector_data_store {
namespace {

using core::filters::FilterNode;
using core::filters::QueryOptions;
using zorv_host::Kwargs;
using zorv_host::Value;

Value filter_of(const zorv_host::Dict& params, std::string_view operation) {
  Value filter = params.get("filters");
  // None passes through as "no filter". Any other non-FilterNode value, such as a raw dictionary,
  // is a TypeError naming the operation and the value's type.
  if (!filter.is_none() && !filter.is<FilterNode>()) {
    throw zorv_host::TypeError(std::string(operation) +
                               "() parameter 'filters' must be FilterClause, QueryFilter or None, not " +
                               filter.type_name());
  }
  return filter;
}

Kwargs search(std::string query, std::int64_t top_k, Value filter) {
  // Zero is allowed and reaches the store, which then returns no chunks; only negative counts are
  // refused.
  if (top_k < 0) throw zorv_host::ValueError("`top_k` must be greater than or equal to 0");
  return Kwargs{{"query", std::move(query)},
                {"filters", std::move(filter)},
                {"options", std::make_shared<QueryOptions>(top_k)}};
}

}  // namespace

InMemoryVectorDataStore::InMemoryVectorDataStore(std::shared_ptr<data_store::InMemoryDataStore> store)
    : store_(std::move(store)) {
  if (!store_) throw zorv_host::ValueError("InMemoryVectorDataStore needs an in-memory data store");
}

zorv_host::Task<std::vector<ChunkPtr>> InMemoryVectorDataStore::query(std::string query, std::int64_t top_k,
                                                                      zorv_host::Dict retrieval_params) {
  auto kwargs = search(std::move(query), top_k, filter_of(retrieval_params, "query"));
  auto store = store_;  // the search may outlive a caller that drops this store
  co_return co_await store->vector().retrieve(std::move(kwargs));
}

zorv_host::Task<std::vector<ChunkPtr>> InMemoryVectorDataStore::bm25_query(zorv_host::Kwargs kwargs) {
  const Value* query = kwargs.find("query");
  // A missing "query" and a "query" of the wrong type raise separate TypeErrors, each naming the
  // argument.
  if (!query) throw zorv_host::TypeError("bm25_query() missing required keyword argument 'query'");
  if (!query->is_str())
    throw zorv_host::TypeError("bm25_query() argument 'query' must be str, not " + query->type_name());
  // DEFAULT_TOP_K applies only when the key is absent; a present non-integer such as 2.5 is a
  // TypeError.
  const Value top_k = kwargs.get("top_k", DEFAULT_TOP_K);
  if (!top_k.is_int())
    throw zorv_host::TypeError("bm25_query() argument 'top_k' must be int, not " + top_k.type_name());
  // The filter is read from the same keywords, so extra keywords such as "is_masked" are ignored.
  auto search_kwargs = search(query->as_str(), top_k.as_int(), filter_of(kwargs, "bm25_query"));
  auto store = store_;
  co_return co_await store->fulltext().retrieve(std::move(search_kwargs));
}

}  // namespace zorv_datastore::vector_data_store
