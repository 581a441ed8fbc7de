#pragma once
// Turns questions into SQL statements that parse in a chosen dialect, with a language model that
// writes them and, optionally, a second one that repairs a statement that fails validation.
//
//   TextToSQLQueryTransformer transformer(writer, {}, "sqlite", repairer, {}, 2, {"query", "schema"});
//   Value statements = co_await transformer.transform(Dict{{"query", "Who is tallest?"}, {"schema", ddl}});

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_retrieval/query_transformer/one_to_one_query_transformer.hpp"

namespace zorv_retrieval::query_transformer {

// A prompt for the request processor that writes SQL; its variables are {query} and {schema}.
inline constexpr std::string_view DEFAULT_SYSTEM_PROMPT =
    "<SYSTEM INSTRUCTION>\n"
    "You are an expert at converting natural language queries into optimized SQL queries based on a given "
    "database schema.\n"
    "\n"
    "Guidelines:\n"
    "1. Analyze the input query to understand the intent.\n"
    "2. Use the schema to identify correct tables, columns, and relationships.\n"
    "3. Generate valid, optimized SQL adhering to standard syntax.\n"
    "4. Address ambiguities by noting assumptions or clarifications.\n"
    "\n"
    "Input:\n"
    "- Query: A natural language question.\n"
    "{query}\n"
    "- Schema: Tables, columns, and relationships.\n"
    "{schema}\n"
    "\n"
    "Output:\n"
    "- The SQL query, formatted and efficient.\n"
    "</SYSTEM INSTRUCTION>";

// A prompt for the request processor that repairs SQL; its variables are {query}, {failed_query},
// {error_message} and {schema}.
inline constexpr std::string_view DEFAULT_RETRY_SYSTEM_PROMPT =
    "<SYSTEM INSTRUCTION>\n"
    "You are an expert at debugging and fixing SQL queries based on error messages and database schema.\n"
    "\n"
    "Guidelines:\n"
    "1. Carefully analyze the SQL error message to understand the specific issue.\n"
    "2. Examine the failed SQL query and identify syntax errors, incorrect table/column references, or "
    "logical "
    "problems.\n"
    "3. Use the schema to verify correct table names, column names, and relationships.\n"
    "4. Generate a corrected SQL query that resolves the specific error while maintaining the original query "
    "intent.\n"
    "5. Ensure the fixed query adheres to standard SQL syntax and is optimized.\n"
    "6. Do not output anything other than the corrected SQL query.\n"
    "\n"
    "Input:\n"
    "- Original Query: The natural language question that was being converted to SQL.\n"
    "{query}\n"
    "- Failed SQL: The SQL query that produced an error.\n"
    "{failed_query}\n"
    "- Error Message: The specific error returned by the database.\n"
    "{error_message}\n"
    "- Schema: Tables, columns, and relationships.\n"
    "{schema}\n"
    "\n"
    "Output:\n"
    "- A corrected SQL query.\n"
    "</SYSTEM INSTRUCTION>";

// Generation is the one-to-one transformation (one request per question, all in flight together)
// under the error policy; validation and repair then run one statement at a time. A statement is
// valid when it parses as one statement of `dialect` and is read-only (one SELECT, VALUES or
// EXPLAIN of one; see `utils::check_read_only`): a statement that writes is never returned.
//
// REQUIRES: the transformer outlives each call awaited on it. Generation requests that a failed
// call leaves running hold their request processor themselves.
class TextToSQLQueryTransformer : public OneToOneQueryTransformer {
 public:
  // `max_retries` is the number of repairs allowed per statement; none counts as 0 and a negative
  // value allows no attempt at all. `retry_params` names the input's prompt variables that the
  // repair request also receives. ValueError "retry_lm_request_processor must be provided when
  // max_retries is greater than 0." when repairs are allowed without a repair processor.
  explicit TextToSQLQueryTransformer(LMRequestProcessorPtr lm_request_processor, Extractor extract_func = {},
                                     std::string dialect = "postgres",
                                     LMRequestProcessorPtr retry_lm_request_processor = nullptr,
                                     Extractor retry_extract_func = {}, std::optional<int> max_retries = 0,
                                     std::vector<std::string> retry_params = {},
                                     ErrorPolicy on_error = ErrorHandling::RAISE,
                                     std::vector<std::string> allowed_functions = {});

  std::string type_name() const override { return "TextToSQLQueryTransformer"; }

  // `query` is a question, a list of questions or a dictionary of prompt variables (one question).
  // Returns one validated statement per generated statement, in question order: the statement
  // cleaned of white space and one ```sql fence. The error policy covers generation only (under
  // KEEP the input's own text is validated as if generated). Each statement is validated with the
  // question that produced it. The first statement that cannot be made valid ends the call:
  // ValueError "Failed to generate a valid query after <max_retries> retries".
  zorv_host::Task<zorv_host::Value> transform(zorv_host::Value query) override;

  const std::string& dialect() const noexcept { return dialect_; }
  const LMRequestProcessorPtr& retry_lm_request_processor() const noexcept {
    return retry_lm_request_processor_;
  }
  const Extractor& retry_extract_func() const noexcept { return retry_extract_func_; }
  int max_retries() const noexcept { return max_retries_; }
  const std::vector<std::string>& retry_params() const noexcept { return retry_params_; }
  // Functions the owner allows a statement to call beyond the check's own list (see
  // `utils::check_read_only`); none by default.
  const std::vector<std::string>& allowed_functions() const noexcept { return allowed_functions_; }

 protected:
  // Validates `sql_query`, generated for `query` (a question or a dictionary of prompt variables),
  // and repairs it while repairs remain. Each failed attempt logs "Query validation failed on
  // attempt <n>: <error>" at debug level (n from 1); a repair request gets "failed_query" (the
  // cleaned statement), "error_message" and the input's entries named in `retry_params`, which
  // replace the first two when they share a name. A repair whose extracted output is no string
  // raises ValueError "Expected a string but got <class '...'>: <value>", caused by the last
  // validation error; errors of the repair request and of the extractor pass through.
  zorv_host::Task<std::string> _validate_with_retry(std::string sql_query, zorv_host::Value query);

 private:
  std::string dialect_;
  LMRequestProcessorPtr retry_lm_request_processor_;
  Extractor retry_extract_func_;
  int max_retries_;
  std::vector<std::string> retry_params_;
  std::vector<std::string> allowed_functions_;
};

}  // namespace zorv_retrieval::query_transformer
