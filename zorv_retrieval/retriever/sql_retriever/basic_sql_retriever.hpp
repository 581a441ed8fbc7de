#pragma once
// Runs one SQL query on an SQL data store and, when it fails, has a language model repair it.
//
//   auto store = std::make_shared<SQLiteDataStore>();
//   store->execute_script("CREATE TABLE t(a); INSERT INTO t VALUES (1)");
//   auto retriever = std::make_shared<BasicSQLRetriever>(store, repairer, nullptr, 2);
//   SQLRetrievalResult result = co_await retriever->retrieve("SELECT a FROM t");

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_core/utils/logger_manager.hpp"
#include "zorv_retrieval/retriever/sql_retriever/sql_retriever.hpp"

namespace zorv_retrieval::retriever::sql_retriever {

// A prompt for the request processor that repairs a failed query; its variables are {query} and
// {error_message}.
inline constexpr std::string_view DEFAULT_RETRYER_SYSTEM_PROMPT =
    "<SYSTEM INSTRUCTION>\n"
    "You are an expert SQL troubleshooter. Fix SQL queries based on provided error messages.\n"
    "\n"
    "Guidelines:\n"
    "1. Analyze the query and error message to identify issues.\n"
    "2. Correct syntax, references, and logic while optimizing the query.\n"
    "3. Provide assumptions if context is missing.\n"
    "4. Ensure the corrected query resolves the error.\n"
    "\n"
    "Input:\n"
    "- Query: {query}\n"
    "- Error Message: {error_message}\n"
    "\n"
    "Output:\n"
    "- Corrected SQL query.\n"
    "</SYSTEM INSTRUCTION>";

// A retrieval makes at most `max_retries` + 1 attempts. An attempt preprocesses the current query
// and runs it on the store; when that fails with an error of the host's Exception kind, the model
// is asked for a repair, which (cleaned of white space and one ```sql fence) becomes the current
// query of the next attempt. The caller's own query runs as given; a repaired query runs only
// when it is one read-only statement in the store's dialect (`utils::check_read_only`), else the
// refusal counts as that attempt's failure and the store never sees it.
//
// REQUIRES: one event loop per instance. A retrieval holds the retriever (when owned by
// `std::shared_ptr`), and so its data store and request processor, until it ends.
class BasicSQLRetriever : public BaseSQLRetriever {
 public:
  // ValueError "lm_request_processor must be provided when max_retries is greater than 0." for
  // repairs without a request processor.
  explicit BasicSQLRetriever(
      std::shared_ptr<BaseSQLDataStore> sql_data_store,
      zorv_inference::request_processor::LMRequestProcessorPtr lm_request_processor = nullptr,
      Extractor extract_func = {}, int max_retries = 0, Preprocessor preprocess_query_func = {},
      std::vector<std::string> allowed_functions = {});

  std::string type_name() const override { return "BasicSQLRetriever"; }

  // Each failed attempt logs "Query execution failed on attempt <i>: <error>" at debug level (i
  // from 0), and a refused repair a warning. A repair request gets "query" (the failed query
  // before preprocessing) and "error_message", which `prompt_kwargs` entries of the same names
  // replace, followed by the other entries. Returns the table as the store gave it, or the pair
  // of the query that succeeded (before preprocessing) and the table.
  //
  // Raises ValueError "Failed to retrieve data after <max_retries + 1> attempts." (no cause) when
  // every attempt failed, at once for a negative `max_retries`; ValueError "Expected a string but
  // got <class '...'>: <value>", caused by the execution error, for a repair that extracts to no
  // string. Errors of the request processor, of `extract_func` and of the clean-up end the call
  // as they are; cancellation passes through at once, without a repair.
  zorv_host::Task<SQLRetrievalResult> retrieve(std::string query,
                                               zorv_core::event::EventEmitterPtr event_emitter = nullptr,
                                               std::optional<zorv_host::Dict> prompt_kwargs = std::nullopt,
                                               bool return_query = false) override;

  int max_retries() const noexcept { return max_retries_; }
  // Functions the owner allows a repaired query to call beyond the check's own list (see
  // `utils::check_read_only`); none by default.
  const std::vector<std::string>& allowed_functions() const noexcept { return allowed_functions_; }

 private:
  zorv_host::Task<SQLRetrievalResult> retrieve_with_repair(std::string query,
                                                           std::optional<zorv_host::Dict> prompt_kwargs,
                                                           bool return_query);
  // The logger named after the concrete class.
  const zorv_core::utils::Logger& logger() const;

  int max_retries_;
  std::vector<std::string> allowed_functions_;
  mutable std::shared_ptr<zorv_core::utils::Logger> logger_;
};

}  // namespace zorv_retrieval::retriever::sql_retriever
