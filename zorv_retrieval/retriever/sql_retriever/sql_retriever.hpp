#pragma once
// The base of the retrievers that run SQL on an SQL data store: their collaborators, the framework
// entry and the abstract `retrieve`.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "zorv_core/event/event_emitter.hpp"
#include "zorv_core/schema/component.hpp"
#include "zorv_datastore/sql_data_store/sql_data_store.hpp"
#include "zorv_host/event_loop.hpp"
#include "zorv_host/value.hpp"
#include "zorv_inference/request_processor/lm_request_processor.hpp"

namespace zorv_retrieval::retriever::sql_retriever {

using zorv_datastore::sql_data_store::BaseSQLDataStore;
using zorv_datastore::sql_data_store::DataFramePtr;

// A retrieval's result: the data store's table, or, when the query is asked for, the query that
// succeeded and the table.
using SQLRetrievalResult = std::variant<DataFramePtr, std::pair<std::string, DataFramePtr>>;

// The result as the framework road returns it: the table, or the list [query, table].
zorv_host::Value sql_result_to_value(const SQLRetrievalResult& result);

// REQUIRES: one event loop per instance; the base keeps no state after construction. The data
// store and the request processor are shared with the retriever, which holds them for its life.
class BaseSQLRetriever : public zorv_core::schema::Component {
 public:
  // Turns a language model's output into a query (a string) or a list of strings.
  using Extractor = std::function<zorv_host::Value(const zorv_host::Value& result)>;
  // Prepares a query right before it runs.
  using Preprocessor = std::function<std::string(const std::string& query)>;

  // Runs `query` and returns the table, or the pair when `return_query` is true. `event_emitter`
  // is accepted and not used; `prompt_kwargs` adds variables to a repair request.
  virtual zorv_host::Task<SQLRetrievalResult> retrieve(
      std::string query, zorv_core::event::EventEmitterPtr event_emitter = nullptr,
      std::optional<zorv_host::Dict> prompt_kwargs = std::nullopt, bool return_query = false) = 0;

  const std::shared_ptr<BaseSQLDataStore>& sql_data_store() const noexcept { return sql_data_store_; }
  // Null when the retriever has no language model.
  const zorv_inference::request_processor::LMRequestProcessorPtr& lm_request_processor() const noexcept {
    return lm_request_processor_;
  }
  const Extractor& extract_func() const noexcept { return extract_func_; }
  const Preprocessor& preprocess_query_func() const noexcept { return preprocess_query_func_; }

 protected:
  // Stores the collaborators as given; an empty `extract_func` gets `_default_extract_func` and an
  // empty `preprocess_query_func` the identity. Nothing is checked.
  BaseSQLRetriever(std::shared_ptr<BaseSQLDataStore> sql_data_store,
                   zorv_inference::request_processor::LMRequestProcessorPtr lm_request_processor = nullptr,
                   Extractor extract_func = {}, Preprocessor preprocess_query_func = {});

  // The framework road: ValueError "The input kwargs for retriever must include a non-empty
  // `query` key of type `str`." unless "query" is a string that is not blank; the query is passed
  // on unstripped. "event_emitter" (an EventEmitter or None), "prompt_kwargs" (a dict or None) and
  // "return_query" (read for its truth) are optional, with TypeError for a value of another type;
  // other keys are ignored. Returns the table, or the list [query, table].
  zorv_host::Task<zorv_host::Value> _run(zorv_host::Kwargs kwargs) override;

  // The default extractor: a string as it is; ValueError "Unexpected LM output type: <class '...'>"
  // for anything else.
  static zorv_host::Value _default_extract_func(const zorv_host::Value& result);

 private:
  std::shared_ptr<BaseSQLDataStore> sql_data_store_;
  zorv_inference::request_processor::LMRequestProcessorPtr lm_request_processor_;
  Extractor extract_func_;
  Preprocessor preprocess_query_func_;
};

}  // namespace zorv_retrieval::retriever::sql_retriever
