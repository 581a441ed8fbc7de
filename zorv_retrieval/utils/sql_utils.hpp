#pragma once
// Clean-up and syntax check of SQL statements written by a language model.
//
// Both functions are stateless and may be called from any task or thread.

#include <string>
#include <string_view>

#include "zorv_host/errors.hpp"

namespace zorv_retrieval::utils {

// The SQL parser's rejection of a text. `validate_query` raises a ValueError that carries one of
// these as its cause; its message is the parser's own wording.
class SqlParseError : public zorv_host::Exception {
 public:
  using Exception::Exception;
  const char* kind() const noexcept override { return "SqlParseError"; }
};

// Returns the model's answer without surrounding white space and one Markdown fence: a leading
// "```sql" (lower case only) and a trailing "```" are each removed once, then white space is
// stripped again. Everything else, inner backticks and a closing semicolon included, is kept.
std::string format_sql_query(std::string_view query);

// Checks that `query` is exactly one statement that parses in `dialect` ("postgres" or
// "postgresql", or "sqlite"). The check is syntactic only and consults no schema: an unknown
// table, column or function is accepted.
//
// Raises zorv_host::ValueError "Invalid SQL query generated: <query>. Error: <parser message>",
// with the SqlParseError as its cause, when the parser rejects the text, when the text holds no
// statement or more than one, or when it contains a NUL character (which would hide the rest of
// the text from the parser). Raises zorv_host::ValueError for an unsupported dialect name.
// Failures of the parser that are not rejections (out of memory, a text too long for it) pass
// through as std::bad_alloc or zorv_host::RuntimeError.
void validate_query(std::string_view query, std::string_view dialect = "postgres");

}  // namespace zorv_retrieval::utils
