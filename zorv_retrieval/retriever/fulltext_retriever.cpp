/*
 * Turns a query and keywords into one full-text store call: built filter and options first, then
 * the caller's keywords overriding, then the query.
 */
#include "zorv_retrieval/retriever/fulltext_retriever.hpp"

#include "zorv_retrieval/constants.hpp"

namespace zorv_retrieval::retriever {

using zorv_datastore::data_store::CapabilityType;

FulltextRetriever::FulltextRetriever(DataStorePtr data_store) : DatastoreChunkRetriever(std::move(data_store)) {
  _require_capability(CapabilityType::FULLTEXT);
}

zorv_host::Task<std::vector<ChunkPtr>> FulltextRetriever::_retrieve_single(std::optional<std::string> query,
                                                                           zorv_host::Kwargs kwargs) {
  zorv_host::Value query_filter = kwargs.pop(PARAM_QUERY_FILTER);
  // top_k is popped here, so it reaches the store only as the options' limit.
  auto options = _create_query_options(optional_int_argument(kwargs.pop(PARAM_TOP_K), PARAM_TOP_K));

  zorv_host::Kwargs call;
  call.set(std::string(PARAM_FILTERS), std::move(query_filter));
  call.set(std::string(PARAM_OPTIONS), zorv_host::Value(std::move(options)));
  call.update(std::move(kwargs));  // the caller's keywords come last and win
  // Set after the merge, so it replaces any caller "query" keyword; with no query the key is left
  // out.
  if (query) call.set(std::string(PARAM_QUERY), std::move(*query));

  co_return co_await data_store->fulltext().retrieve(std::move(call));
}

}  // namespace zorv_retrieval::retriever
