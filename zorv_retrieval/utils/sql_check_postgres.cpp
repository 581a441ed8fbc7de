#include <pg_query.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorv_host/text.hpp"
#include "zorv_retrieval/utils/sql_check.hpp"
#include "zorv_retrieval/utils/sql_lexer.hpp"

namespace zorv_retrieval::utils::sql_check {
namespace postgres_rules {

// Every function name of which the server's catalogue marks some overload volatile: such a
// function may write, lock, wait or assign state, and the server does not stop it in a query.
constexpr std::array kVolatileFunctions = std::to_array<std::string_view>({
#include "zorv_retrieval/utils/postgres_volatile_functions.inc"
});
static_assert(std::is_sorted(kVolatileFunctions.begin(), kVolatileFunctions.end()));

// Volatile functions that only read or compute.
constexpr std::array<std::string_view, 13> kHarmlessVolatileFunctions{
    // random numbers and the clock
    "random", "gen_random_uuid", "clock_timestamp", "timeofday",
    // the sequence values this session has already drawn
    "currval", "lastval",
    // the size of relations, databases and tablespaces, and the server's role
    "pg_relation_size", "pg_total_relation_size", "pg_table_size", "pg_indexes_size", "pg_database_size",
    "pg_tablespace_size", "pg_is_in_recovery"};

// Functions the catalogue does not mark volatile that still act: ts_rewrite(tsquery, text) runs the
// statement it is given as text (its other form computes only, but shares the name); txid_current
// and pg_current_xact_id assign the transaction an id.
constexpr std::array<std::string_view, 3> kActingStableFunctions{"pg_current_xact_id", "ts_rewrite",
                                                                 "txid_current"};

bool refuses_function(std::string_view lowered) {
  if (is_known_effect_function(lowered)) return true;
  if (std::find(kActingStableFunctions.begin(), kActingStableFunctions.end(), lowered) !=
      kActingStableFunctions.end()) {
    return true;
  }
  return std::binary_search(kVolatileFunctions.begin(), kVolatileFunctions.end(), lowered) &&
         std::find(kHarmlessVolatileFunctions.begin(), kHarmlessVolatileFunctions.end(), lowered) ==
             kHarmlessVolatileFunctions.end();
}

// ---- by tokens

// Whether the name at `k` is a field of a value that is not a table's row: field notation calls a
// function of one argument, so (2).pg_sleep is pg_sleep(2) and ('s').to_regclass.nextval is
// nextval(to_regclass('s')). A chain of names that opens with a name (t.a, s.t.a) is a column, or a
// function of a whole row, which no refused function takes.
bool is_field_call(const std::vector<Token>& tokens, Span statement, std::size_t k) {
  if (!is_name(tokens[k])) return false;
  const auto is_dot = [&](std::size_t i) { return tokens[i].kind == Token::kOther && tokens[i].text == "."; };
  std::size_t i = k;
  while (i >= statement.begin + 2 && is_dot(i - 1)) {
    i -= 2;
    if (!is_name(tokens[i])) return true;
  }
  return false;
}

// A PostgreSQL statement read from its tokens is a query when, past parentheses and EXPLAIN with
// its options, it opens with SELECT, WITH, VALUES or TABLE, and holds no word that writes or locks
// (a WITH clause may hold INSERT, UPDATE, DELETE or MERGE; SELECT may hold INTO and FOR
// UPDATE/SHARE).
void check_statement(const std::vector<Token>& tokens, Span statement) {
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
      const std::string word = zorv_host::upper(tokens[k].text);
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
    // TABLESAMPLE names a sampling method before its arguments, not a function.
    if (k == statement.begin || !word_at(k - 1, "TABLESAMPLE")) check_call(tokens, k, end, refuses_function);
    if (is_field_call(tokens, statement, k)) {
      const std::string name = zorv_host::lower(tokens[k].text);
      if (refuses_function(name)) refuse_as_not_read_only("it calls " + name + "()");
    }
  }
}

void check_tokens(const Lexed& lexed) {
  for (const Span& statement : check_lexed(lexed)) check_statement(lexed.tokens, statement);
}

// ---- by the parse tree

// The first word of the text, upper-cased, to name a statement in a refusal.
std::string first_word(std::string_view query) {
  for (const Token& token : sql_lexer::lex_postgres(query).tokens) {
    if (token.kind == Token::kWord) return zorv_host::upper(token.text);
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
    // Field notation calls a function of one argument: (2).pg_sleep, (a[1]).nextval.
    // indirection: [{"String": {"sval": "pg_sleep"}}]
    if ((key_ == "sval" || key_ == "str") && n >= 4 && path_[n - 1] == "String" && path_[n - 2] == kElement &&
        path_[n - 3] == "indirection" && path_[n - 4] == "A_Indirection") {
      const std::string name = zorv_host::lower(value);
      if (refuses_function(name)) note("it calls " + name + "()");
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
      if (refuses_function(name)) note("it calls " + name + "()");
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

// Judges the text from its parse tree; returns false when the text is too long for the parser's
// tree writer or the parser cannot read it (a syntax error, or syntax newer than the parser),
// leaving the judgement to the token check.
bool check_tree(const std::string& text) {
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

// ---- what standard_conforming_strings changes

// Whether two readings of a text end every token at the same place and stop at the same error.
bool same_reading(const Lexed& a, const Lexed& b) {
  return a.error == b.error && std::equal(a.tokens.begin(), a.tokens.end(), b.tokens.begin(), b.tokens.end(),
                                          [](const Token& x, const Token& y) {
                                            return x.kind == y.kind && x.end == y.end && x.text == y.text;
                                          });
}

}  // namespace postgres_rules

void check_postgres(std::string_view query, AllowedFunctions /*allowed*/) {
  const Lexed lexed = sql_lexer::lex_postgres(query);
  // The tree does not show comments: a comment that some servers run is refused here.
  if (lexed.executable_comment) refuse_as_not_read_only("it contains a /*! */ comment");
  // A server with standard_conforming_strings off reads a backslash in a '...' string as an escape,
  // so a quote after it does not end the string there and what the check took for a string may
  // run. Text the two settings read differently is refused; E'...' strings and doubled quotes read
  // the same under both.
  if (!postgres_rules::same_reading(lexed, sql_lexer::lex_postgres(query, false))) {
    refuse_query(
        "the text cannot be read: a backslash in a '...' string is read as an escape when "
        "standard_conforming_strings is off (write E'...' strings, and '' for a quote)");
  }
  if (!postgres_rules::check_tree(std::string(query))) postgres_rules::check_tokens(lexed);
}

}  // namespace zorv_retrieval::utils::sql_check
