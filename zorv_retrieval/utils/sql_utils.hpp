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

// Checks that `query`, a statement written by a language model, is one read-only statement before
// it runs or is handed out. Not part of the package's export list.
//
// Postgres ("postgres", "postgresql") is judged from its parse tree: exactly one SELECT (VALUES
// and TABLE included) or EXPLAIN of one, without INTO, without a data-modifying statement anywhere
// (a WITH query included), without a locking clause, and without a call of a function that
// touches files, settings or sequences or sleeps: load_extension, lo_import, lo_export,
// pg_read_file, pg_read_binary_file, set_config, setval, nextval, dblink_exec, pg_sleep.
//
// Other dialects, and text the postgres parser cannot read, are judged by their tokens outside
// literals, quoted identifiers, dollar quotes and comments: more than one statement, a keyword
// that writes (INSERT, UPDATE, DELETE, MERGE, UPSERT, REPLACE, INTO, DROP, CREATE, ALTER,
// TRUNCATE) anywhere, a statement opened by a command (SET, LOAD, DO, LOCK, CALL, EXEC, EXECUTE,
// PRAGMA, ATTACH, DETACH, VACUUM, REINDEX, COPY, GRANT, REVOKE), or a call of one of the functions
// above is refused. "sqlite" text is read as SQLite reads it; text of any other dialect is refused
// when any common reading of its quotes and comments finds one of these. Text that holds no
// statement or cannot be read passes: running it fails on its own.
//
// Raises zorv_host::ValueError "Refused SQL query: <query>. Error: <reason>" when refused, the
// reason being "expected one statement, found <n>", "not a read-only query: <what>" or "the text
// contains a NUL character".
void check_read_only(std::string_view query, std::string_view dialect);

}  // namespace zorv_retrieval::utils
