#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorv_host/text.hpp"
#include "zorv_retrieval/utils/sql_check.hpp"
#include "zorv_retrieval/utils/sql_lexer.hpp"

namespace zorv_retrieval::utils::sql_check {
namespace other_rules {

using sql_lexer::Reading;

// The ways the common servers read quotes and comments. A text is judged under each: whatever a
// server reads as live SQL, the reading of that server reads as live too, so nothing a server runs
// can hide in what another reading takes for a literal, a name or a comment.
constexpr std::array<Reading, 9> kReadings{{
    // The standard: '...' strings, "..." names, -- and /* */ comments.
    {},
    // SQLite: `...` and [...] names ("]" ends a name).
    {.backtick_identifiers = true, .bracket_identifiers = true},
    // PostgreSQL, and with standard_conforming_strings off.
    {.e_strings = true, .dollar_quotes = true, .nested_comments = true, .unicode_identifiers = true},
    {.backslash_escapes = true,
     .e_strings = true,
     .dollar_quotes = true,
     .nested_comments = true,
     .unicode_identifiers = true},
    // MySQL: "..." strings and backslash escapes in both; with ANSI_QUOTES ("..." names); with
    // NO_BACKSLASH_ESCAPES. # comments, "-- " comments before white space only, `...` names.
    {.backslash_escapes = true,
     .double_quoted_strings = true,
     .backtick_identifiers = true,
     .hash_comments = true,
     .dash_comment_needs_space = true},
    {.backslash_escapes = true,
     .backtick_identifiers = true,
     .hash_comments = true,
     .dash_comment_needs_space = true},
    {.backtick_identifiers = true, .hash_comments = true, .dash_comment_needs_space = true},
    // SQL Server: [...] names with ]] for one ], nesting comments.
    {.bracket_identifiers = true, .doubled_bracket_close = true, .nested_comments = true},
    // Oracle: q'[...]' strings.
    {.q_quotes = true},
}};

// The servers whose functions a dialect name allows, as bits of the allow list's entries.
constexpr unsigned M = 1;  // MySQL
constexpr unsigned S = 2;  // SQL Server
constexpr unsigned O = 4;  // Oracle
constexpr unsigned Q = 8;  // the SQL standard

struct ListedFunction {
  unsigned servers;
  std::string_view name;
};

constexpr ListedFunction kComputingFunctions[] = {
#include "zorv_retrieval/utils/other_allowed_functions.inc"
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
// SQL Server's statements that may follow a query in the same batch without a semicolon, and that
// are reserved words there (a column of that name is written quoted): refused wherever they stand
// when the server may be SQL Server.
constexpr auto kBatchStatementKeywords = std::to_array<std::string_view>(
    {"DECLARE", "PRINT", "RAISERROR", "REVERT", "SETUSER", "DEALLOCATE", "UPDATETEXT", "OPEN", "CLOSE",
     "ENABLE", "DISABLE", "RECEIVE", "SEND", "MOVE"});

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

// SQL Server's table hints that take no lock beyond what a read takes, or change only how a table
// is read; every other hint (HOLDLOCK, TABLOCK, TABLOCKX, UPDLOCK, XLOCK, SERIALIZABLE, ...) locks.
constexpr auto kReadingTableHints =
    std::to_array<std::string_view>({"NOLOCK", "READUNCOMMITTED", "READCOMMITTED", "READPAST", "NOWAIT",
                                     "INDEX", "FORCESEEK", "FORCESCAN", "NOEXPAND"});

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

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool refuses_function(std::string_view lowered) {
  return listed(kServerEffectFunctions, lowered) || is_known_effect_function(lowered);
}

bool is_unquoted_word(const std::vector<Token>& tokens, std::size_t i) {
  return i < tokens.size() && tokens[i].kind == Token::kWord;
}

// A statement is a query when, past opening parentheses and a WITH list, it opens with SELECT.
void check_opener(const std::vector<Token>& tokens, Span statement) {
  std::size_t i = statement.begin;
  while (true) {
    while (is_open_paren(tokens, i, statement.end)) ++i;
    if (!is_word(tokens, i, statement.end, "WITH")) break;
    const std::optional<WithList> list = read_with_list(tokens, i, statement.end);
    if (!list) refuse_opener(tokens, statement, i);
    i = list->end;
  }
  if (!is_word(tokens, i, statement.end, "SELECT")) refuse_opener(tokens, statement, i);
}

// Whether the WITH at `i` opens a list of SQL Server's table hints: WITH (NOLOCK) after a table. WITH (
// after a call is the schema of OPENJSON's rows; START WITH (...) is a condition.
bool opens_table_hints(const std::vector<Token>& tokens, std::size_t i) {
  return is_word(tokens, i, tokens.size(), "WITH") && is_open_paren(tokens, i + 1, tokens.size()) && i >= 1 &&
         tokens[i - 1].kind != Token::kCloseParen && !is_word(tokens, i - 1, tokens.size(), "START");
}

// Judges the table hints of SQL Server in the parenthesis at `open` (after WITH): every hint must be
// one that takes no lock beyond a read's. The arguments of a hint (INDEX(ix), INDEX = ix) are names.
void check_table_hints(const std::vector<Token>& tokens, std::size_t open) {
  const std::size_t close = skip_group(tokens, open, tokens.size());
  for (std::size_t i = open + 1; i < close; ++i) {
    if (is_open_paren(tokens, i, close)) {
      i = skip_group(tokens, i, close) - 1;
    } else if (is_punctuation(tokens, i, "=")) {
      ++i;
    } else if (is_name(tokens[i])) {
      const std::string hint = zorv_host::upper(tokens[i].text);
      if (!listed(kReadingTableHints, hint)) refuse_as_not_read_only("table hint " + hint);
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
  if (!is_unquoted_word(tokens, i)) return false;
  const std::string word = zorv_host::upper(tokens[i].text);
  if (listed(kNotCalls, word)) return true;
  if (listed(kIntervalFields, word) && i >= 1 &&
      (tokens[i - 1].kind == Token::kLiteral || is_word(tokens, i - 1, tokens.size(), "INTERVAL") ||
       is_word(tokens, i - 1, tokens.size(), "TO"))) {
    return true;
  }
  // A number the reading took for a word.
  return word.front() >= '0' && word.front() <= '9';
}

// What the text holds under one reading.
struct Read {
  Lexed lexed;
  std::vector<Span> statements;
};

// The statement's opener, and the keywords, clauses and functions refused by name, under one reading.
void check_opener_and_names(const Read& read, unsigned servers, AllowedFunctions allowed) {
  const std::vector<Token>& tokens = read.lexed.tokens;
  if (read.statements.empty()) return;
  check_opener(tokens, read.statements.front());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (token.kind == Token::kWord) {
      const std::string word = zorv_host::upper(token.text);
      // REPLACE and TRUNCATE before a parenthesis are functions: a statement names its table first.
      if (listed(kWritingKeywords, word) &&
          !((word == "REPLACE" || word == "TRUNCATE") && is_open_paren(tokens, i + 1, tokens.size())))
        refuse_as_not_read_only(word);
      if (listed(kCommandKeywords, word)) refuse_as_not_read_only(word);
      if ((servers & S) != 0 && listed(kBatchStatementKeywords, word)) refuse_as_not_read_only(word);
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
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // In table hints, INDEX(ix) and FORCESEEK(ix(a, b)) call nothing.
    if (opens_table_hints(tokens, i)) {
      const std::size_t close = skip_group(tokens, i + 1, tokens.size());
      for (std::size_t j = i + 2; j < close; ++j) {
        if (!is_name(tokens[j]) || !is_open_paren(tokens, j + 1, close)) continue;
        const bool hint =
            is_unquoted_word(tokens, j) && listed(kReadingTableHints, zorv_host::upper(tokens[j].text));
        const bool index = is_open_paren(tokens, j - 1, close) && is_word(tokens, j - 2, close, "FORCESEEK");
        if (!hint && !index) refuse_unlisted_function(zorv_host::lower(tokens[j].text));
      }
      i = close - 1;
      continue;
    }
    if (!is_name(tokens[i]) || !is_open_paren(tokens, i + 1, tokens.size()) || query_name[i]) continue;
    const CallName call = call_name(tokens, i);
    if (!call.qualified && is_syntax_before_paren(tokens, i)) continue;
    // A quoted name is a name of the database's, which may differ from a server's function by case
    // ("nvl") or be resolved as the database's object: only the owner can allow it.
    if (call.quoted ? !owner_allows(allowed, call.name)
                    : !lists(servers, call.name) && !owner_allows(allowed, call.name))
      refuse_unlisted_function(call.name);
  }
}

}  // namespace other_rules

void check_other(std::string_view query, std::string_view dialect, AllowedFunctions allowed) {
  using other_rules::Read;
  const unsigned servers = other_rules::servers_of(dialect);
  std::vector<Read> reads;
  reads.reserve(other_rules::kReadings.size());
  for (const sql_lexer::Reading& reading : other_rules::kReadings) {
    Lexed lexed = sql_lexer::lex_reading(query, reading);
    std::vector<Span> statements = check_lexed(lexed);
    reads.push_back({std::move(lexed), std::move(statements)});
  }
  // What is refused by name is judged under every reading first, so that a refusal names it
  // rather than the spelling under which a reading cannot tell what the name is.
  for (const Read& read : reads) other_rules::check_opener_and_names(read, servers, allowed);
  for (const Read& read : reads) other_rules::check_calls(read, servers, allowed);
}

}  // namespace zorv_retrieval::utils::sql_check
