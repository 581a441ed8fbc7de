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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorv_host/text.hpp"
#include "zorv_host/value.hpp"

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

constexpr std::array<std::string_view, 10> kUnsafeFunctions{
    "load_extension", "lo_import", "lo_export", "pg_read_file", "pg_read_binary_file",
    "set_config",     "setval",    "nextval",   "dblink_exec",  "pg_sleep"};
// Keywords that write, wherever they stand.
constexpr std::array<std::string_view, 11> kWritingKeywords{"INSERT", "UPDATE",  "DELETE",  "MERGE",
                                                            "UPSERT", "REPLACE", "INTO",    "DROP",
                                                            "CREATE", "ALTER",   "TRUNCATE"};
// Commands that are not queries, as the first word of a statement.
constexpr std::array<std::string_view, 15> kCommandKeywords{
    "SET",    "LOAD",   "DO",     "LOCK",    "CALL", "EXEC",  "EXECUTE", "PRAGMA",
    "ATTACH", "DETACH", "VACUUM", "REINDEX", "COPY", "GRANT", "REVOKE"};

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

// How one SQL dialect writes literals, quoted identifiers and comments. Every reading knows
// '...' strings with '' inside, "..." identifiers with "" inside, -- line comments and
// non-nesting /* */ comments.
struct Reading {
  bool backslash_escapes;     // \ escapes the next character in every '...' string
  bool e_strings;             // E'...' strings, in which \ escapes the next character
  bool dollar_quotes;         // $tag$...$tag$ strings
  bool backtick_identifiers;  // `...` identifiers with `` inside
  bool bracket_identifiers;   // [...] identifiers
  bool hash_comments;         // # line comments
};

constexpr Reading kStandardReading{false, false, false, false, false, false};
constexpr Reading kSqliteReading{false, false, false, true, true, false};
constexpr Reading kPostgresReading{false, true, true, false, false, false};
constexpr Reading kBackslashReading{true, false, false, true, false, true};

struct Token {
  enum Kind { kWord, kQuotedName, kLiteral, kSemicolon, kOther };
  Kind kind;
  std::string text;  // a word as written, a quoted name without its quotes, one character otherwise
};

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c >= 0x80;
}

class Lexer {
 public:
  Lexer(std::string_view text, const Reading& reading) : text_(text), reading_(reading) {}

  std::vector<Token> tokens() {
    std::vector<Token> tokens;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      const auto u = static_cast<unsigned char>(c);
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (starts_with("--") || (reading_.hash_comments && c == '#')) {
        skip_past("\n");
      } else if (starts_with("/*")) {
        pos_ += 2;
        skip_past("*/");
      } else if (c == '\'') {
        ++pos_;
        skip_string('\'', reading_.backslash_escapes);
        tokens.push_back({Token::kLiteral, {}});
      } else if (c == '"') {
        tokens.push_back({Token::kQuotedName, quoted('"', '"')});
      } else if (c == '`' && reading_.backtick_identifiers) {
        tokens.push_back({Token::kQuotedName, quoted('`', '`')});
      } else if (c == '[' && reading_.bracket_identifiers) {
        tokens.push_back({Token::kQuotedName, quoted('[', ']')});
      } else if (c == '$' && reading_.dollar_quotes && dollar_quote()) {
        tokens.push_back({Token::kLiteral, {}});
      } else if (is_word_byte(u)) {
        std::size_t start = pos_;
        while (pos_ < text_.size() && is_word_byte(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        std::string_view word = text_.substr(start, pos_ - start);
        if (reading_.e_strings && (word == "E" || word == "e") && pos_ < text_.size() &&
            text_[pos_] == '\'') {
          ++pos_;
          skip_string('\'', true);
          tokens.push_back({Token::kLiteral, {}});
        } else {
          tokens.push_back({Token::kWord, std::string(word)});
        }
      } else {
        tokens.push_back({c == ';' ? Token::kSemicolon : Token::kOther, std::string(1, c)});
        ++pos_;
      }
    }
    return tokens;
  }

 private:
  bool starts_with(std::string_view prefix) const { return text_.substr(pos_).starts_with(prefix); }

  // Moves past the next `end`, or to the end of the text.
  void skip_past(std::string_view end) {
    std::size_t found = text_.find(end, pos_);
    pos_ = found == std::string_view::npos ? text_.size() : found + end.size();
  }

  // Moves past the closing `quote` of a literal whose opening quote was consumed; a doubled quote
  // stands for itself.
  void skip_string(char quote, bool backslash) {
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (backslash && c == '\\') {
        ++pos_;
      } else if (c == quote) {
        if (pos_ < text_.size() && text_[pos_] == quote) {
          ++pos_;
        } else {
          return;
        }
      }
    }
    pos_ = std::min(pos_, text_.size());
  }

  std::string quoted(char open, char close) {
    std::string name;
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == close) {
        if (open == close && pos_ < text_.size() && text_[pos_] == close) {
          name.push_back(c);
          ++pos_;
        } else {
          break;
        }
      } else {
        name.push_back(c);
      }
    }
    return name;
  }

  // At a '$': consumes a dollar-quoted string ($$...$$ or $tag$...$tag$) and returns true, or
  // consumes nothing and returns false.
  bool dollar_quote() {
    std::size_t end = pos_ + 1;
    if (end < text_.size() && text_[end] != '$') {
      const auto first = static_cast<unsigned char>(text_[end]);
      if (!(std::isalpha(first) || first == '_' || first >= 0x80)) return false;
      while (end < text_.size() && text_[end] != '$') {
        const auto c = static_cast<unsigned char>(text_[end]);
        if (!(std::isalnum(c) || c == '_' || c >= 0x80)) return false;
        ++end;
      }
    }
    if (end >= text_.size()) return false;
    const std::string_view tag = text_.substr(pos_, end + 1 - pos_);
    pos_ = end + 1;
    skip_past(tag);
    return true;
  }

  std::string_view text_;
  Reading reading_;
  std::size_t pos_ = 0;
};

// The token check under one reading of the text.
void check_tokens(std::string_view query, const Reading& reading) {
  const std::vector<Token> tokens = Lexer(query, reading).tokens();
  long statements = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind != Token::kSemicolon && (i == 0 || tokens[i - 1].kind == Token::kSemicolon))
      ++statements;
  }
  if (statements > 1) refuse_query("expected one statement, found " + std::to_string(statements));

  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (token.kind == Token::kWord) {
      const std::string word = upper(token.text);
      if (among(kWritingKeywords, word)) refuse_as_not_read_only(word);
      const bool opens_statement = i == 0 || tokens[i - 1].kind == Token::kSemicolon;
      if (opens_statement && among(kCommandKeywords, word)) refuse_as_not_read_only(word);
    }
    if ((token.kind == Token::kWord || token.kind == Token::kQuotedName) && i + 1 < tokens.size() &&
        tokens[i + 1].kind == Token::kOther && tokens[i + 1].text == "(") {
      const std::string name = zorv_host::lower(token.text);
      if (among(kUnsafeFunctions, name)) refuse_as_not_read_only("it calls " + name + "()");
    }
  }
}

// The first word of the text, upper-cased, to name a statement in a refusal.
std::string first_word(std::string_view query) {
  for (const Token& token : Lexer(query, kPostgresReading).tokens()) {
    if (token.kind == Token::kWord) return upper(token.text);
  }
  return "the statement";
}

// The parse-tree nodes of statements that write, with their keyword.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kWritingStatements{
    {{"InsertStmt", "INSERT"}, {"UpdateStmt", "UPDATE"}, {"DeleteStmt", "DELETE"}, {"MergeStmt", "MERGE"}}};

// Walks a postgres parse tree and refuses what writes, locks or calls an unsafe function.
void check_postgres_node(const zorv_host::Json& node) {
  if (node.is_array()) {
    for (const auto& item : node) check_postgres_node(item);
    return;
  }
  if (!node.is_object()) return;
  for (const auto& [key, value] : node.items()) {
    for (const auto& [kind, keyword] : kWritingStatements) {
      if (key == kind) refuse_as_not_read_only("it contains " + std::string(keyword));
    }
    if (key == "intoClause") refuse_as_not_read_only("SELECT INTO");
    if (key == "lockingClause" && !value.empty()) refuse_as_not_read_only("FOR UPDATE/SHARE locks rows");
    if (key == "FuncCall" && value.is_object()) {
      const auto names = value.find("funcname");
      if (names != value.end() && names->is_array() && !names->empty()) {
        const zorv_host::Json& last = names->back();
        const auto string = last.find("String");
        if (string != last.end() && string->is_object()) {
          for (const char* field : {"sval", "str"}) {
            const auto name = string->find(field);
            if (name != string->end() && name->is_string()) {
              const std::string lowered = zorv_host::lower(name->get<std::string>());
              if (among(kUnsafeFunctions, lowered)) refuse_as_not_read_only("it calls " + lowered + "()");
            }
          }
        }
      }
    }
    check_postgres_node(value);
  }
}

// Judges the text from its postgres parse tree; returns false when the parser cannot read it (or
// its tree is too deep to inspect), leaving the judgement to the token check.
bool check_postgres_tree(const std::string& text) {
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
  zorv_host::Json tree;
  try {
    tree = zorv_host::parse_json(result.parse_tree);
  } catch (const zorv_host::ValueError&) {
    return false;
  }
  const zorv_host::Json& statements = tree.contains("stmts") ? tree["stmts"] : zorv_host::Json::array();
  if (statements.empty()) return true;
  if (statements.size() != 1)
    refuse_query("expected one statement, found " + std::to_string(statements.size()));
  const zorv_host::Json& statement =
      statements[0].contains("stmt") ? statements[0]["stmt"] : zorv_host::Json();
  const zorv_host::Json* query = &statement;
  if (statement.contains("ExplainStmt")) {
    const zorv_host::Json& explain = statement["ExplainStmt"];
    query = explain.contains("query") ? &explain["query"] : nullptr;
  }
  if (query == nullptr || !query->is_object() || !query->contains("SelectStmt")) {
    for (const auto& [kind, keyword] : kWritingStatements) {
      if (query != nullptr && query->is_object() && query->contains(kind)) refuse_as_not_read_only(keyword);
    }
    refuse_as_not_read_only(first_word(text));
  }
  check_postgres_node(statement);
  return true;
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
      check_tokens(query, kSqliteReading);
    } else if ((dialect == "postgres" || dialect == "postgresql") &&
               check_postgres_tree(std::string(query))) {
      // The parse tree decided.
    } else {
      for (const Reading& reading : {kStandardReading, kSqliteReading, kPostgresReading, kBackslashReading}) {
        check_tokens(query, reading);
      }
    }
  } catch (const Refusal& refusal) {
    throw zorv_host::ValueError("Refused SQL query: " + std::string(query) + ". Error: " + refusal.reason());
  }
}

}  // namespace zorv_retrieval::utils
