#include "zorv_retrieval/utils/sql_utils.hpp"

#include <pg_query.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorv_host/text.hpp"
#include "zorv_host/value.hpp"
#include "zorv_retrieval/utils/sql_check/sql_check.hpp"

namespace zorv_retrieval::utils {
namespace {

constexpr std::string_view kOpeningFence = "```sql";
constexpr std::string_view kClosingFence = "```";

[[noreturn]] void reject(std::string reason) { throw SqlParseError(std::move(reason)); }

std::string statement_count_reason(long count) {
  return "expected one statement, found " + std::to_string(count);
}

// ---- postgres --------------------------------------------------------------------------------

void parse_postgres(const std::string& text) {
  PgQuerySplitResult result = pg_query_split_with_parser(text.c_str());
  struct Release {
    PgQuerySplitResult& result;
    ~Release() { pg_query_free_split_result(result); }
  } release{result};

  if (result.error != nullptr) {
    std::string reason = result.error->message != nullptr ? result.error->message : "parse error";
    if (reason == "out of memory") throw std::bad_alloc();
    reject(std::move(reason));
  }
  if (result.n_stmts != 1) reject(statement_count_reason(result.n_stmts));
}

// ---- sqlite ----------------------------------------------------------------------------------
//
// SQLite has no parse-only entry point, so a statement is prepared against an empty in-memory
// database. A rejection by the grammar or the tokenizer is a parse error. Any other error (an
// unknown table, column or function, a wrong argument count...) is about meaning, which this check
// does not judge; it is accepted once it is known that the parser read the whole statement, since
// SQLite stops parsing at the first error of any kind and a meaning error raised part-way through
// (the table of a trigger or of ALTER TABLE is looked up before the rest is read) would otherwise
// hide a syntax error behind it. A missing table or database that stops the parser early is
// created in the scratch database and the statement parsed again.

using Database = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;

constexpr int kMaxSchemaMends = 8;
// The longest text SQLite is asked to parse: the deepest nesting it allows stays far within a small
// thread stack (a level of nesting takes at least nine bytes of text).
constexpr int kMaxSqliteStatementBytes = 100'000;

Database open_scratch_database() {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Database db(raw, &sqlite3_close);
  if (rc == SQLITE_OK) {
    // SQLite's parser and code generator recurse along some constructs (a chain of COLLATE
    // clauses, for one) without a depth check of their own: bounded text bounds the recursion.
    // Longer text is refused ("string or blob too big"), as a parse error.
    sqlite3_limit(raw, SQLITE_LIMIT_SQL_LENGTH, kMaxSqliteStatementBytes);
    sqlite3_limit(raw, SQLITE_LIMIT_EXPR_DEPTH, 1000);
    sqlite3_limit(raw, SQLITE_LIMIT_COMPOUND_SELECT, 500);
    sqlite3_limit(raw, SQLITE_LIMIT_FUNCTION_ARG, 127);
    sqlite3_limit(raw, SQLITE_LIMIT_VARIABLE_NUMBER, 32766);
    sqlite3_limit(raw, SQLITE_LIMIT_ATTACHED, 10);
    sqlite3_limit(raw, SQLITE_LIMIT_TRIGGER_DEPTH, 100);
    return db;
  }
  if (raw == nullptr || rc == SQLITE_NOMEM) throw std::bad_alloc();
  throw zorv_host::RuntimeError(std::string("cannot open an in-memory SQLite database: ") +
                                sqlite3_errmsg(raw));
}

struct Prepared {
  bool ok;
  bool has_statement;    // false for text holding only white space, comments and semicolons
  std::size_t consumed;  // bytes of the text the parser read before it stopped
  std::string message;   // SQLite's error message when !ok
};

// Prepares the first statement of the NUL-terminated `text`.
Prepared prepare(sqlite3* db, const char* text) {
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, text, -1, &statement, &tail);
  Prepared prepared{
      rc == SQLITE_OK, statement != nullptr,
      tail != nullptr ? static_cast<std::size_t>(tail - text) : std::char_traits<char>::length(text),
      rc == SQLITE_OK ? std::string() : std::string(sqlite3_errmsg(db))};
  sqlite3_finalize(statement);
  if ((rc & 0xff) == SQLITE_NOMEM) throw std::bad_alloc();
  if ((rc & 0xff) == SQLITE_TOOBIG) reject(prepared.message);
  if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_ERROR) throw zorv_host::RuntimeError(prepared.message);
  return prepared;
}

// Errors raised by SQLite's tokenizer and grammar, including the grammar's restrictions on the
// statements of a trigger body.
bool is_syntax_error(std::string_view message) {
  return message == "incomplete input" || message.starts_with("unrecognized token: ") ||
         message.find("syntax error") != std::string_view::npos || message == "parser stack overflow" ||
         message.ends_with("within triggers") || message.ends_with("in a trigger");
}

// Whether the parser read all of `statement` (one statement, as far as SQLite stopped) before its
// error. The error of a complete statement is raised only once the parser sees what follows the
// statement's last token; one raised part-way is raised on a token of the statement. With a space
// after the text, only the former error leaves nothing unread.
// Meaning errors that stop SQLite part-way through a statement and that no table or database in
// the scratch database can avoid. They are accepted like other meaning errors, though the text
// after the point where SQLite stopped is then left unchecked.
bool is_unmendable_meaning_error(std::string_view message) {
  return message.starts_with("duplicate column name: ") || message.starts_with("too many columns on ") ||
         message.ends_with(" has more than one primary key");
}

bool parsed_to_end(sqlite3* db, std::string_view statement) {
  std::string probe(statement);
  if (probe.ends_with(';')) probe.pop_back();
  probe.push_back(' ');
  Prepared prepared = prepare(db, probe.c_str());
  if (prepared.ok) return true;
  return !is_syntax_error(prepared.message) && prepared.consumed == probe.size();
}

std::string quote_identifier(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

bool execute(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Gives the scratch database the table or database an error says is missing. Returns whether
// it did.
bool mend_schema(sqlite3* db, std::string_view message) {
  constexpr std::string_view kNoTable = "no such table: ";
  constexpr std::string_view kNoDatabase = "unknown database ";
  if (message.starts_with(kNoTable)) {
    std::string_view name = message.substr(kNoTable.size());
    // The name may be qualified with its database ("main.t"); a dotted table name is not.
    if (std::size_t dot = name.find('.'); dot != std::string_view::npos) {
      const std::string database = quote_identifier(name.substr(0, dot));
      const std::string create =
          "CREATE TABLE " + database + "." + quote_identifier(name.substr(dot + 1)) + "(_)";
      if (execute(db, create)) return true;
      // The database itself may be missing too.
      if (execute(db, "ATTACH ':memory:' AS " + database) && execute(db, create)) return true;
    }
    return execute(db, "CREATE TABLE " + quote_identifier(name) + "(_)");
  }
  if (message.starts_with(kNoDatabase)) {
    return execute(db, "ATTACH ':memory:' AS " + quote_identifier(message.substr(kNoDatabase.size())));
  }
  return false;
}

void parse_sqlite(const std::string& text) {
  Database db = open_scratch_database();
  long statements = 0;
  int mends = 0;
  std::size_t position = 0;
  while (position < text.size()) {
    const char* rest = text.c_str() + position;
    Prepared prepared = prepare(db.get(), rest);
    if (!prepared.ok) {
      if (is_syntax_error(prepared.message)) reject(prepared.message);
      if (!parsed_to_end(db.get(), std::string_view(rest, prepared.consumed))) {
        if (mends < kMaxSchemaMends && mend_schema(db.get(), prepared.message)) {
          ++mends;
          continue;
        }
        if (!is_unmendable_meaning_error(prepared.message)) reject(prepared.message);
      }
    }
    if (!prepared.ok || prepared.has_statement) ++statements;
    if (prepared.consumed == 0) break;
    position += prepared.consumed;
    mends = 0;
  }
  if (statements != 1) reject(statement_count_reason(statements));
}

// ---- dialects --------------------------------------------------------------------------------

enum class Dialect { kPostgres, kSqlite };

Dialect parse_dialect(std::string_view name) {
  if (name == "postgres" || name == "postgresql") return Dialect::kPostgres;
  if (name == "sqlite") return Dialect::kSqlite;
  throw zorv_host::ValueError("Unsupported SQL dialect: " + zorv_host::repr_string(name) +
                              ". Supported dialects: postgres, postgresql, sqlite");
}

}  // namespace

std::string format_sql_query(std::string_view query) {
  std::string_view text = zorv_host::strip(query);
  if (text.starts_with(kOpeningFence)) text.remove_prefix(kOpeningFence.size());
  if (text.ends_with(kClosingFence)) text.remove_suffix(kClosingFence.size());
  return std::string(zorv_host::strip(text));
}

void validate_query(std::string_view query, std::string_view dialect) {
  Dialect parser = parse_dialect(dialect);
  try {
    // Both parsers read the text as a C string: a NUL would end it early and leave the rest of
    // the text unchecked.
    if (std::size_t nul = query.find('\0'); nul != std::string_view::npos) {
      reject("unexpected NUL character at offset " + std::to_string(nul));
    }
    switch (parser) {
      case Dialect::kPostgres:
        parse_postgres(std::string(query));
        break;
      case Dialect::kSqlite:
        parse_sqlite(std::string(query));
        break;
    }
  } catch (const SqlParseError& error) {
    throw zorv_host::ValueError(
        "Invalid SQL query generated: " + std::string(query) + ". Error: " + error.message(),
        std::current_exception());
  }
}

void check_read_only(std::string_view query, std::string_view dialect,
                     std::span<const std::string> allowed_functions) {
  try {
    if (query.find('\0') != std::string_view::npos)
      sql_check::refuse_query("the text contains a NUL character");
    if (dialect == "sqlite") {
      sql_check::check_sqlite(query);
    } else if (dialect == "postgres" || dialect == "postgresql") {
      sql_check::check_postgres(query, allowed_functions);
    } else {
      sql_check::check_other(query, dialect, allowed_functions);
    }
  } catch (const sql_check::Refusal& refusal) {
    throw zorv_host::ValueError("Refused SQL query: " + std::string(query) + ". Error: " + refusal.reason());
  }
}

}  // namespace zorv_retrieval::utils
