#pragma once
// Clean-up and syntax check of SQL statements written by a language model.
//
// Both functions are stateless and may be called from any task or thread.

#include <span>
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
// it runs or is handed out. Not part of the package's export list. The check lives in the folder
// sql_check/ beside this header, one file per server (the files named below), with its tests, the
// tables of reading and attack queries and the scripts that confirm them on real servers.
//
// Rule: the text is read as the server named by `dialect` reads it (quotes, comments, numbers,
// spaces), and passes only when the check can show it is one query that reads: it opens as a query,
// holds no statement, keyword or clause that writes, locks or runs a command, and calls only functions
// known to compute, or that the owner names in `allowed_functions` (without regard to ASCII case,
// qualified as called: "similarity", "dbo.margin"). Every dialect refuses a NUL character, more
// than one statement, a /*! */ or /*M! */ comment (run as SQL by some servers), and by family the
// functions that act outside the query (files, large objects, settings, sequences, sleeping,
// advisory locks, signalling and administration: load_extension, pg_read_*, lo_*, set_config,
// nextval, dblink*, pg_sleep*, pg_advisory_*, pg_terminate_backend, ...).
//
// - "sqlite" (sql_check_sqlite.cpp): SQLite's tokenizer; past EXPLAIN [QUERY PLAN] and WITH, the
//   statement opens with SELECT or VALUES.
// - "postgres", "postgresql" (sql_check_postgres.cpp): a text of up to 1 MiB is judged from the
//   parse tree whatever its length or depth (a longer one is refused): one SELECT or EXPLAIN of one,
//   no INTO, data-modifying WITH or locking clause; every call must be on the table generated from a
//   PostgreSQL 15 catalogue (postgres_allowed_functions.inc, without the *_to_xml family). The
//   server runs x.f, where x has no column f, as f(x), so the last name of every qualified reference
//   and (expr).f is judged too: of a FROM function only its columns pass, anything else is a call;
//   of a table's row or a column's value, a function the server could call there that is not
//   allowed is refused (a column sharing its name included). Text the parser cannot read is judged
//   by PostgreSQL's lexical rules, where every name( other than a WITH query's name, a keyword or a
//   type is a call.
// - "mysql", "mssql", "oracle" (sql_check_other.cpp with sql_check_mysql.cpp, sql_check_mssql.cpp,
//   sql_check_oracle.cpp): read by that server's rules only (MySQL with and without ANSI_QUOTES and
//   NO_BACKSLASH_ESCAPES, SQL Server with QUOTED_IDENTIFIER on and off, Oracle's q'[...]'); any other
//   name under every one of those readings and the standard's, SQLite's and PostgreSQL's, with every
//   server's rules and the union of their function lists. Numbers end where the server ends them
//   (1.0INTO is 1.0 and INTO); a character some server or character set reads as a space and another
//   as a letter (the bytes A0 and FF for MySQL, U+00A0 and the other Unicode spaces) is refused
//   outside quotes. Refused: a statement that does not open, past parentheses and WITH, with SELECT;
//   the keywords that write or run commands anywhere (INSERT, UPDATE, DELETE, INTO, SET, EXEC, LOCK,
//   WAITFOR, ...); row locks and locking table hints (a list after a table or its alias is a hint
//   list, FROM t (NOLOCK) passes; after the alias of a derived table or a function's rows it names
//   the columns); NEXT VALUE FOR and .NEXTVAL; MySQL's := and optimizer hints other than plan hints;
//   a literal where a table stands; a four-part name and Oracle's name@link unless the owner names
//   the server or link ("@srv" in allowed_functions). For SQL Server, a batch holds one query: a word
//   where a statement could begin must be a grammar word of SELECT's or one alias. Calls pass by
//   other_allowed_functions.inc (cited from each server's reference), and SQL Server's xml methods
//   that read (value, query, exist, nodes) on any value; members of packages that act (utl_http,
//   dbms_pipe, ...) are refused whatever the owner allows.
//
// Text that holds no statement passes. A passing query is read-only as far as the text shows; the
// check cannot see what a function of the database does (a name that overloads a listed one, a
// function called as a column), nor bound what a query costs. The role that runs model-written
// queries must be read-only (default_transaction_read_only, a MySQL user with SELECT only, no right
// to run functions that write), with a statement time-out and memory and temporary-file limits set,
// and the server's character set and modes (sql_mode, QUOTED_IDENTIFIER) as the dialect assumes.
//
// Raises zorv_host::ValueError "Refused SQL query: <query>. Error: <reason>" when refused, the
// reason being "expected one statement, found <n>", "not a read-only query: <what>", "the text
// contains a NUL character" or "the text cannot be read: <why>".
void check_read_only(std::string_view query, std::string_view dialect,
                     std::span<const std::string> allowed_functions = {});

}  // namespace zorv_retrieval::utils
