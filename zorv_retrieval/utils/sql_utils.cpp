#include "zorv_retrieval/utils/sql_utils.hpp"

#include <pg_query.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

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
#include "zorv_retrieval/utils/sql_lexer.hpp"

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

// ---- read-only check ---------------------------------------------------------------------------

using sql_lexer::Lexed;
using sql_lexer::Token;

// Functions that act outside the query, run SQL given as text, or hold the server. A name ending in
// '*' stands for every name it begins: each entry is a family, so a sibling of a listed function is
// refused with it.
constexpr std::array<std::string_view, 40> kRefusedFunctions{
    // extensions, files and large objects
    "load_extension", "pg_read_*", "pg_file_*", "pg_ls_*", "pg_logdir_ls", "pg_stat_file", "lo_*", "loread",
    "lowrite",
    // settings and sequences
    "set_config", "setval", "nextval",
    // statements given as text, run on another server or here (where a refused call would be hidden
    // in a literal)
    "dblink*", "query_to_xml*", "query_to_xmlschema", "ts_stat",
    // sleeping and advisory locks
    "pg_sleep*", "pg_advisory_*", "pg_try_advisory_*",
    // signalling and administration
    "pg_terminate_backend", "pg_cancel_backend", "pg_signal_backend", "pg_reload_conf", "pg_rotate_logfile*",
    "pg_log_backend_memory_contexts", "pg_promote", "pg_notify", "pg_switch_wal", "pg_switch_xlog",
    "pg_create_*", "pg_drop_replication_slot", "pg_copy_*", "pg_replication_*", "pg_logical_*", "pg_backup_*",
    "pg_start_backup", "pg_stop_backup", "pg_wal_replay_*", "pg_xlog_replay_*", "pg_stat_reset*"};

bool is_refused_function(std::string_view lowered) {
  for (std::string_view pattern : kRefusedFunctions) {
    if (pattern.ends_with('*') ? lowered.starts_with(pattern.substr(0, pattern.size() - 1))
                               : lowered == pattern) {
      return true;
    }
  }
  return false;
}

// Keywords that write, wherever they stand, in dialects without a lexer of their own.
constexpr std::array<std::string_view, 11> kWritingKeywords{"INSERT", "UPDATE",  "DELETE",  "MERGE",
                                                            "UPSERT", "REPLACE", "INTO",    "DROP",
                                                            "CREATE", "ALTER",   "TRUNCATE"};
// Commands that are not queries, wherever they stand, in dialects without a lexer of their own:
// some servers take a second statement without a semicolon before it ("SELECT 1 EXEC ...").
constexpr std::array<std::string_view, 31> kCommandKeywords{
    "SET",    "LOAD",   "DO",       "LOCK",      "CALL",        "EXEC",       "EXECUTE",  "PRAGMA",
    "ATTACH", "DETACH", "VACUUM",   "REINDEX",   "COPY",        "GRANT",      "REVOKE",   "DENY",
    "BEGIN",  "COMMIT", "ROLLBACK", "SAVEPOINT", "RELEASE",     "ANALYZE",    "WAITFOR",  "SHUTDOWN",
    "KILL",   "DBCC",   "BACKUP",   "RESTORE",   "RECONFIGURE", "CHECKPOINT", "WRITETEXT"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

class Refusal {
 public:
  explicit Refusal(std::string reason) : reason_(std::move(reason)) {}
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

[[noreturn]] void refuse_query(std::string reason) { throw Refusal(std::move(reason)); }
[[noreturn]] void refuse_as_not_read_only(std::string_view what) {
  refuse_query("not a read-only query: " + std::string(what));
}

// A statement: the tokens [begin, end) between semicolons.
struct Span {
  std::size_t begin;
  std::size_t end;
};

std::vector<Span> statements_of(const std::vector<Token>& tokens) {
  std::vector<Span> spans;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= tokens.size(); ++i) {
    if (i == tokens.size() || tokens[i].kind == Token::kSemicolon) {
      if (i > begin) spans.push_back({begin, i});
      begin = i + 1;
    }
  }
  return spans;
}

std::string statement_count_refusal(std::size_t count) {
  return "expected one statement, found " + std::to_string(count);
}

// Refuses what no dialect's check lets through: a comment whose body a server runs, a text the
// lexer cannot read, more than one statement. Returns the statements.
std::vector<Span> check_lexed(const Lexed& lexed) {
  if (lexed.executable_comment) refuse_as_not_read_only("it contains a /*! */ comment");
  if (!lexed.error.empty()) refuse_query("the text cannot be read: " + lexed.error);
  std::vector<Span> statements = statements_of(lexed.tokens);
  if (statements.size() > 1) refuse_query(statement_count_refusal(statements.size()));
  return statements;
}

bool is_word(const std::vector<Token>& tokens, std::size_t i, std::size_t end, std::string_view keyword) {
  return i < end && tokens[i].kind == Token::kWord && upper(tokens[i].text) == keyword;
}

bool is_open_paren(const std::vector<Token>& tokens, std::size_t i, std::size_t end) {
  return i < end && tokens[i].kind == Token::kOpenParen;
}

// The index after the parenthesis that closes the one at `i`, or `end`.
std::size_t skip_group(const std::vector<Token>& tokens, std::size_t i, std::size_t end) {
  std::size_t depth = 0;
  for (; i < end; ++i) {
    if (tokens[i].kind == Token::kOpenParen) ++depth;
    if (tokens[i].kind == Token::kCloseParen && --depth == 0) return i + 1;
  }
  return end;
}

// How a token that opens a statement is named in a refusal.
std::string describe(const Token& token) {
  switch (token.kind) {
    case Token::kWord:
      return upper(token.text);
    case Token::kQuotedName:
      return "\"" + token.text + "\"";
    case Token::kLiteral:
      return "a literal";
    default:
      return token.text;
  }
}

[[noreturn]] void refuse_opener(const std::vector<Token>& tokens, Span statement, std::size_t i) {
  refuse_as_not_read_only(describe(tokens[i < statement.end ? i : statement.begin]));
}

void check_call(const std::vector<Token>& tokens, std::size_t i, std::size_t end) {
  const Token& token = tokens[i];
  if ((token.kind == Token::kWord || token.kind == Token::kQuotedName) && is_open_paren(tokens, i + 1, end)) {
    const std::string name = zorv_host::lower(token.text);
    if (is_refused_function(name)) refuse_as_not_read_only("it calls " + name + "()");
  }
}

// ---- SQLite: by what opens the statement

// A SQLite statement is a query when, past EXPLAIN [QUERY PLAN] and a WITH clause, it opens with
// SELECT or VALUES. SQLite has no statement that writes inside a query (a WITH clause holds queries
// only), so the opening word decides; REPLACE elsewhere is the replace() function.
void check_sqlite_statement(const std::vector<Token>& tokens, Span statement) {
  const std::size_t end = statement.end;
  std::size_t i = statement.begin;
  if (is_word(tokens, i, end, "EXPLAIN")) {
    ++i;
    if (is_word(tokens, i, end, "QUERY") && is_word(tokens, i + 1, end, "PLAN")) i += 2;
  }
  if (is_word(tokens, i, end, "WITH")) {
    const std::size_t with = i++;
    if (is_word(tokens, i, end, "RECURSIVE")) ++i;
    while (true) {
      // name [(columns)] AS [[NOT] MATERIALIZED] (query)
      if (i >= end || (tokens[i].kind != Token::kWord && tokens[i].kind != Token::kQuotedName)) {
        refuse_opener(tokens, statement, with);
      }
      ++i;
      if (is_open_paren(tokens, i, end)) i = skip_group(tokens, i, end);
      if (!is_word(tokens, i, end, "AS")) refuse_opener(tokens, statement, with);
      ++i;
      if (is_word(tokens, i, end, "NOT")) ++i;
      if (is_word(tokens, i, end, "MATERIALIZED")) ++i;
      if (!is_open_paren(tokens, i, end)) refuse_opener(tokens, statement, with);
      i = skip_group(tokens, i, end);
      if (i < end && tokens[i].kind == Token::kOther && tokens[i].text == ",") {
        ++i;
        continue;
      }
      break;
    }
  }
  if (!is_word(tokens, i, end, "SELECT") && !is_word(tokens, i, end, "VALUES")) {
    refuse_opener(tokens, statement, i);
  }
}

void check_sqlite(std::string_view query) {
  const Lexed lexed = sql_lexer::lex_sqlite(query);
  for (const Span& statement : check_lexed(lexed)) check_sqlite_statement(lexed.tokens, statement);
  for (std::size_t i = 0; i < lexed.tokens.size(); ++i) check_call(lexed.tokens, i, lexed.tokens.size());
}

// ---- PostgreSQL: by the parse tree, else by tokens

// A PostgreSQL statement read from its tokens is a query when, past parentheses and EXPLAIN with
// its options, it opens with SELECT, WITH, VALUES or TABLE, and holds no word that writes or locks
// (a WITH clause may hold INSERT, UPDATE, DELETE or MERGE; SELECT may hold INTO and FOR
// UPDATE/SHARE).
void check_postgres_statement(const std::vector<Token>& tokens, Span statement) {
  const std::size_t end = statement.end;
  std::size_t i = statement.begin;
  while (true) {
    while (is_open_paren(tokens, i, end)) ++i;
    if (!is_word(tokens, i, end, "EXPLAIN")) break;
    ++i;
    if (is_open_paren(tokens, i, end)) {
      i = skip_group(tokens, i, end);
    } else {
      while (is_word(tokens, i, end, "ANALYZE") || is_word(tokens, i, end, "ANALYSE") ||
             is_word(tokens, i, end, "VERBOSE")) {
        ++i;
      }
    }
  }
  if (!is_word(tokens, i, end, "SELECT") && !is_word(tokens, i, end, "WITH") &&
      !is_word(tokens, i, end, "VALUES") && !is_word(tokens, i, end, "TABLE")) {
    refuse_opener(tokens, statement, i);
  }
  const auto word_at = [&](std::size_t k, std::string_view keyword) {
    return k >= statement.begin && is_word(tokens, k, end, keyword);
  };
  for (std::size_t k = statement.begin; k < end; ++k) {
    if (tokens[k].kind == Token::kWord) {
      const std::string word = upper(tokens[k].text);
      if (word == "UPDATE" || word == "SHARE") {
        // FOR UPDATE, FOR NO KEY UPDATE, FOR SHARE, FOR KEY SHARE
        const bool locks = (k >= 1 && word_at(k - 1, "FOR")) ||
                           (k >= 2 && word_at(k - 1, "KEY") && word_at(k - 2, "FOR")) ||
                           (k >= 3 && word_at(k - 1, "KEY") && word_at(k - 2, "NO") && word_at(k - 3, "FOR"));
        if (locks) refuse_as_not_read_only("FOR UPDATE/SHARE locks rows");
      }
      if (word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "MERGE") {
        refuse_as_not_read_only("it contains " + word);
      }
      if (word == "INTO") refuse_as_not_read_only("SELECT INTO");
    }
    check_call(tokens, k, end);
  }
}

void check_postgres_tokens(std::string_view query) {
  const Lexed lexed = sql_lexer::lex_postgres(query);
  for (const Span& statement : check_lexed(lexed)) check_postgres_statement(lexed.tokens, statement);
}

// The first word of the text, upper-cased, to name a statement in a refusal.
std::string first_word(std::string_view query) {
  for (const Token& token : sql_lexer::lex_postgres(query).tokens) {
    if (token.kind == Token::kWord) return upper(token.text);
  }
  return "the statement";
}

// The parse-tree nodes of statements that write, with their keyword.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kWritingStatements{
    {{"InsertStmt", "INSERT"}, {"UpdateStmt", "UPDATE"}, {"DeleteStmt", "DELETE"}, {"MergeStmt", "MERGE"}}};

std::optional<std::string_view> writing_statement(std::string_view node) {
  for (const auto& [kind, keyword] : kWritingStatements) {
    if (node == kind) return keyword;
  }
  return std::nullopt;
}

// Reads the parse tree's JSON as a stream of events, without building it, so that its depth costs
// no recursion: notes the kind of each statement and the first thing anywhere in the tree that
// writes, locks or calls a refused function.
class TreeReader {
 public:
  using Json = nlohmann::json;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

  bool string(Json::string_t& value) {
    // funcname: [{"String": {"sval": "pg_catalog"}}, {"String": {"sval": "pg_sleep"}}]
    const std::size_t n = path_.size();
    if ((key_ == "sval" || key_ == "str") && n >= 4 && path_[n - 1] == "String" && path_[n - 2] == kElement &&
        path_[n - 3] == "funcname" && path_[n - 4] == "FuncCall") {
      function_ = value;
    }
    return true;
  }

  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& name) {
    key_ = name;
    const std::size_t n = path_.size();
    // {"stmts": [{"stmt": {"<kind>": {...}}}]}, and {"ExplainStmt": {"query": {"<kind>": ...}}}
    if (statements_ == 1 && n == 4 && path_[1] == "stmts" && path_[3] == "stmt") statement_kind_ = name;
    if (statements_ == 1 && n == 6 && path_[1] == "stmts" && path_[3] == "stmt" &&
        path_[4] == "ExplainStmt" && path_[5] == "query") {
      explained_kind_ = name;
    }
    if (std::optional<std::string_view> keyword = writing_statement(name)) {
      note("it contains " + std::string(*keyword));
    }
    if (name == "intoClause") note("SELECT INTO");
    return true;
  }

  // Refuses the statement, or returns when it is one read-only query (or none).
  void judge(std::string_view text) const {
    if (statements_ == 0) return;
    if (statements_ != 1) refuse_query(statement_count_refusal(statements_));
    const std::string& query_kind = statement_kind_ == "ExplainStmt" ? explained_kind_ : statement_kind_;
    if (query_kind != "SelectStmt") {
      if (std::optional<std::string_view> keyword = writing_statement(query_kind))
        refuse_as_not_read_only(*keyword);
      refuse_as_not_read_only(first_word(text));
    }
    if (finding_) refuse_as_not_read_only(*finding_);
  }

 private:
  static constexpr std::string_view kElement = "[]";

  bool open(bool array) {
    const bool in_array = !arrays_.empty() && arrays_.back();
    std::string name = in_array ? std::string(kElement) : key_;
    if (in_array && path_.size() == 2 && path_[1] == "stmts") ++statements_;
    if (in_array && path_.back() == "lockingClause") note("FOR UPDATE/SHARE locks rows");
    path_.push_back(std::move(name));
    arrays_.push_back(array);
    key_.clear();
    return true;
  }

  bool close() {
    const std::size_t n = path_.size();
    if (n >= 2 && path_[n - 1] == "funcname" && path_[n - 2] == "FuncCall") {
      const std::string name = zorv_host::lower(function_);
      if (is_refused_function(name)) note("it calls " + name + "()");
      function_.clear();
    }
    if (n > 0) {
      path_.pop_back();
      arrays_.pop_back();
    }
    key_.clear();
    return true;
  }

  void note(std::string what) {
    if (!finding_) finding_ = std::move(what);
  }

  std::vector<std::string> path_;  // per open container: its key, or "[]" for an array element
  std::vector<bool> arrays_;       // per open container: whether it is an array
  std::string key_;
  std::string function_;
  std::size_t statements_ = 0;
  std::string statement_kind_;
  std::string explained_kind_;
  std::optional<std::string> finding_;
};

// The longest text judged from its parse tree. The parser's tree writer recurses along the tree,
// whose depth grows with the text (two bytes per nested addition), so a longer text could exhaust
// the stack there; it is judged by its tokens instead.
constexpr std::size_t kMaxTreeCheckBytes = 16 * 1024;

// Judges the text from its postgres parse tree; returns false when the text is too long for the
// parser's tree writer or the parser cannot read it (a syntax error, or syntax newer than the
// parser), leaving the judgement to the token check.
bool check_postgres_tree(const std::string& text) {
  if (text.size() > kMaxTreeCheckBytes) return false;
  PgQueryParseResult result = pg_query_parse(text.c_str());
  struct Release {
    PgQueryParseResult& result;
    ~Release() { pg_query_free_parse_result(result); }
  } release{result};
  if (result.error != nullptr) {
    if (result.error->message != nullptr && std::string_view(result.error->message) == "out of memory") {
      throw std::bad_alloc();
    }
    return false;
  }
  TreeReader reader;
  bool read = false;
  try {
    read = nlohmann::json::sax_parse(static_cast<const char*>(result.parse_tree), &reader);
  } catch (const nlohmann::json::exception&) {
    read = false;
  }
  if (!read) return false;
  reader.judge(text);
  return true;
}

// ---- other dialects: every common reading

// The token check under one reading of the text.
void check_reading(std::string_view query, const sql_lexer::Reading& reading) {
  const Lexed lexed = sql_lexer::lex_reading(query, reading);
  const std::vector<Span> statements = check_lexed(lexed);
  const std::vector<Token>& tokens = lexed.tokens;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (token.kind == Token::kWord) {
      const std::string word = upper(token.text);
      // REPLACE before a parenthesis is the replace() function: a statement names its table first.
      const bool call = is_open_paren(tokens, i + 1, tokens.size());
      if (among(kWritingKeywords, word) && !(word == "REPLACE" && call)) refuse_as_not_read_only(word);
      if (among(kCommandKeywords, word)) refuse_as_not_read_only(word);
      if (word == "END" && !statements.empty() && i == statements.front().begin)
        refuse_as_not_read_only(word);
    }
    check_call(tokens, i, tokens.size());
  }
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

void check_read_only(std::string_view query, std::string_view dialect) {
  try {
    if (query.find('\0') != std::string_view::npos) refuse_query("the text contains a NUL character");
    if (dialect == "sqlite") {
      check_sqlite(query);
    } else if (dialect == "postgres" || dialect == "postgresql") {
      // The tree does not show comments: a comment that some servers run is refused here too.
      if (sql_lexer::lex_postgres(query).executable_comment) {
        refuse_as_not_read_only("it contains a /*! */ comment");
      }
      if (!check_postgres_tree(std::string(query))) check_postgres_tokens(query);
    } else {
      for (const sql_lexer::Reading& reading :
           {sql_lexer::kStandardReading, sql_lexer::kSqliteLikeReading, sql_lexer::kPostgresLikeReading,
            sql_lexer::kBackslashReading}) {
        check_reading(query, reading);
      }
    }
  } catch (const Refusal& refusal) {
    throw zorv_host::ValueError("Refused SQL query: " + std::string(query) + ". Error: " + refusal.reason());
  }
}

}  // namespace zorv_retrieval::utils
