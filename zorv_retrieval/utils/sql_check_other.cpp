#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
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

// Keywords that write, wherever they stand.
constexpr std::array<std::string_view, 11> kWritingKeywords{"INSERT", "UPDATE",  "DELETE",  "MERGE",
                                                            "UPSERT", "REPLACE", "INTO",    "DROP",
                                                            "CREATE", "ALTER",   "TRUNCATE"};
// Commands that are not queries, wherever they stand: some servers take a second statement without
// a semicolon before it ("SELECT 1 EXEC ...").
constexpr std::array<std::string_view, 31> kCommandKeywords{
    "SET",    "LOAD",   "DO",       "LOCK",      "CALL",        "EXEC",       "EXECUTE",  "PRAGMA",
    "ATTACH", "DETACH", "VACUUM",   "REINDEX",   "COPY",        "GRANT",      "REVOKE",   "DENY",
    "BEGIN",  "COMMIT", "ROLLBACK", "SAVEPOINT", "RELEASE",     "ANALYZE",    "WAITFOR",  "SHUTDOWN",
    "KILL",   "DBCC",   "BACKUP",   "RESTORE",   "RECONFIGURE", "CHECKPOINT", "WRITETEXT"};

// Functions of these servers that act outside the query, by family.
constexpr std::array<std::string_view, 14> kServerEffectFunctions{
    // waiting and holding the server
    "sleep", "benchmark", "master_pos_wait", "source_pos_wait", "wait_for_executed_gtid_set",
    "wait_until_sql_thread_after_gtids",
    // named locks
    "get_lock", "release_lock", "release_all_locks",
    // the server's files
    "load_file",
    // other servers and files reached from a query
    "openrowset", "opendatasource", "openquery", "httpuritype"};

// Packages every member of which acts outside the query: the network and the server's files, pipes,
// locks, alerts and sleeping, jobs and queues, and statements given as text (which would hide the
// calls inside them).
constexpr std::array<std::string_view, 17> kServerEffectPackages{
    "utl_http",  "utl_file",  "utl_tcp",   "utl_smtp",    "utl_mail",     "utl_inaddr",
    "dbms_ldap", "dbms_pipe", "dbms_lock", "dbms_alert",  "dbms_session", "dbms_scheduler",
    "dbms_job",  "dbms_aq",   "dbms_sql",  "dbms_xmlgen", "dbms_java"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool refuses_function(std::string_view lowered) {
  return listed(kServerEffectFunctions, lowered) || is_known_effect_function(lowered);
}

// The token check under one reading of the text.
void check_reading(std::string_view query, const Reading& reading) {
  const Lexed lexed = sql_lexer::lex_reading(query, reading);
  const std::vector<Span> statements = check_lexed(lexed);
  const std::vector<Token>& tokens = lexed.tokens;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (token.kind == Token::kWord) {
      const std::string word = zorv_host::upper(token.text);
      // REPLACE before a parenthesis is the replace() function: a statement names its table first.
      const bool call = is_open_paren(tokens, i + 1, tokens.size());
      if (listed(kWritingKeywords, word) && !(word == "REPLACE" && call)) refuse_as_not_read_only(word);
      if (listed(kCommandKeywords, word)) refuse_as_not_read_only(word);
      if (word == "END" && !statements.empty() && i == statements.front().begin)
        refuse_as_not_read_only(word);
    }
    // A member of a package: package.member, wherever it stands, called or not.
    if (is_name(token) && i + 1 < tokens.size() && tokens[i + 1].kind == Token::kOther &&
        tokens[i + 1].text == ".") {
      const std::string package = zorv_host::lower(token.text);
      if (listed(kServerEffectPackages, package)) refuse_as_not_read_only("it uses " + package);
    }
    check_call(tokens, i, tokens.size(), refuses_function);
  }
}

}  // namespace other_rules

void check_other(std::string_view query, AllowedFunctions /*allowed*/) {
  for (const sql_lexer::Reading& reading : other_rules::kReadings) other_rules::check_reading(query, reading);
}

}  // namespace zorv_retrieval::utils::sql_check
