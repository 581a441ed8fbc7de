/*
 * Turns a retrieval result into a host value, and implements the base SQL retriever's constructor,
 * its kwargs entry and its default extractor. `_run` checks and unpacks the kwargs, awaits the
 * subclass's `retrieve`, and passes the result to `sql_result_to_value`. The constructor fills any
 * empty callable with a default, so callers of the accessors never need to test them first.
 */
#include "zorv_retrieval/retriever/sql_retriever/sql_retriever.hpp"

#include <utility>

#include "zorv_host/text.hpp"
#include "zorv_retrieval/query_transformer/query_transformer.hpp"

namespace zorv_retrieval::retriever::sql_retriever {

using zorv_host::Value;

Value sql_result_to_value(const SQLRetrievalResult& result) {
  // The variant has only two alternatives. Once the table-only case is ruled out, the pair must be
  // the one held.
  if (const auto* table = std::get_if<DataFramePtr>(&result)) return Value(*table);
  const auto& [query, table] = std::get<std::pair<std::string, DataFramePtr>>(result);
  return Value(zorv_host::List{Value(query), Value(table)});
}

// An empty std::function throws when it is called. Putting defaults in here means `extract_func()`
// and `preprocess_query_func()` always return something callable.
BaseSQLRetriever::BaseSQLRetriever(
    std::shared_ptr<BaseSQLDataStore> sql_data_store,
    zorv_inference::request_processor::LMRequestProcessorPtr lm_request_processor, Extractor extract_func,
    Preprocessor preprocess_query_func)
    : sql_data_store_(std::move(sql_data_store)),
      lm_request_processor_(std::move(lm_request_processor)),
      extract_func_(extract_func ? std::move(extract_func)
                                 : Extractor(&BaseSQLRetriever::_default_extract_func)),
      preprocess_query_func_(preprocess_query_func
                                 ? std::move(preprocess_query_func)
                                 : Preprocessor([](const std::string& query) { return query; })) {}

zorv_host::Task<Value> BaseSQLRetriever::_run(zorv_host::Kwargs kwargs) {
  const Value* query = kwargs.find("query");
  if (!query || !query->is_str() || zorv_host::is_blank(query->as_str())) {
    throw zorv_host::ValueError(
        "The input kwargs for retriever must include a non-empty `query` key of type `str`.");
  }
  zorv_core::event::EventEmitterPtr emitter;
  // A missing key and an explicit None both leave the emitter null.
  if (const Value* given = kwargs.find("event_emitter"); given && !given->is_none()) {
    if (!given->is<zorv_core::event::EventEmitter>()) {
      throw zorv_host::TypeError("`event_emitter` must be an EventEmitter or None, got " +
                                 given->type_name());
    }
    emitter = given->as<zorv_core::event::EventEmitter>();
  }
  std::optional<zorv_host::Dict> prompt_kwargs;
  if (const Value* given = kwargs.find("prompt_kwargs"); given && !given->is_none()) {
    if (!given->is_dict()) {
      throw zorv_host::TypeError("`prompt_kwargs` must be a dict or None, got " + given->type_name());
    }
    prompt_kwargs = given->as_dict();
  }
  const Value* return_query = kwargs.find("return_query");
  // A missing "return_query" means false. Any truthy value counts as true, for example the integer
  // 1 in the tests.
  const bool wants_query = return_query != nullptr && zorv_host::truthy(*return_query);
  // Nothing else reads the emitter or the prompt variables after this point, so they are moved
  // into `retrieve` rather than copied.
  co_return sql_result_to_value(
      co_await retrieve(query->as_str(), std::move(emitter), std::move(prompt_kwargs), wants_query));
}

Value BaseSQLRetriever::_default_extract_func(const Value& result) {
  if (result.is_str()) return result;
  throw zorv_host::ValueError("Unexpected LM output type: " + query_transformer::detail::type_text(result));
}

}  // namespace zorv_retrieval::retriever::sql_retriever
