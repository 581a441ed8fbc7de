/*
 * Turns questions into SQL statements in two stages. `transform` first runs the one-to-one
 * generation for every input and pairs each statement with the input it came from; when generation
 * fails, the error policy supplies the texts instead. It then validates the statements one at a
 * time through `_validate_with_retry`. That method cleans a statement and checks that it parses in
 * the dialect and is read-only; on failure it asks the repair processor for a new statement until
 * the attempts run out.
 */
#include "zorv_retrieval/query_transformer/text_to_sql_query_transformer.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "zorv_core/utils/logger_manager.hpp"
#include "zorv_retrieval/utils/sql_utils.hpp"

namespace zorv_retrieval::query_transformer {

using zorv_host::Dict;
using zorv_host::List;
using zorv_host::Task;
using zorv_host::Value;

namespace {

// Created on first use and shared by every transformer in the process.
const zorv_core::utils::Logger& module_logger() {
  static const std::shared_ptr<zorv_core::utils::Logger> logger =
      zorv_core::utils::LoggerManager().get_logger(
          "zorv_retrieval.query_transformer.text_to_sql_query_transformer");
  return *logger;
}

}  // namespace

TextToSQLQueryTransformer::TextToSQLQueryTransformer(
    LMRequestProcessorPtr lm_request_processor, Extractor extract_func, std::string dialect,
    LMRequestProcessorPtr retry_lm_request_processor, Extractor retry_extract_func,
    std::optional<int> max_retries, std::vector<std::string> retry_params, ErrorPolicy on_error,
    std::vector<std::string> allowed_functions)
    : OneToOneQueryTransformer(std::move(lm_request_processor), std::move(extract_func), std::move(on_error)),
      dialect_(std::move(dialect)),
      retry_lm_request_processor_(std::move(retry_lm_request_processor)),
      retry_extract_func_(retry_extract_func ? std::move(retry_extract_func)
                                             : Extractor(&BaseQueryTransformer::_default_extract_func)),
      max_retries_(max_retries.value_or(0)),
      retry_params_(std::move(retry_params)),
      allowed_functions_(std::move(allowed_functions)) {
  // Checked here so that any transformer allowed repairs always has a repair processor.
  if (max_retries_ > 0 && !retry_lm_request_processor_) {
    throw zorv_host::ValueError(
        "retry_lm_request_processor must be provided when max_retries is greater than 0.");
  }
}

Task<Value> TextToSQLQueryTransformer::transform(Value query) {
  // Each statement with the input it was generated from.
  std::vector<std::pair<std::string, Value>> statements;
  std::exception_ptr failure;
  try {
    // `rewrite.input` indexes this list: item i of a list query, or position 0 for a single string
    // or dictionary.
    List inputs = query.is_list() ? query.as_list() : List{query};
    std::vector<Rewrite> rewrites = co_await _rewrite_inputs(query);
    for (auto& rewrite : rewrites) {
      statements.emplace_back(std::move(rewrite.text), inputs[rewrite.input]);
    }
  } catch (const zorv_host::Exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    // The policy's result stands in for the statements: position i of a list input goes with the
    // list's item i, anything else with the input itself.
    Value kept = _handle_transform_error(query, failure);
    // Under EMPTY this list is empty and the call returns an empty list. Under KEEP with ["a",
    // "b"], the texts "a" and "b" pair with those items, while a dictionary query's flattened
    // strings all pair with the dictionary.
    const List& texts = kept.as_list();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const bool paired = query.is_list() && i < query.as_list().size();
      statements.emplace_back(texts[i].as_str(), paired ? query.as_list()[i] : query);
    }
  }

  List validated;
  validated.reserve(statements.size());
  // Statements are validated in order, one at a time. The first that cannot be made valid throws,
  // and the rest are never checked.
  for (auto& [statement, source] : statements) {
    validated.emplace_back(co_await _validate_with_retry(std::move(statement), std::move(source)));
  }
  co_return Value(std::move(validated));
}

Task<std::string> TextToSQLQueryTransformer::_validate_with_retry(std::string sql_query, Value query) {
  std::string current = std::move(sql_query);
  // Widened so that max_retries at the int maximum cannot overflow. max_retries 2 gives 3
  // attempts, and a negative value gives none, going straight to the final error.
  const long long attempts = static_cast<long long>(max_retries_) + 1;
  for (long long attempt = 1; attempt <= attempts; ++attempt) {
    std::string cleaned = utils::format_sql_query(current);
    std::exception_ptr error;
    std::string message;
    try {
      utils::validate_query(cleaned, dialect_);
      utils::check_read_only(cleaned, dialect_, allowed_functions_);
      co_return cleaned;
    } catch (const zorv_host::Exception& e) {
      error = std::current_exception();
      message = e.what();
    }
    module_logger().debug("Query validation failed on attempt " + std::to_string(attempt) + ": " + message);
    // The last attempt requests no repair, so max_retries 0 validates once and then throws.
    if (attempt == attempts) break;

    Dict variables{{"failed_query", std::move(cleaned)}, {"error_message", std::move(message)}};
    // A plain question is offered as the variable "query", so `retry_params` must name "query" to
    // pass it on.
    const Dict input = query.is_dict() ? query.as_dict() : Dict{{"query", query}};
    for (const auto& [key, value] : input) {
      if (std::find(retry_params_.begin(), retry_params_.end(), key) != retry_params_.end()) {
        // Set after the two fixed variables, so a listed input entry with the same name replaces
        // them.
        variables.set(key, value);
      }
    }
    if (!retry_lm_request_processor_) {
      throw zorv_host::none_has_no_attribute("process");
    }
    const Value output = co_await retry_lm_request_processor_->process(std::move(variables));
    Value extracted = retry_extract_func_(output);
    if (!extracted.is_str()) {
      throw zorv_host::ValueError(
          "Expected a string but got " + detail::type_text(extracted) + ": " + zorv_host::str(extracted),
          error);
    }
    // The repaired text becomes the next attempt's statement and is cleaned again before
    // validation.
    current = extracted.as_str();
  }
  throw zorv_host::ValueError("Failed to generate a valid query after " + std::to_string(max_retries_) +
                              " retries");
}

}  // namespace zorv_retrieval::query_transformer
