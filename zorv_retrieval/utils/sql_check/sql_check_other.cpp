// The engine of the read-only check for servers without a parser here (see sql_check_other.hpp):
// each reading's opener, the keywords that write or run commands, table items and calls, and the
// readings of a dialect name the check does not know.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorv_host/text.hpp"
#include "zorv_retrieval/utils/sql_check/sql_check.hpp"
#include "zorv_retrieval/utils/sql_check/sql_check_other.hpp"
#include "zorv_retrieval/utils/sql_check/sql_lexer.hpp"

namespace zorv_retrieval::utils::sql_check {
namespace other {
namespace {

using sql_lexer::Reading;

// The readings of servers that have no file of their own here, for a dialect name the check does not
// know: the standard ('...' strings, "..." names, -- and /* */ comments); SQLite's (`...` and [...]
// names, "]" ending a name); PostgreSQL's, with standard_conforming_strings on and off.
constexpr std::array<Reading, 4> kOtherReadings{{
    {},
    {.backtick_identifiers = true, .bracket_identifiers = true},
    {.e_strings = true, .dollar_quotes = true, .nested_comments = true, .unicode_identifiers = true},
    {.backslash_escapes = true,
     .e_strings = true,
     .dollar_quotes = true,
     .nested_comments = true,
     .unicode_identifiers = true},
}};

// The servers whose functions a dialect name allows, as bits of the allow list's entries.
constexpr unsigned M = kMysql;
constexpr unsigned S = kMssql;
constexpr unsigned O = kOracle;
constexpr unsigned Q = kStandard;

struct ListedFunction {
  unsigned servers;
  std::string_view name;
};

constexpr ListedFunction kComputingFunctions[] = {
#include "zorv_retrieval/utils/sql_check/other_allowed_functions.inc"
};

// A known server's own functions; for a name the check does not know, the functions of every server
// it knows and the standard's: such a server is most often a relative of one of them, and these
// names compute there too.
unsigned servers_of(std::string_view dialect) {
  if (dialect == "mysql") return M;
  if (dialect == "mssql") return S;
  if (dialect == "oracle") return O;
  return M | S | O | Q;
}

bool lists(unsigned servers, std::string_view lowered) {
  static const std::unordered_map<std::string_view, unsigned> table = [] {
    std::unordered_map<std::string_view, unsigned> built;
    for (const ListedFunction& f : kComputingFunctions) built[f.name] |= f.servers;
    return built;
  }();
  const auto found = table.find(lowered);
  return found != table.end() && (found->second & servers) != 0;
}

// Keywords that write, wherever they stand.
constexpr auto kWritingKeywords =
    std::to_array<std::string_view>({"INSERT", "UPDATE", "DELETE", "MERGE", "UPSERT", "REPLACE", "INTO",
                                     "DROP", "CREATE", "ALTER", "TRUNCATE"});
// Commands that are not queries, wherever they stand: some servers take a second statement without
// a semicolon before it ("SELECT 1 EXEC ...").
constexpr auto kCommandKeywords = std::to_array<std::string_view>(
    {"SET",    "LOAD",   "DO",       "LOCK",      "CALL",        "EXEC",       "EXECUTE",  "PRAGMA",
     "ATTACH", "DETACH", "VACUUM",   "REINDEX",   "COPY",        "GRANT",      "REVOKE",   "DENY",
     "BEGIN",  "COMMIT", "ROLLBACK", "SAVEPOINT", "RELEASE",     "ANALYZE",    "WAITFOR",  "SHUTDOWN",
     "KILL",   "DBCC",   "BACKUP",   "RESTORE",   "RECONFIGURE", "CHECKPOINT", "WRITETEXT"});
// Words that stand before a parenthesis without calling a function: clause keywords, operators and
// type names (CAST(a AS DECIMAL(10, 2)), CONVERT(VARCHAR(10), d, 120)). Only unquoted and
// unqualified: a quoted or qualified name before a parenthesis is a call.
constexpr auto kNotCalls = std::to_array<std::string_view>(
    {// clauses, operators and predicates
     "AGAINST", "ALL", "AND", "ANY", "APPLY", "ARRAY", "AS", "BETWEEN", "BY", "CASE", "COLUMNS", "CUBE",
     "DISTINCT", "DIV", "ELSE", "ESCAPE", "EXCEPT", "EXISTS", "FETCH", "FILTER", "FOR", "FROM", "GROUP",
     "GROUPS", "HAVING", "IN", "INDEX", "INTERSECT", "INTERVAL", "IS", "JOIN", "KEEP", "KEY", "LATERAL",
     "LIKE", "LIMIT", "MATCH", "MATCH_RECOGNIZE", "MEASURES", "MINUS", "MULTISET", "NOT", "OF", "OFFSET",
     "ON", "OPTION", "OR", "OVER", "PARTITION", "PATH", "PATTERN", "PIVOT", "PRIOR", "RANGE", "REGEXP",
     "REPEATABLE", "RLIKE", "ROLLUP", "ROOT", "ROW", "ROWS", "RULES", "SAMPLE", "SEED", "SELECT", "SETS",
     "SOME", "SUBPARTITION", "TABLE", "TABLESAMPLE", "THEN", "TOP", "UNION", "UNIQUE", "UNPIVOT", "USING",
     "VALUES", "WHEN", "WHERE", "WITH", "WITHIN", "XOR",
     // types
     "BIGINT", "BINARY", "BIT", "CHAR", "CHARACTER", "DATETIME", "DATETIME2", "DATETIMEOFFSET", "DEC",
     "DECIMAL", "DOUBLE", "FLOAT", "INT", "INTEGER", "NCHAR", "NUMBER", "NUMERIC", "NVARCHAR", "NVARCHAR2",
     "RAW", "REAL", "SMALLINT", "TIME", "TIMESTAMP", "TINYINT", "VARBINARY", "VARCHAR", "VARCHAR2"});
// Fields of an interval type, with their precision: INTERVAL '5' DAY(3), DAY(2) TO SECOND(6).
constexpr auto kIntervalFields =
    std::to_array<std::string_view>({"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"});

// Functions of these servers that act outside the query, by family.
constexpr auto kServerEffectFunctions =
    std::to_array<std::string_view>({// waiting and holding the server
                                     "sleep", "benchmark", "master_pos_wait", "source_pos_wait",
                                     "wait_for_executed_gtid_set", "wait_until_sql_thread_after_gtids",
                                     // named locks
                                     "get_lock", "release_lock", "release_all_locks",
                                     // the server's files
                                     "load_file",
                                     // other servers and files reached from a query
                                     "openrowset", "opendatasource", "openquery", "httpuritype"});

// Packages every member of which acts outside the query: the network and the server's files, pipes,
// locks, alerts and sleeping, jobs and queues, and statements given as text (which would hide the
// calls inside them).
constexpr auto kServerEffectPackages = std::to_array<std::string_view>(
    {"utl_http", "utl_file", "utl_tcp", "utl_smtp", "utl_mail", "utl_inaddr", "dbms_ldap", "dbms_pipe",
     "dbms_lock", "dbms_alert", "dbms_session", "dbms_scheduler", "dbms_job", "dbms_aq", "dbms_sql",
     "dbms_xmlgen", "dbms_java"});

bool refuses_function(std::string_view lowered) {
  return listed(kServerEffectFunctions, lowered) || is_known_effect_function(lowered);
}

bool is_unquoted_word(const std::vector<Token>& tokens, std::size_t i) {
  return i < tokens.size() && tokens[i].kind == Token::kWord;
}

// A statement is a query when, past opening parentheses and a WITH list, it opens with SELECT.
// Returns the index of that SELECT.
std::size_t check_opener(const std::vector<Token>& tokens, Span statement) {
  std::size_t i = statement.begin;
  while (true) {
    while (is_open_paren(tokens, i, statement.end)) ++i;
    if (!is_word(tokens, i, statement.end, "WITH")) break;
    const std::optional<WithList> list = read_with_list(tokens, i, statement.end);
    if (!list) refuse_opener(tokens, statement, i);
    i = list->end;
  }
  if (!is_word(tokens, i, statement.end, "SELECT")) refuse_opener(tokens, statement, i);
  return i;
}

// Whether the WITH at `i` opens a list of SQL Server's table hints: WITH (NOLOCK) after a table. WITH (
// after a call is the schema of OPENJSON's rows; START WITH (...) is a condition.
bool opens_table_hints(const std::vector<Token>& tokens, std::size_t i) {
  return is_word(tokens, i, tokens.size(), "WITH") && is_open_paren(tokens, i + 1, tokens.size()) && i >= 1 &&
         tokens[i - 1].kind != Token::kCloseParen && !is_word(tokens, i - 1, tokens.size(), "START");
}

// Whether the parenthesis at `open` holds what reads as a list of table hints: items separated by
// commas, each a word, optionally followed by a parenthesised argument or by = and one token.
bool holds_hint_list(const std::vector<Token>& tokens, std::size_t open) {
  const std::size_t close = skip_group(tokens, open, tokens.size());
  if (close == tokens.size() && !(close >= 1 && tokens[close - 1].kind == Token::kCloseParen)) return false;
  std::size_t i = open + 1;
  if (i + 1 >= close) return false;
  while (i + 1 < close) {
    if (!is_unquoted_word(tokens, i)) return false;
    ++i;
    if (is_open_paren(tokens, i, close)) {
      i = skip_group(tokens, i, close);
    } else if (is_punctuation(tokens, i, "=")) {
      i += 2;
    }
    if (i + 1 >= close) break;
    if (!is_punctuation(tokens, i, ",")) return false;
    ++i;
  }
  return i + 1 == close;
}

// Judges the table hints of SQL Server in the parenthesis at `open`: every hint must be one that takes
// no lock beyond a read's. The arguments of a hint (INDEX(ix), INDEX = ix) are names.
void check_table_hints(const std::vector<Token>& tokens, std::size_t open) {
  const std::size_t close = skip_group(tokens, open, tokens.size());
  for (std::size_t i = open + 1; i < close; ++i) {
    if (is_open_paren(tokens, i, close)) {
      i = skip_group(tokens, i, close) - 1;
    } else if (is_punctuation(tokens, i, "=")) {
      ++i;
    } else if (is_name(tokens[i])) {
      const std::string hint = zorv_host::upper(tokens[i].text);
      if (!is_mssql_reading_table_hint(hint)) refuse_as_not_read_only("table hint " + hint);
    }
  }
}

// The function called at `i` (a name before a parenthesis): its name folded to lower case, with the
// parts that qualify it joined by "." ("dbms_lob.substr", "db..f"); a method of a value
// (f(x).getclob()) is named by itself.
struct CallName {
  std::string name;
  bool qualified = false;  // more than the name
  bool quoted = false;     // some part quoted
};
CallName call_name(const std::vector<Token>& tokens, std::size_t i) {
  CallName call{zorv_host::lower(tokens[i].text), false, tokens[i].kind == Token::kQuotedName};
  while (i >= 1 && is_punctuation(tokens, i - 1, ".")) {
    call.qualified = true;
    if (i >= 2 && is_name(tokens[i - 2])) {
      call.name = zorv_host::lower(tokens[i - 2].text) + "." + call.name;
      call.quoted = call.quoted || tokens[i - 2].kind == Token::kQuotedName;
      i -= 2;
    } else if (i >= 2 && is_punctuation(tokens, i - 2, ".")) {
      call.name = "." + call.name;
      i -= 1;
    } else {
      break;
    }
  }
  return call;
}

// Whether the name at `i`, before a parenthesis, is syntax rather than a call.
bool is_syntax_before_paren(const std::vector<Token>& tokens, std::size_t i) {
  // A type or a list of column names after AS: CAST(a AS VARCHAR(9)), AS t(a, b).
  if (i >= 1 && is_word(tokens, i - 1, tokens.size(), "AS")) return true;
  // Oracle's outer join marker: t.c(+).
  if (is_punctuation(tokens, i + 2, "+") && i + 3 < tokens.size() && tokens[i + 3].kind == Token::kCloseParen)
    return true;
  if (!is_unquoted_word(tokens, i)) return false;
  const std::string word = zorv_host::upper(tokens[i].text);
  if (listed(kNotCalls, word)) return true;
  return listed(kIntervalFields, word) && i >= 1 &&
         (tokens[i - 1].kind == Token::kLiteral || is_word(tokens, i - 1, tokens.size(), "INTERVAL") ||
          is_word(tokens, i - 1, tokens.size(), "TO"));
}

// The first tokens of table items: after FROM, JOIN, APPLY, and a comma of a FROM list, in a query
// (at the top, or in a parenthesis that holds a query: FROM in EXTRACT(YEAR FROM d) names no table).
std::vector<std::size_t> table_starts(const std::vector<Token>& tokens) {
  struct Level {
    bool query;
    bool in_from = false;
  };
  std::vector<Level> levels{{true}};
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    Level& level = levels.back();
    if (token.kind == Token::kOpenParen) {
      // A call's parenthesis holds a query only when one opens it: SUBSTRING((a) FROM 2) names no table.
      const bool call = i >= 1 && is_name(tokens[i - 1]);
      const bool query = is_word(tokens, i + 1, tokens.size(), "SELECT") ||
                         is_word(tokens, i + 1, tokens.size(), "WITH") ||
                         (!call && is_open_paren(tokens, i + 1, tokens.size()));
      if (is_word(tokens, i + 1, tokens.size(), "VALUES")) {
        levels.push_back({false});
        continue;
      }
      // A parenthesised join: FROM (a JOIN b ON ...).
      const bool joined = !starts.empty() && starts.back() == i && !query;
      levels.push_back({query || joined, joined});
      if (joined) starts.push_back(i + 1);
      continue;
    }
    if (token.kind == Token::kCloseParen) {
      if (levels.size() > 1) levels.pop_back();
      continue;
    }
    if (!level.query) continue;
    if (token.kind == Token::kWord) {
      const std::string word = zorv_host::upper(token.text);
      if (word == "FROM") {
        // IS [NOT] DISTINCT FROM compares; FOR SYSTEM_TIME FROM a TO b bounds a time.
        level.in_from = !(i >= 1 && (is_word(tokens, i - 1, tokens.size(), "DISTINCT") ||
                                     is_word(tokens, i - 1, tokens.size(), "SYSTEM_TIME")));
        if (level.in_from) starts.push_back(i + 1);
      } else if (level.in_from && (word == "JOIN" || word == "APPLY")) {
        starts.push_back(i + 1);
      } else if (word == "WHERE" || word == "GROUP" || word == "HAVING" || word == "ORDER" ||
                 word == "UNION" || word == "EXCEPT" || word == "INTERSECT" || word == "MINUS" ||
                 word == "WINDOW" || word == "LIMIT" || word == "QUALIFY" || word == "CONNECT" ||
                 word == "START" || word == "OPTION" || word == "SELECT" || word == "FETCH" ||
                 word == "OFFSET") {
        level.in_from = false;
      }
    } else if (level.in_from && is_punctuation(tokens, i, ",")) {
      starts.push_back(i + 1);
    }
  }
  return starts;
}

// Refuses a table hint that locks among the words of the parenthesis at `open`, which may be read as
// a hint list or as something else.
void refuse_locking_hints(const std::vector<Token>& tokens, std::size_t open) {
  const std::size_t close = skip_group(tokens, open, tokens.size());
  for (std::size_t j = open + 1; j < close; ++j) {
    if (!is_unquoted_word(tokens, j)) continue;
    const std::string word = zorv_host::upper(tokens[j].text);
    if (is_mssql_table_hint(word) && !is_mssql_reading_table_hint(word))
      refuse_as_not_read_only("table hint " + word);
  }
}

void mark_hint_list(Read& read, std::size_t open) {
  read.hint_lists.resize(read.lexed.tokens.size(), false);
  read.hint_lists[open] = true;
}

// Whether the parenthesis at `open`, where a table item begins, holds a derived table: a query or
// VALUES, past further parentheses.
bool opens_derived_table(const std::vector<Token>& tokens, std::size_t open) {
  std::size_t i = open;
  while (is_open_paren(tokens, i, tokens.size())) ++i;
  return is_word(tokens, i, tokens.size(), "SELECT") || is_word(tokens, i, tokens.size(), "WITH") ||
         is_word(tokens, i, tokens.size(), "VALUES");
}

// `after` is the index after a complete table source that is not a table: a derived table, or the
// rows of a function or of an xml method. SQL Server reads [AS] alias (a, b) there as its alias and
// the names of its columns; the alias is marked as no call (what the list holds is judged as
// anywhere). A reserved word cannot be the alias, and RECEIVE, which opens a statement with a
// parenthesis after it (RECEIVE (message_body) FROM q), is not taken for one.
void mark_column_list_alias(Read& read, std::size_t after) {
  const std::vector<Token>& tokens = read.lexed.tokens;
  std::size_t alias = after;
  if (is_word(tokens, alias, tokens.size(), "AS")) ++alias;
  if (alias >= tokens.size() || !is_name(tokens[alias]) || !is_open_paren(tokens, alias + 1, tokens.size()))
    return;
  if (tokens[alias].kind == Token::kWord) {
    const std::string word = zorv_host::upper(tokens[alias].text);
    if (is_mssql_reserved(word) || word == "RECEIVE") return;
  }
  read.column_list_aliases.resize(tokens.size(), false);
  read.column_list_aliases[alias] = true;
}

// Judges the table items of a read: a literal where a table stands (a file or a URL to some engines),
// a name with four parts (a table on another server); where the server may be SQL Server, a
// parenthesised list after a table or its alias is a list of table hints, and one after the alias of
// a derived table or a function's rows the names of its columns. Records the hint lists and the
// aliases with columns.
void check_table_items(Read& read, unsigned servers, AllowedFunctions allowed) {
  const std::vector<Token>& tokens = read.lexed.tokens;
  for (const std::size_t start : table_starts(tokens)) {
    if (start >= tokens.size()) continue;
    if (tokens[start].kind == Token::kLiteral) refuse_as_not_read_only("a literal where a table stands");
    if ((servers & kMssql) != 0 && is_open_paren(tokens, start, tokens.size()) &&
        opens_derived_table(tokens, start)) {
      mark_column_list_alias(read, skip_group(tokens, start, tokens.size()));
      continue;
    }
    if (!is_name(tokens[start])) continue;
    // The name: parts joined by "." (db..t leaves a part out).
    std::size_t end = start + 1;
    std::size_t dots = 0;
    while (is_punctuation(tokens, end, ".")) {
      ++dots;
      if (end + 1 < tokens.size() && is_name(tokens[end + 1])) {
        end += 2;
      } else {
        ++end;
      }
    }
    if (dots >= 3) {
      const std::string server = zorv_host::lower(tokens[start].text);
      if (!owner_allows_remote(allowed, server)) {
        refuse_as_not_read_only("it reaches the server " + server + "; the owner can allow it by naming \"@" +
                                server + "\" in allowed_functions");
      }
    }
    if ((servers & kMssql) == 0) continue;
    if (is_open_paren(tokens, end, tokens.size())) {
      // FROM t (NOLOCK) is a hint list; FROM f(x), a function the check knows or the owner names, a
      // call, whose arguments must not be locking hints.
      const CallName call = call_name(tokens, end - 1);
      const bool function = (!call.quoted && lists(servers, call.name)) || owner_allows(allowed, call.name);
      if (!function && holds_hint_list(tokens, end)) {
        check_table_hints(tokens, end);
        mark_hint_list(read, end);
      } else {
        refuse_locking_hints(tokens, end);
        mark_column_list_alias(read, skip_group(tokens, end, tokens.size()));
      }
      continue;
    }
    // FROM t [AS] x (...): SQL Server reads a list after the alias of a table as its hints. After a
    // word another server's query holds there (JOIN u USING (id), FROM t PARTITION (p0)), the list
    // may be either: only a locking hint is refused.
    std::size_t alias = end;
    if (is_word(tokens, alias, tokens.size(), "AS")) ++alias;
    if (alias >= tokens.size() || !is_open_paren(tokens, alias + 1, tokens.size())) continue;
    const std::string word = tokens[alias].kind == Token::kWord ? zorv_host::upper(tokens[alias].text) : "";
    if (tokens[alias].kind == Token::kWord && is_mssql_reserved(word)) continue;
    if (tokens[alias].kind == Token::kQuotedName || !is_mssql_query_word(word, servers != kMssql)) {
      check_table_hints(tokens, alias + 1);
      mark_hint_list(read, alias + 1);
    } else if (tokens[alias].kind == Token::kWord) {
      refuse_locking_hints(tokens, alias + 1);
    }
  }
}

// The statement's opener, and the keywords, clauses and functions refused by name, under one reading.
void check_opener_and_names(Read& read, unsigned servers, AllowedFunctions allowed) {
  const std::vector<Token>& tokens = read.lexed.tokens;
  if (read.statements.empty()) return;
  read.opener = check_opener(tokens, read.statements.front());
  const bool mysql_only = servers == kMysql;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (token.kind == Token::kOpenParen) ++depth;
    if (token.kind == Token::kCloseParen && depth > 0) --depth;
    if (token.kind == Token::kWord) {
      const std::string word = zorv_host::upper(token.text);
      // REPLACE and TRUNCATE before a parenthesis are functions: a statement names its table first.
      // LISTAGG(... ON OVERFLOW TRUNCATE) ends a list; no statement begins inside parentheses.
      const bool function =
          (word == "REPLACE" || word == "TRUNCATE") && is_open_paren(tokens, i + 1, tokens.size());
      const bool overflow = word == "TRUNCATE" && depth > 0 && i >= 2 &&
                            is_word(tokens, i - 1, tokens.size(), "OVERFLOW") &&
                            is_word(tokens, i - 2, tokens.size(), "ON");
      if (listed(kWritingKeywords, word) && !function && !overflow) refuse_as_not_read_only(word);
      // MySQL's CAST(x AS CHAR(10) CHARACTER SET utf8mb4) names a character set.
      const bool character_set =
          word == "SET" && mysql_only && i >= 1 && is_word(tokens, i - 1, tokens.size(), "CHARACTER");
      if (listed(kCommandKeywords, word) && !character_set) refuse_as_not_read_only(word);
      if (word == "END" && i == read.statements.front().begin) refuse_as_not_read_only(word);
      // USE INDEX (...) and USE KEY (...) name an index; USE otherwise changes the database.
      if (word == "USE" && !is_word(tokens, i + 1, tokens.size(), "INDEX") &&
          !is_word(tokens, i + 1, tokens.size(), "KEY")) {
        refuse_as_not_read_only(word);
      }
      // Row locks: FOR SHARE, FOR KEY SHARE (FOR UPDATE and LOCK IN SHARE MODE are refused above).
      if (word == "FOR" && is_word(tokens, i + 1, tokens.size(), "SHARE"))
        refuse_as_not_read_only("FOR SHARE");
      if (word == "FOR" && is_word(tokens, i + 1, tokens.size(), "KEY") &&
          is_word(tokens, i + 2, tokens.size(), "SHARE")) {
        refuse_as_not_read_only("FOR KEY SHARE");
      }
      // Sequences advance: NEXT VALUE FOR s, s.NEXTVAL.
      if (word == "NEXT" && is_word(tokens, i + 1, tokens.size(), "VALUE") &&
          is_word(tokens, i + 2, tokens.size(), "FOR")) {
        refuse_as_not_read_only("NEXT VALUE FOR");
      }
      if (opens_table_hints(tokens, i)) check_table_hints(tokens, i + 1);
    }
    // MySQL's := assigns a variable, which outlives the query on a pooled connection.
    if (is_punctuation(tokens, i, ":") && is_punctuation(tokens, i + 1, "=") &&
        tokens[i].end == tokens[i + 1].end - 1)
      refuse_as_not_read_only(":=");
    if (is_name(token) && i >= 1 && is_punctuation(tokens, i - 1, ".") &&
        zorv_host::lower(token.text) == "nextval")
      refuse_as_not_read_only("NEXTVAL");
    // A member of a package: package.member, wherever it stands, called or not.
    if (is_name(token) && is_punctuation(tokens, i + 1, ".")) {
      const std::string package = zorv_host::lower(token.text);
      if (listed(kServerEffectPackages, package)) refuse_as_not_read_only("it uses " + package);
    }
    // A function known to act is refused by its name, unless the owner names the call.
    if (is_name(token) && is_open_paren(tokens, i + 1, tokens.size()) &&
        refuses_function(zorv_host::lower(token.text)) && !owner_allows(allowed, call_name(tokens, i).name))
      refuse_as_not_read_only("it calls " + zorv_host::lower(token.text) + "()");
  }
}

// What each server adds, and the table items, under one reading.
void check_server_rules(Read& read, unsigned servers, AllowedFunctions allowed) {
  if ((servers & kMssql) != 0) check_mssql_batch(read, servers != kMssql);
  check_table_items(read, servers, allowed);
  if ((servers & kMysql) != 0) check_mysql_hints(read);
  if ((servers & kOracle) != 0) check_oracle_links(read, allowed);
}

// Every call, under one reading, must be to a function that only computes.
void check_calls(const Read& read, unsigned servers, AllowedFunctions allowed) {
  const std::vector<Token>& tokens = read.lexed.tokens;
  // The names of the queries of WITH lists, wherever they stand, are not calls: WITH t(a, b) AS (...).
  std::vector<bool> query_name(tokens.size(), false);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (!is_word(tokens, i, tokens.size(), "WITH")) continue;
    if (const std::optional<WithList> list = read_with_list(tokens, i, tokens.size())) {
      for (std::size_t name : list->names) query_name[name] = true;
    }
  }
  const auto hint_list = [&](std::size_t open) {
    return opens_table_hints(tokens, open - 1) || (open < read.hint_lists.size() && read.hint_lists[open]);
  };
  const auto column_list_alias = [&](std::size_t i) {
    return i < read.column_list_aliases.size() && read.column_list_aliases[i];
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // In table hints, INDEX(ix) and FORCESEEK(ix(a, b)) call nothing.
    if (is_open_paren(tokens, i, tokens.size()) && i >= 1 && hint_list(i)) {
      const std::size_t close = skip_group(tokens, i, tokens.size());
      for (std::size_t j = i + 1; j < close; ++j) {
        if (!is_name(tokens[j]) || !is_open_paren(tokens, j + 1, close)) continue;
        const bool hint =
            is_unquoted_word(tokens, j) && is_mssql_reading_table_hint(zorv_host::upper(tokens[j].text));
        const bool index = is_open_paren(tokens, j - 1, close) && is_word(tokens, j - 2, close, "FORCESEEK");
        if (!hint && !index) refuse_unlisted_function(zorv_host::lower(tokens[j].text));
      }
      i = close - 1;
      continue;
    }
    if (!is_name(tokens[i]) || !is_open_paren(tokens, i + 1, tokens.size()) || query_name[i] ||
        hint_list(i + 1) || column_list_alias(i))
      continue;
    const CallName call = call_name(tokens, i);
    if (!call.qualified && is_syntax_before_paren(tokens, i)) continue;
    if (call.qualified && is_syntax_before_paren(tokens, i) && is_punctuation(tokens, i + 2, "+")) continue;
    if ((servers & kMssql) != 0 && is_mssql_xml_method(tokens, i)) continue;
    // A quoted name is a name of the database's, which may differ from a server's function by case
    // ("nvl") or be resolved as the database's object: only the owner can allow it.
    if (call.quoted ? !owner_allows(allowed, call.name)
                    : !lists(servers, call.name) && !owner_allows(allowed, call.name))
      refuse_unlisted_function(call.name);
  }
}

}  // namespace

bool owner_allows_remote(AllowedFunctions allowed, std::string_view lowered) {
  return owner_allows(allowed, "@" + std::string(lowered));
}

}  // namespace other

void check_other(std::string_view query, std::string_view dialect, AllowedFunctions allowed) {
  using other::Read;
  const unsigned servers = other::servers_of(dialect);
  std::vector<sql_lexer::Reading> readings;
  if (servers == other::kMysql || servers == other::kMssql || servers == other::kOracle) {
    const auto own = servers == other::kMysql   ? other::mysql_readings()
                     : servers == other::kMssql ? other::mssql_readings()
                                                : other::oracle_readings();
    readings.assign(own.begin(), own.end());
  } else {
    for (const auto list : {std::span<const sql_lexer::Reading>(other::kOtherReadings),
                            other::mysql_readings(), other::mssql_readings(), other::oracle_readings()})
      readings.insert(readings.end(), list.begin(), list.end());
  }
  std::vector<Read> reads;
  reads.reserve(readings.size());
  for (const sql_lexer::Reading& reading : readings) {
    Lexed lexed = sql_lexer::lex_reading(query, reading);
    std::vector<Span> statements = check_lexed(lexed);
    reads.push_back({std::move(lexed), std::move(statements), 0, {}, {}});
  }
  // What is refused by name is judged under every reading first, so that a refusal names it
  // rather than the spelling under which a reading cannot tell what the name is.
  for (Read& read : reads) other::check_opener_and_names(read, servers, allowed);
  for (Read& read : reads) other::check_server_rules(read, servers, allowed);
  for (const Read& read : reads) other::check_calls(read, servers, allowed);
}

}  // namespace zorv_retrieval::utils::sql_check
