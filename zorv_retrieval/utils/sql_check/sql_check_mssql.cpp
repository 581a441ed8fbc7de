// SQL Server's reading of a text for the read-only check, and the rules only SQL Server needs: one
// query per batch, table hints, the xml type's methods.

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "zorv_host/text.hpp"
#include "zorv_retrieval/utils/sql_check/sql_check_other.hpp"

namespace zorv_retrieval::utils::sql_check::other {
namespace {

using sql_lexer::Reading;

// Whether `name` is in `names`, a list kept in order (checked where each list is defined).
template <std::size_t N>
bool in_sorted(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::binary_search(names.begin(), names.end(), name);
}

// [...] names with ]] for one ], nesting comments, $12.50 money and 1e floats; "..." is a name with
// QUOTED_IDENTIFIER on and a string with it off.
constexpr std::array<Reading, 2> kMssqlReadings{{
    {.bracket_identifiers = true, .doubled_bracket_close = true, .nested_comments = true, .money = true},
    {.double_quoted_strings = true,
     .bracket_identifiers = true,
     .doubled_bracket_close = true,
     .nested_comments = true,
     .money = true},
}};

// Transact-SQL reference, "Reserved Keywords": words that are never a name unless quoted.
// clang-format off
constexpr auto kReserved = std::to_array<std::string_view>({
    "ADD", "ALL", "ALTER", "AND", "ANY", "AS", "ASC", "AUTHORIZATION", "BACKUP", "BEGIN", "BETWEEN", "BREAK",
    "BROWSE", "BULK", "BY", "CASCADE", "CASE", "CHECK", "CHECKPOINT", "CLOSE", "CLUSTERED", "COALESCE",
    "COLLATE", "COLUMN", "COMMIT", "COMPUTE", "CONSTRAINT", "CONTAINS", "CONTAINSTABLE", "CONTINUE", "CONVERT",
    "CREATE", "CROSS", "CURRENT", "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER",
    "CURSOR", "DATABASE", "DBCC", "DEALLOCATE", "DECLARE", "DEFAULT", "DELETE", "DENY", "DESC", "DISK",
    "DISTINCT", "DISTRIBUTED", "DOUBLE", "DROP", "DUMP", "ELSE", "END", "ERRLVL", "ESCAPE", "EXCEPT", "EXEC",
    "EXECUTE", "EXISTS", "EXIT", "EXTERNAL", "FETCH", "FILE", "FILLFACTOR", "FOR", "FOREIGN", "FREETEXT",
    "FREETEXTTABLE", "FROM", "FULL", "FUNCTION", "GOTO", "GRANT", "GROUP", "HAVING", "HOLDLOCK", "IDENTITY",
    "IDENTITYCOL", "IDENTITY_INSERT", "IF", "IN", "INDEX", "INNER", "INSERT", "INTERSECT", "INTO", "IS",
    "JOIN", "KEY", "KILL", "LEFT", "LIKE", "LINENO", "LOAD", "MERGE", "NATIONAL", "NOCHECK", "NONCLUSTERED",
    "NOT", "NULL", "NULLIF", "OF", "OFF", "OFFSETS", "ON", "OPEN", "OPENDATASOURCE", "OPENQUERY", "OPENROWSET",
    "OPENXML", "OPTION", "OR", "ORDER", "OUTER", "OVER", "PERCENT", "PIVOT", "PLAN", "PRECISION", "PRIMARY",
    "PRINT", "PROC", "PROCEDURE", "PUBLIC", "RAISERROR", "READ", "READTEXT", "RECONFIGURE", "REFERENCES",
    "REPLICATION", "RESTORE", "RESTRICT", "RETURN", "REVERT", "REVOKE", "RIGHT", "ROLLBACK", "ROWCOUNT",
    "ROWGUIDCOL", "RULE", "SAVE", "SCHEMA", "SECURITYAUDIT", "SELECT", "SEMANTICKEYPHRASETABLE",
    "SEMANTICSIMILARITYDETAILSTABLE", "SEMANTICSIMILARITYTABLE", "SESSION_USER", "SET", "SETUSER", "SHUTDOWN",
    "SOME", "STATISTICS", "SYSTEM_USER", "TABLE", "TABLESAMPLE", "TEXTSIZE", "THEN", "TO", "TOP", "TRAN",
    "TRANSACTION", "TRIGGER", "TRUNCATE", "TRY_CONVERT", "TSEQUAL", "UNION", "UNIQUE", "UNPIVOT", "UPDATE",
    "UPDATETEXT", "USE", "USER", "VALUES", "VARYING", "VIEW", "WAITFOR", "WHEN", "WHERE", "WHILE", "WITH",
    "WITHIN", "WRITETEXT"});
// clang-format on
static_assert(std::is_sorted(kReserved.begin(), kReserved.end()));

// The words of a query, from the Transact-SQL reference's SELECT (its clauses, FROM with joins, APPLY,
// PIVOT, TABLESAMPLE and FOR SYSTEM_TIME, search conditions, GROUP BY, WINDOW, ORDER BY with OFFSET
// and FETCH, FOR XML and FOR JSON, OPTION), the OVER clause, COLLATE, AT TIME ZONE, IS [NOT]
// DISTINCT FROM, WITH common_table_expression and WITH XMLNAMESPACES, and the functions that are
// reserved words.
// clang-format off
constexpr auto kQueryWords = std::to_array<std::string_view>({
    "ABSENT", "ALL", "AND", "ANY", "APPLY", "AS", "ASC", "AT", "AUTO", "BASE64", "BETWEEN", "BINARY", "BROWSE",
    "BY", "CASE", "CAST", "COALESCE", "COLLATE", "CONTAINED", "CONTAINS", "CONTAINSTABLE", "CONVERT", "CROSS",
    "CUBE", "CURRENT", "CURRENT_DATE", "CURRENT_TIMESTAMP", "CURRENT_USER", "DEFAULT", "DESC", "DISTINCT",
    "DOUBLE", "ELEMENTS", "ELSE", "END", "ESCAPE", "EXCEPT", "EXISTS", "EXPLICIT", "FETCH", "FIRST",
    "FOLLOWING", "FOR", "FREETEXT", "FREETEXTTABLE", "FROM", "FULL", "GROUP", "GROUPING", "HASH", "HAVING",
    "IGNORE", "IIF", "IN", "INCLUDE_NULL_VALUES", "INNER", "INTERSECT", "IS", "JOIN", "JSON", "LEFT", "LIKE",
    "LOOP", "MATCH", "NATIONAL", "NEXT", "NOT", "NULL", "NULLIF", "NULLS", "OF", "OFFSET", "ON", "ONLY",
    "OPTION", "OR", "ORDER", "OUTER", "OVER", "PARTITION", "PATH", "PERCENT", "PIVOT", "PRECEDING",
    "PRECISION", "RANGE", "RAW", "REMOTE", "REPEATABLE", "RESPECT", "RIGHT", "ROLLUP", "ROOT", "ROW", "ROWS",
    "SELECT", "SESSION_USER", "SETS", "SOME", "SYSTEM", "SYSTEM_TIME", "SYSTEM_USER", "TABLESAMPLE", "THEN",
    "TIES", "TIME", "TO", "TOP", "TRY_CONVERT", "TYPE", "UNBOUNDED", "UNION", "UNPIVOT", "USER", "VALUES",
    "VARYING", "WHEN", "WHERE", "WINDOW", "WITH", "WITHIN", "WITHOUT_ARRAY_WRAPPER", "XML", "XMLDATA",
    "XMLNAMESPACES", "XMLSCHEMA", "XSINIL", "ZONE"});
// clang-format on
static_assert(std::is_sorted(kQueryWords.begin(), kQueryWords.end()));

// The words other servers' queries hold there (MySQL, Oracle, PostgreSQL, SQLite, the standard), for
// a dialect name the check does not know. None begins a statement of SQL Server's.
// clang-format off
constexpr auto kOtherQueryWords = std::to_array<std::string_view>({
    "AGAINST", "ARRAY", "ASYMMETRIC", "BERNOULLI", "BOOLEAN", "BOTH", "CONNECT", "DISTINCTROW", "DIV",
    "EXCLUDE", "EXPANSION", "FALSE", "FILTER", "FORCE", "GLOB", "GROUPS", "HIGH_PRIORITY", "ILIKE", "INDEX",
    "INDEXED", "INTERVAL", "ISNULL", "KEEP", "KEY", "LANGUAGE", "LAST", "LATERAL", "LEADING", "LIMIT",
    "MATCH_RECOGNIZE", "MATERIALIZED", "MEASURES", "MINUS", "MOD", "MODE", "MODEL", "NATURAL", "NO", "NOCYCLE",
    "NOTNULL", "ORDINALITY", "OTHERS", "OVERLAPS", "PATTERN", "PLACING", "PRIOR", "QUALIFY", "QUERY",
    "RECURSIVE", "REGEXP", "RLIKE", "SAMPLE", "SEED", "SEPARATOR", "SIBLINGS", "SIMILAR", "SOUNDS",
    "SQL_BIG_RESULT", "SQL_BUFFER_RESULT", "SQL_CALC_FOUND_ROWS", "SQL_NO_CACHE", "SQL_SMALL_RESULT", "START",
    "STRAIGHT_JOIN", "SYMMETRIC", "TRAILING", "TRUE", "UNKNOWN", "USE", "USING", "VERSIONS", "XOR"});
// clang-format on
static_assert(std::is_sorted(kOtherQueryWords.begin(), kOtherQueryWords.end()));

// Grammar words after which something must follow (an operand, a name, another grammar word): no
// statement can begin right after them. After any other grammar word the query may end (ALL ends
// FOR SYSTEM_TIME ALL).
// clang-format off
constexpr auto kDemanding = std::to_array<std::string_view>({
    "AGAINST", "AND", "ANY", "APPLY", "AS", "AT", "BETWEEN", "BY", "CASE", "COLLATE", "CONNECT", "CROSS",
    "DISTINCT", "DISTINCTROW", "DIV", "ELSE", "ESCAPE", "EXCEPT", "EXISTS", "FETCH", "FILTER", "FOR", "FROM",
    "FULL", "GLOB", "GROUP", "HAVING", "HIGH_PRIORITY", "ILIKE", "IN", "INNER", "INTERSECT", "INTERVAL", "IS",
    "JOIN", "KEEP", "LATERAL", "LEFT", "LIKE", "LIMIT", "MINUS", "MOD", "NATURAL", "NOCYCLE", "NOT", "OF",
    "OFFSET", "ON", "OPTION", "OR", "ORDER", "OUTER", "OVER", "PARTITION", "PERCENT", "PIVOT", "PRIOR",
    "QUALIFY", "REGEXP", "RIGHT", "RLIKE", "SELECT", "SEPARATOR", "SIMILAR", "SOME", "SQL_BIG_RESULT",
    "SQL_BUFFER_RESULT", "SQL_CALC_FOUND_ROWS", "SQL_NO_CACHE", "SQL_SMALL_RESULT", "START", "STRAIGHT_JOIN",
    "TABLESAMPLE", "THEN", "TIME", "TO", "TOP", "UNION", "UNPIVOT", "USE", "USING", "VALUES", "WHEN", "WHERE",
    "WINDOW", "WITH", "WITHIN", "XOR", "ZONE"});
// clang-format on
static_assert(std::is_sorted(kDemanding.begin(), kDemanding.end()));

// Transact-SQL reference, "Table hints": every hint, and those that take no lock beyond what a read
// takes or only change how a table is read. HOLDLOCK, PAGLOCK, READCOMMITTEDLOCK, REPEATABLEREAD,
// ROWLOCK, SERIALIZABLE, SNAPSHOT, TABLOCK, TABLOCKX, UPDLOCK, XLOCK and the bulk-load hints are not
// among the latter.
// clang-format off
constexpr auto kTableHints = std::to_array<std::string_view>({
    "FORCESCAN", "FORCESEEK", "HOLDLOCK", "IGNORE_CONSTRAINTS", "IGNORE_TRIGGERS", "INDEX", "KEEPDEFAULTS",
    "KEEPIDENTITY", "NOEXPAND", "NOLOCK", "NOWAIT", "PAGLOCK", "READCOMMITTED", "READCOMMITTEDLOCK",
    "READPAST", "READUNCOMMITTED", "REPEATABLEREAD", "ROWLOCK", "SERIALIZABLE", "SNAPSHOT",
    "SPATIAL_WINDOW_MAX_CELLS", "TABLOCK", "TABLOCKX", "UPDLOCK", "XLOCK"});
// clang-format on
static_assert(std::is_sorted(kTableHints.begin(), kTableHints.end()));
// clang-format off
constexpr auto kReadingTableHints = std::to_array<std::string_view>({
    "NOLOCK", "READUNCOMMITTED", "READCOMMITTED", "READPAST", "NOWAIT", "INDEX", "FORCESEEK", "FORCESCAN",
    "NOEXPAND", "SPATIAL_WINDOW_MAX_CELLS"});
// clang-format on

bool is_query_word(std::string_view word, bool any_server) {
  return in_sorted(kQueryWords, word) || (any_server && in_sorted(kOtherQueryWords, word));
}

// Whether the parenthesis at `open` holds a query: its first token past further parentheses is
// SELECT or WITH.
bool opens_query(const std::vector<Token>& tokens, std::size_t open, std::size_t end) {
  std::size_t i = open;
  while (is_open_paren(tokens, i, end)) ++i;
  return is_word(tokens, i, end, "SELECT") || is_word(tokens, i, end, "WITH");
}

// Refuses a grammar word that stands where SQL Server's query cannot hold it: END or ELSE outside
// CASE, a second SELECT not after a set operator, FETCH of a cursor, USE other than USE INDEX/KEY.
void check_context(const std::vector<Token>& tokens, std::size_t i, std::size_t end, std::string_view word,
                   std::size_t open_cases) {
  const auto previous_is = [&](std::initializer_list<std::string_view> words) {
    return i >= 1 && std::any_of(words.begin(), words.end(),
                                 [&](std::string_view w) { return is_word(tokens, i - 1, end, w); });
  };
  bool fits = true;
  if (word == "END" || word == "ELSE" || word == "WHEN" || word == "THEN") {
    fits = open_cases > 0;
  } else if (word == "SELECT") {
    fits = previous_is({"UNION", "ALL", "DISTINCT", "EXCEPT", "INTERSECT", "MINUS"});
  } else if (word == "FETCH") {
    fits = (is_word(tokens, i + 1, end, "FIRST") || is_word(tokens, i + 1, end, "NEXT")) &&
           !is_word(tokens, i + 2, end, "FROM");
  } else if (word == "USE") {
    fits = is_word(tokens, i + 1, end, "INDEX") || is_word(tokens, i + 1, end, "KEY");
  }
  if (!fits) refuse_as_not_read_only(word);
}

}  // namespace

std::span<const Reading> mssql_readings() { return kMssqlReadings; }

bool is_mssql_query_word(std::string_view upper, bool any_server) { return is_query_word(upper, any_server); }
bool is_mssql_reserved(std::string_view upper) { return in_sorted(kReserved, upper); }
bool is_mssql_table_hint(std::string_view upper) { return in_sorted(kTableHints, upper); }
bool is_mssql_reading_table_hint(std::string_view upper) { return listed(kReadingTableHints, upper); }

bool is_mssql_xml_method(const std::vector<Token>& tokens, std::size_t i) {
  // The server knows these methods by their names in lower case only.
  static constexpr auto kMethods = std::to_array<std::string_view>({"value", "query", "exist", "nodes"});
  // The value before the dot: a column or variable (t.doc), or any expression in parentheses, a
  // subquery or a call's result among them ((SELECT ... FOR XML PATH(''), TYPE), CAST(s AS XML)).
  const bool on_value = i >= 2 && is_punctuation(tokens, i - 1, ".") &&
                        (is_name(tokens[i - 2]) || tokens[i - 2].kind == Token::kCloseParen);
  return tokens[i].kind == Token::kWord && listed(kMethods, tokens[i].text) && on_value &&
         is_open_paren(tokens, i + 1, tokens.size()) && i + 2 < tokens.size() &&
         tokens[i + 2].kind == Token::kLiteral;
}

void check_mssql_batch(const Read& read, bool any_server) {
  const std::vector<Token>& tokens = read.lexed.tokens;
  if (read.statements.empty()) return;
  const Span statement = read.statements.front();
  // What the last token at depth 0 leaves: something must follow; a complete operand (a name, a
  // value, a group, a word that ends a clause), after which an alias may follow; or an alias.
  enum State { kDemand, kOperand, kAlias };
  State state = kDemand;
  std::size_t depth = 0;
  std::size_t open_cases = 0;
  bool top_argument = false;  // TOP's count comes next, not an item of the select list
  std::size_t alias = 0;
  for (std::size_t i = statement.begin; i < read.opener && i < statement.end; ++i) {
    if (tokens[i].kind == Token::kOpenParen) ++depth;
    if (tokens[i].kind == Token::kCloseParen && depth > 0) --depth;
  }
  const auto refuse_after_alias = [&](const Token& next) {
    refuse_as_not_read_only(tokens[alias].kind == Token::kWord ? describe_token(tokens[alias])
                                                               : describe_token(next));
  };
  for (std::size_t i = read.opener + 1; i < statement.end; ++i) {
    const Token& token = tokens[i];
    if (token.kind == Token::kOpenParen) {
      // After a complete operand, a parenthesised query is a second statement.
      const bool call = state == kOperand && i >= 1 && is_name(tokens[i - 1]);
      if (depth == 0 && state != kDemand && !call && opens_query(tokens, i, statement.end))
        refuse_as_not_read_only("a second query after the first");
      ++depth;
      continue;
    }
    if (token.kind == Token::kCloseParen) {
      if (depth > 0) --depth;
      if (depth == 0) {
        state = top_argument ? kDemand : kOperand;
        top_argument = false;
      }
      continue;
    }
    if (depth > 0) continue;
    if (token.kind == Token::kWord) {
      const std::string word = zorv_host::upper(token.text);
      if (is_query_word(word, any_server)) {
        check_context(tokens, i, statement.end, word, open_cases);
        if (word == "CASE") ++open_cases;
        if (word == "END") --open_cases;
        top_argument = word == "TOP";
        state = in_sorted(kDemanding, word) ? kDemand : kOperand;
      } else if (state == kDemand) {
        state = kOperand;
        top_argument = false;
      } else if (state == kAlias) {
        refuse_as_not_read_only(describe_token(tokens[alias]) + " " + word);
      } else if (is_mssql_reserved(word)) {
        refuse_as_not_read_only(word);
      } else {
        state = kAlias;
        alias = i;
      }
    } else if (token.kind == Token::kLiteral || token.kind == Token::kQuotedName) {
      if (state == kAlias) refuse_after_alias(token);
      if (state == kOperand) {
        state = kAlias;
        alias = i;
      } else {
        state = top_argument ? kDemand : kOperand;
        top_argument = false;
      }
    } else {
      // A label (name:) marks a statement; :: calls a type's method.
      if (token.text == ":" && !is_punctuation(tokens, i + 1, ":") && !is_punctuation(tokens, i - 1, ":"))
        refuse_as_not_read_only("a label");
      if (state == kAlias && token.text != ",") refuse_after_alias(token);
      state = token.text == "*" && state == kDemand ? kOperand : kDemand;
      top_argument = false;
    }
  }
}

}  // namespace zorv_retrieval::utils::sql_check::other
