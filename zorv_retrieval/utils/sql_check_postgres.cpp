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

// The functions a query may call: PostgreSQL 15's own functions that are immutable or stable, and
// the volatile ones that only read or compute, less those that act although not volatile (the
// generator beside the table keeps the hand-judged names and the reason for each).
constexpr std::array kAllowedFunctions = std::to_array<std::string_view>({
#include "zorv_retrieval/utils/postgres_allowed_functions.inc"
});
static_assert(std::is_sorted(kAllowedFunctions.begin(), kAllowedFunctions.end()));

// The reserved and column-name keywords, which cannot name a function without quotes: before a
// parenthesis such a word is the grammar's own form (COALESCE, EXTRACT, EXISTS, ANY, ARRAY, IN,
// VALUES, CAST, ROW...).
constexpr std::array kGrammarKeywords = std::to_array<std::string_view>({
#include "zorv_retrieval/utils/postgres_grammar_keywords.inc"
});
static_assert(std::is_sorted(kGrammarKeywords.begin(), kGrammarKeywords.end()));

// Other words that the grammar puts before a parenthesis, none a function of the catalogue but
// like (which only compares): a join (JOIN (...)), a pattern (LIKE ('a%')), an ordering or grouping
// (BY (...), CUBE, ROLLUP, GROUPING SETS), a window or filter (OVER (...), FILTER (WHERE ...)), a
// sample's seed (REPEATABLE (1)), a common table's materialisation (AS MATERIALIZED (...)), a time
// zone (AT TIME ZONE (...)), a type's precision (character varying(10), interval second(3)) and
// EXPLAIN [VERBOSE] (...). A function of the database's with one of these names is not seen here.
constexpr std::array<std::string_view, 17> kGrammarWordsBeforeParenthesis{
    "by",         "cube",   "explain", "filter", "ilike",   "join",    "like",    "materialized", "over",
    "repeatable", "rollup", "second",  "sets",   "similar", "varying", "verbose", "zone"};

std::string joined(const std::vector<std::string>& parts) {
  std::string name;
  for (const std::string& part : parts) {
    if (!name.empty()) name += '.';
    name += part;
  }
  return name;
}

// Judges a call of the function named by `parts`, each folded to lower case, and returns the name
// to refuse it by, or nothing when it may run. A name of pg_catalog's is judged as the bare name,
// which the server resolves to the same function; another qualified name passes only when the owner
// names it so. A call passes when its name is on the list (where the families of functions known
// to act are refused all the same) or when the owner allows it. A quoted part that holds a dot
// ("public.f") would read as two parts in the owner's names, so such a name is refused.
std::optional<std::string> unlisted_call(const std::vector<std::string>& parts, AllowedFunctions allowed) {
  const std::string full = joined(parts);
  const bool catalogue = parts.size() == 2 && parts[0] == "pg_catalog";
  std::string name = catalogue ? parts[1] : full;
  if (std::any_of(parts.begin(), parts.end(),
                  [](const std::string& part) { return part.find(".") != std::string::npos; })) {
    return full;
  }
  if (owner_allows(allowed, name) || (catalogue && owner_allows(allowed, full))) return std::nullopt;
  if (parts.size() == 1 || catalogue) {
    if (std::binary_search(kAllowedFunctions.begin(), kAllowedFunctions.end(), name) &&
        !is_known_effect_function(name)) {
      return std::nullopt;
    }
  }
  return name;
}

// ---- by tokens

// The first name of the chain of names joined by dots (s.t.a) that ends at the name at `k`, given
// the first name of the chain that ends at `k - 2`: computed token by token, so that a long chain
// costs no walk back.
std::size_t chain_start(const std::vector<Token>& tokens, Span statement, std::size_t k,
                        const std::vector<std::size_t>& starts) {
  if (k >= statement.begin + 2 && is_punctuation(tokens, k - 1, ".") && is_name(tokens[k - 2])) {
    return starts[k - 2 - statement.begin];
  }
  return k;
}

// Whether the name at `k`, whose chain opens at `start`, is a field of a value that is not a
// table's row: field notation calls a function of one argument when the value has no field of that
// name, so (2).pg_sleep is pg_sleep(2) and ('s').to_regclass.nextval is nextval(to_regclass('s')).
// A chain that opens with a name (t.a, s.t.a) is read as a column.
bool is_field_call(const std::vector<Token>& tokens, Span statement, std::size_t k, std::size_t start) {
  return is_name(tokens[k]) && start > statement.begin && is_punctuation(tokens, start - 1, ".");
}

// For each opening parenthesis of the statement, the index of the one that closes it (or the
// statement's end).
std::vector<std::size_t> closing_parentheses(const std::vector<Token>& tokens, Span statement) {
  std::vector<std::size_t> closing(statement.end - statement.begin, statement.end);
  std::vector<std::size_t> open;
  for (std::size_t i = statement.begin; i < statement.end; ++i) {
    if (tokens[i].kind == Token::kOpenParen) open.push_back(i);
    if (tokens[i].kind == Token::kCloseParen && !open.empty()) {
      closing[open.back() - statement.begin] = i;
      open.pop_back();
    }
  }
  return closing;
}

// Refuses the call at `k`, a name before a parenthesis, when it is one and not allowed. Not calls:
// the grammar's keywords before a parenthesis (unquoted), a name after AS (an alias's columns, or a
// type in CAST(x AS t(n))), after :: (a type with its modifiers) or after TABLESAMPLE (a sampling
// method), and a common table's name with its columns (WITH c(x) AS (...)).
void check_token_call(const std::vector<Token>& tokens, Span statement, std::size_t k, std::size_t start,
                      const std::vector<std::size_t>& closing, AllowedFunctions allowed) {
  const std::size_t end = statement.end;
  if (!is_name(tokens[k]) || !is_open_paren(tokens, k + 1, end)) return;
  std::vector<std::string> parts;
  for (std::size_t i = start; i <= k; i += 2) parts.push_back(zorv_host::lower(tokens[i].text));
  if (start == k && tokens[k].kind == Token::kWord &&
      (std::binary_search(kGrammarKeywords.begin(), kGrammarKeywords.end(), parts[0]) ||
       std::find(kGrammarWordsBeforeParenthesis.begin(), kGrammarWordsBeforeParenthesis.end(), parts[0]) !=
           kGrammarWordsBeforeParenthesis.end())) {
    return;
  }
  if (start > statement.begin) {
    if (is_word(tokens, start - 1, end, "AS") || is_word(tokens, start - 1, end, "TABLESAMPLE")) return;
    if (start >= statement.begin + 2 && is_punctuation(tokens, start - 1, ":") &&
        is_punctuation(tokens, start - 2, ":")) {
      return;
    }
  }
  std::size_t after = closing[k + 1 - statement.begin] + 1;
  if (is_word(tokens, after, end, "AS")) {
    ++after;
    if (is_word(tokens, after, end, "NOT")) ++after;
    if (is_word(tokens, after, end, "MATERIALIZED")) ++after;
    if (is_open_paren(tokens, after, end)) return;
  }
  if (std::optional<std::string> name = unlisted_call(parts, allowed)) refuse_unlisted_function(*name);
}

// A PostgreSQL statement read from its tokens is a query when, past parentheses and EXPLAIN with
// its options, it opens with SELECT, WITH, VALUES or TABLE, holds no word that writes or locks
// (a WITH clause may hold INSERT, UPDATE, DELETE or MERGE; SELECT may hold INTO and FOR
// UPDATE/SHARE) and calls only the functions allowed.
void check_statement(const std::vector<Token>& tokens, Span statement, AllowedFunctions allowed) {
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
  const std::vector<std::size_t> closing = closing_parentheses(tokens, statement);
  std::vector<std::size_t> starts(end - statement.begin);
  for (std::size_t k = statement.begin; k < end; ++k) {
    const std::size_t start = starts[k - statement.begin] = chain_start(tokens, statement, k, starts);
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
    check_token_call(tokens, statement, k, start, closing, allowed);
    if (is_field_call(tokens, statement, k, start)) {
      if (std::optional<std::string> name = unlisted_call({zorv_host::lower(tokens[k].text)}, allowed)) {
        refuse_unlisted_function(*name);
      }
    }
  }
}

void check_tokens(const Lexed& lexed, AllowedFunctions allowed) {
  for (const Span& statement : check_lexed(lexed)) check_statement(lexed.tokens, statement, allowed);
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
// writes, locks or calls a function not allowed.
class TreeReader {
 public:
  using Json = nlohmann::json;

  explicit TreeReader(AllowedFunctions allowed) : allowed_(allowed) {}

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
      function_.push_back(zorv_host::lower(value));
    }
    // Field notation calls a function of one argument when the value has no field of that name:
    // (2).pg_sleep, (a[1]).nextval. The check cannot know the value's fields, so a field is judged
    // as a call. indirection: [{"String": {"sval": "pg_sleep"}}]
    if ((key_ == "sval" || key_ == "str") && n >= 4 && path_[n - 1] == "String" && path_[n - 2] == kElement &&
        path_[n - 3] == "indirection" && path_[n - 4] == "A_Indirection") {
      note_call({zorv_host::lower(value)});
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
    if (finding_) {
      if (finding_->unlisted_call) refuse_unlisted_function(finding_->what);
      refuse_as_not_read_only(finding_->what);
    }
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
      note_call(function_);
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
    if (!finding_) finding_ = Finding{std::move(what), false};
  }

  void note_call(const std::vector<std::string>& parts) {
    if (finding_ || parts.empty()) return;
    if (std::optional<std::string> name = unlisted_call(parts, allowed_))
      finding_ = Finding{std::move(*name), true};
  }

  struct Finding {
    std::string what;
    bool unlisted_call;  // `what` names a function called that is not allowed
  };

  std::vector<std::string> path_;  // per open container: its key, or "[]" for an array element
  std::vector<bool> arrays_;       // per open container: whether it is an array
  std::string key_;
  AllowedFunctions allowed_;
  std::vector<std::string> function_;  // the parts of the name of the function called
  std::size_t statements_ = 0;
  std::string statement_kind_;
  std::string explained_kind_;
  std::optional<Finding> finding_;
};

// The longest text judged from its parse tree. The parser's tree writer recurses along the tree,
// whose depth grows with the text (two bytes per nested addition), so a longer text could exhaust
// the stack there; it is judged by its tokens instead.
constexpr std::size_t kMaxTreeCheckBytes = 16 * 1024;

// Judges the text from its parse tree; returns false when the text is too long for the parser's
// tree writer or the parser cannot read it (a syntax error, or syntax newer than the parser),
// leaving the judgement to the token check.
bool check_tree(const std::string& text, AllowedFunctions allowed) {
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
  TreeReader reader(allowed);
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

void check_postgres(std::string_view query, AllowedFunctions allowed) {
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
  if (!postgres_rules::check_tree(std::string(query), allowed)) postgres_rules::check_tokens(lexed, allowed);
}

}  // namespace zorv_retrieval::utils::sql_check
