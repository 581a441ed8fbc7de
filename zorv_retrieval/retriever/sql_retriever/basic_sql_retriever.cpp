/*
 * Implements the repair loop of BasicSQLRetriever: retrieve pins the retriever for the task's life
 * and hands over to retrieve_with_repair, which alternates store queries with model repairs until
 * a query succeeds or the attempts run out. Each attempt runs the preprocess function, then, from
 * the second attempt on, the read-only check, then the store; a host Exception from any of these
 * becomes the error text sent to the request processor. The logger is built on first use and
 * cached in a mutable member.
 */
#include "zorv_retrieval/retriever/sql_retriever/basic_sql_retriever.hpp"

#include <exception>
#include <utility>

#include "zorv_retrieval/query_transformer/query_transformer.hpp"
#include "zorv_retrieval/utils/sql_utils.hpp"

namespace zorv_retrieval::retriever::sql_retriever {

using zorv_host::Task;
using zorv_host::Value;

BasicSQLRetriever::BasicSQLRetriever(
    std::shared_ptr<BaseSQLDataStore> sql_data_store,
    zorv_inference::request_processor::LMRequestProcessorPtr lm_request_processor, Extractor extract_func,
    int max_retries, Preprocessor preprocess_query_func, std::vector<std::string> allowed_functions)
    : BaseSQLRetriever(std::move(sql_data_store), lm_request_processor, std::move(extract_func),
                       std::move(preprocess_query_func)),
      max_retries_(max_retries),
      allowed_functions_(std::move(allowed_functions)) {
  // Only a positive max_retries ever reaches the request processor, so zero or negative counts may
  // go without one.
  if (max_retries_ > 0 && !lm_request_processor) {
    throw zorv_host::ValueError("lm_request_processor must be provided when max_retries is greater than 0.");
  }
}

Task<SQLRetrievalResult> BasicSQLRetriever::retrieve(std::string query, zorv_core::event::EventEmitterPtr,
                                                     std::optional<zorv_host::Dict> prompt_kwargs,
                                                     bool return_query) {
  // weak_from_this().lock() is empty when no shared_ptr owns the retriever; otherwise the owner is
  // held until the task finishes.
  return zorv_host::keep_alive(
      weak_from_this().lock(),
      retrieve_with_repair(std::move(query), std::move(prompt_kwargs), return_query));
}

Task<SQLRetrievalResult> BasicSQLRetriever::retrieve_with_repair(std::string query,
                                                                 std::optional<zorv_host::Dict> prompt_kwargs,
                                                                 bool return_query) {
  const int max_retries = max_retries_;
  std::string current = std::move(query);
  // Attempts run from 0 to max_retries inclusive: max_retries 2 gives 3 attempts, and a negative
  // value runs none and falls straight to the final throw.
  for (int attempt = 0; attempt <= max_retries; ++attempt) {
    std::exception_ptr error;
    std::string message;
    bool refused = false;
    try {
      std::string preprocessed = preprocess_query_func()(current);
      // The caller's own query (attempt 0) is not checked; only model repairs must pass the
      // read-only check.
      if (attempt > 0) {
        // With no store the dialect is empty; the check still runs, and the missing store fails
        // just below.
        const std::string_view dialect = sql_data_store() ? sql_data_store()->dialect() : std::string_view();
        try {
          utils::check_read_only(preprocessed, dialect, allowed_functions_);
        } catch (const zorv_host::ValueError&) {
          // Marks this failure as a refusal so it is also logged as a warning, then rethrows into
          // the outer handler.
          refused = true;
          throw;
        }
      }
      if (!sql_data_store()) throw zorv_host::none_has_no_attribute("query");
      DataFramePtr table = co_await sql_data_store()->query(std::move(preprocessed));
      // The returned query is current, before preprocessing.
      if (return_query) co_return std::pair<std::string, DataFramePtr>(std::move(current), std::move(table));
      co_return table;
    } catch (const zorv_host::Exception& e) {
      error = std::current_exception();
      message = e.what();
    }
    logger().debug("Query execution failed on attempt " + std::to_string(attempt) + ": " + message);
    if (refused)
      logger().warning("Refused to run the repaired query of attempt " + std::to_string(attempt) + ": " +
                       message);
    // The last failure gets no repair request; control goes to the final throw.
    if (attempt == max_retries) break;

    // prompt_kwargs are set after the two defaults, so same-named entries replace query and
    // error_message.
    zorv_host::Dict variables{{"query", current}, {"error_message", std::move(message)}};
    if (prompt_kwargs) {
      for (const auto& [key, value] : *prompt_kwargs) variables.set(key, value);
    }
    const Value output = co_await lm_request_processor()->process(std::move(variables));
    const Value extracted = extract_func()(output);
    if (!extracted.is_str()) {
      // The execution error is attached as the cause.
      throw zorv_host::ValueError("Expected a string but got " +
                                      query_transformer::detail::type_text(extracted) + ": " +
                                      zorv_host::str(extracted),
                                  error);
    }
    // The cleaned repair becomes current, so the next attempt preprocesses, checks and runs it.
    current = utils::format_sql_query(extracted.as_str());
  }
  // The +1 is done in long long so it cannot overflow int; for max_retries -3 the text says -2
  // attempts.
  throw zorv_host::ValueError("Failed to retrieve data after " +
                              std::to_string(static_cast<long long>(max_retries) + 1) + " attempts.");
}

const zorv_core::utils::Logger& BasicSQLRetriever::logger() const {
  // Built on first call and reused afterwards.
  if (!logger_) logger_ = zorv_core::utils::LoggerManager().get_logger(type_name());
  return *logger_;
}

}  // namespace zorv_retrieval::retriever::sql_retriever
