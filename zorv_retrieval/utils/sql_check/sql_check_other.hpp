#pragma once
// The read-only check of servers without a parser here. sql_check_other.cpp holds the engine they
// share (the opener, the keywords that write or run commands, table items, calls) and reads a dialect
// name the check does not know; each server's readings and its own rules live in a file of its own:
// sql_check_mysql.cpp, sql_check_mssql.cpp, sql_check_oracle.cpp. Internal to the library.

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "zorv_retrieval/utils/sql_check/sql_check.hpp"
#include "zorv_retrieval/utils/sql_check/sql_lexer.hpp"

namespace zorv_retrieval::utils::sql_check::other {

// The servers, as bits: whose readings, rules and functions a dialect name brings. A name the check
// does not know brings them all, with the standard's functions.
inline constexpr unsigned kMysql = 1;
inline constexpr unsigned kMssql = 2;
inline constexpr unsigned kOracle = 4;
inline constexpr unsigned kStandard = 8;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A text as one reading sees it.
struct Read {
  Lexed lexed;
  std::vector<Span> statements;
  // The index of the SELECT that opens the statement (check_opener), or the end of the tokens.
  std::size_t opener = 0;
  // For each token, whether it is a parenthesis that opens a list of SQL Server's table hints after a
  // table or its alias (FROM t (NOLOCK), FROM t AS x (NOLOCK)); the name before such a list is not a
  // call. Empty when there is none.
  std::vector<bool> hint_lists;
  // For each token, whether it is the alias of a table source other than a table, followed by the
  // list of its columns: (VALUES (1, 'a')) v(id, name), t.doc.nodes('/r') n(c). SQL Server reads the
  // alias as a name, not a call. Empty when there is none.
  std::vector<bool> column_list_aliases;
};

// The ways each server reads quotes, comments, numbers and spaces.
std::span<const sql_lexer::Reading> mysql_readings();
std::span<const sql_lexer::Reading> mssql_readings();
std::span<const sql_lexer::Reading> oracle_readings();

// MySQL: every optimizer hint (/*+ ... */) must be one that only steers the plan; hints that set a
// variable, a time limit or a resource group for the statement are refused.
void check_mysql_hints(const Read& read);

// SQL Server runs the statements of a batch one after another, and a statement may begin without a
// semicolon wherever the query before it could end. Every word that stands where a statement can
// begin must be one a query holds there: a grammar word of SELECT's (for `any_server`, of any known
// server's query), or one alias.
void check_mssql_batch(const Read& read, bool any_server);

// Whether `upper` is a grammar word of SQL Server's query (for `any_server`, of any known server's).
bool is_mssql_query_word(std::string_view upper, bool any_server);
// SQL Server's reserved keywords: never a name unless quoted.
bool is_mssql_reserved(std::string_view upper);
// SQL Server's table hints: all of them, and those that take no lock beyond a read's.
bool is_mssql_table_hint(std::string_view upper);
bool is_mssql_reading_table_hint(std::string_view upper);
// Whether the call at `i` (a name after a dot, before a parenthesis) is a method of SQL Server's xml
// type that only reads (x.value('/a[1]', 'int'), x.query, x.exist, x.nodes), on a column or on any
// expression in parentheses ((SELECT ... FOR XML PATH(''), TYPE).value('.', 'int')): its first
// argument is the XQuery text. modify, the method that writes, is not one.
bool is_mssql_xml_method(const std::vector<Token>& tokens, std::size_t i);

// Oracle: a name followed by @link reaches another database; refused unless the owner names the
// link ("@link" in allowed_functions).
void check_oracle_links(const Read& read, AllowedFunctions allowed);

// Whether the owner allows the remote server or link `lowered` (named "@name" in allowed_functions).
bool owner_allows_remote(AllowedFunctions allowed, std::string_view lowered);

}  // namespace zorv_retrieval::utils::sql_check::other
