#include <pg_query.h>
#include <pthread.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zorv_host/errors.hpp"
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

// The functions that a field can call (x.f is f(x) when x has no column f) and a query may not:
// every function of the catalogue and of the extensions that takes one argument, not on the list
// above, and whether one of that name takes a row (so that t.f reaches it when t names a table).
constexpr std::array kFieldFunctions = std::to_array<std::pair<std::string_view, bool>>({
#include "zorv_retrieval/utils/postgres_field_functions.inc"
});
static_assert(std::is_sorted(kFieldFunctions.begin(), kFieldFunctions.end()));

// The columns that OUT parameters give a function's result, separated by commas.
constexpr std::array kFunctionColumns = std::to_array<std::pair<std::string_view, std::string_view>>({
#include "zorv_retrieval/utils/postgres_function_columns.inc"
});
static_assert(std::is_sorted(kFunctionColumns.begin(), kFunctionColumns.end()));

// Functions whose result is a row of the type of their first argument (NULL::orders), whose columns
// the check cannot know.
constexpr std::array<std::string_view, 4> kRowFromArgument{
    "json_populate_record", "json_populate_recordset", "jsonb_populate_record", "jsonb_populate_recordset"};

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

// Marks the names of the common tables of every WITH list of the statement ([RECURSIVE] name
// [(columns)] AS [[NOT] MATERIALIZED] (query) [, ...]), using `closing` to step over each list's
// parentheses, so that nested lists cost no second reading.
std::vector<bool> common_table_names(const std::vector<Token>& tokens, Span statement,
                                     const std::vector<std::size_t>& closing) {
  const std::size_t end = statement.end;
  std::vector<bool> names(end - statement.begin, false);
  const auto after_group = [&](std::size_t i) { return closing[i - statement.begin] + 1; };
  for (std::size_t with = statement.begin; with < end; ++with) {
    if (!is_word(tokens, with, end, "WITH")) continue;
    std::size_t i = with + 1;
    if (is_word(tokens, i, end, "RECURSIVE")) ++i;
    std::vector<std::size_t> list;
    while (i < end && is_name(tokens[i])) {
      const std::size_t name = i++;
      if (is_open_paren(tokens, i, end)) i = after_group(i);
      if (!is_word(tokens, i, end, "AS")) break;
      ++i;
      if (is_word(tokens, i, end, "NOT")) ++i;
      if (is_word(tokens, i, end, "MATERIALIZED")) ++i;
      if (!is_open_paren(tokens, i, end)) break;
      list.push_back(name);
      i = after_group(i);
      if (!is_punctuation(tokens, i, ",")) break;
      ++i;
    }
    for (std::size_t name : list) names[name - statement.begin] = true;
  }
  return names;
}

// Refuses the call at `k`, a name before a parenthesis, when it is one and not allowed. Not calls:
// the grammar's keywords before a parenthesis (unquoted), a name after AS (an alias's columns, or a
// type in CAST(x AS t(n))), after :: (a type with its modifiers) or after TABLESAMPLE (a sampling
// method), and the name of a common table of a WITH list (WITH c(x) AS (...)). Anything else is a
// call, a FROM function with a column definition list (crosstab(...) AS (r text)) included.
void check_token_call(const std::vector<Token>& tokens, Span statement, std::size_t k, std::size_t start,
                      const std::vector<bool>& common_tables, AllowedFunctions allowed) {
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
  if (start == k && common_tables[k - statement.begin]) return;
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
  const std::vector<bool> common_tables = common_table_names(tokens, statement, closing);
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
    check_token_call(tokens, statement, k, start, common_tables, allowed);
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

// What a field (x.f, (expr).f) may name when it is not one of the value's columns, in which case
// the server calls f(x).
enum class FieldRule {
  // The value's columns are known: any other name is a call, judged as one.
  kOnlyKnownColumns,
  // The value is a row whose columns the check cannot know (a table's, a subquery's): a function
  // the check knows, that a query may not call and that takes a row is refused.
  kRow,
  // The value may be of any type (a column, an owner's function's result): a function the check
  // knows, that a query may not call and that takes one argument is refused.
  kAnyValue,
};

// Judges the field `name` by `rule`; returns the name to refuse it by, or nothing. What the owner
// allows passes.
std::optional<std::string> refused_field(const std::string& name, FieldRule rule, AllowedFunctions allowed) {
  if (rule == FieldRule::kOnlyKnownColumns) return unlisted_call({name}, allowed);
  if (owner_allows(allowed, name)) return std::nullopt;
  const auto* found =
      std::lower_bound(kFieldFunctions.begin(), kFieldFunctions.end(), name,
                       [](const auto& entry, const std::string& key) { return entry.first < key; });
  if (found == kFieldFunctions.end() || found->first != name) return std::nullopt;
  if (rule == FieldRule::kRow && !found->second) return std::nullopt;
  return name;
}

// The columns the OUT parameters give the result of the function `name`, or an empty list.
std::vector<std::string> function_columns(std::string_view name) {
  const auto* found =
      std::lower_bound(kFunctionColumns.begin(), kFunctionColumns.end(), name,
                       [](const auto& entry, std::string_view key) { return entry.first < key; });
  std::vector<std::string> columns;
  if (found == kFunctionColumns.end() || found->first != name) return columns;
  std::string_view list = found->second;
  while (!list.empty()) {
    const std::size_t comma = std::min(list.find(','), list.size());
    columns.emplace_back(list.substr(0, comma));
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return columns;
}

// Whether the check knows what the function `name` returns: a function of the catalogue (or of an
// extension) whose result is a value of its own type, not a row whose type an argument chooses.
bool result_is_known(std::string_view name) {
  if (std::find(kRowFromArgument.begin(), kRowFromArgument.end(), name) != kRowFromArgument.end())
    return false;
  return std::binary_search(kAllowedFunctions.begin(), kAllowedFunctions.end(), name) ||
         std::binary_search(kFieldFunctions.begin(), kFieldFunctions.end(),
                            std::pair<std::string_view, bool>{name, false},
                            [](const auto& a, const auto& b) { return a.first < b.first; }) ||
         !function_columns(name).empty();
}

// Reads the parse tree's JSON as a stream of events, without building it, so that its depth costs
// no recursion: notes the kind of each statement and the first thing anywhere in the tree that
// writes, locks or calls a function not allowed, and gathers the fields (t.f, (expr).f) and the FROM
// items they may name, judged once the whole tree is read.
class TreeReader {
 public:
  using Json = nlohmann::json;

  explicit TreeReader(AllowedFunctions allowed) : allowed_(allowed) {}

  bool null() { return true; }
  bool boolean(bool value) {
    // {"RangeFunction": {"ordinality": true, ...}}
    if (value && key_ == "ordinality" && !from_functions_.empty() &&
        path_.size() == from_functions_.back().depth + 1) {
      from_functions_.back().ordinality = true;
    }
    return true;
  }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

  bool string(Json::string_t& value) {
    const std::size_t n = path_.size();
    const bool name =
        (key_ == "sval" || key_ == "str") && n >= 4 && path_[n - 1] == "String" && path_[n - 2] == kElement;
    // funcname: [{"String": {"sval": "pg_catalog"}}, {"String": {"sval": "pg_sleep"}}]
    if (name && path_[n - 3] == "funcname" && path_[n - 4] == "FuncCall") {
      function_.push_back(zorv_host::lower(value));
    }
    // {"ColumnRef": {"fields": [{"String": {"sval": "g"}}, {"String": {"sval": "pg_sleep"}}]}}
    if (name && path_[n - 3] == "fields" && path_[n - 4] == "ColumnRef")
      fields_.push_back(zorv_host::lower(value));
    // {"A_Indirection": {"arg": {...}, "indirection": [{"String": {"sval": "city"}}]}}
    if (name && !indirections_.empty() && n == indirections_.back().depth + 4 &&
        path_[n - 3] == "indirection") {
      Indirection& indirection = indirections_.back();
      fields_seen_.push_back({indirection.arg, indirection.arg_first, indirection.arg_fields,
                              indirection.arg_function, indirection.elements == 1 && !indirection.nested,
                              zorv_host::lower(value)});
    }
    if (!from_functions_.empty()) {
      FromFunction& from = from_functions_.back();
      const std::size_t d = from.depth;
      // "alias": {"aliasname": "g", "colnames": [{"String": {"sval": "x"}}]}
      if (n == d + 2 && path_[d + 1] == "alias" && key_ == "aliasname") from.alias = zorv_host::lower(value);
      if (name && n == d + 5 && path_[d + 1] == "alias" && path_[d + 2] == "colnames") {
        from.colnames.push_back(zorv_host::lower(value));
      }
      // A column definition list, of the item ("coldeflist") or of one of ROWS FROM's functions.
      if (key_ == "colname" && n > d + 1 && path_[n - 1] == "ColumnDef") {
        if (path_[d + 1] == "coldeflist") from.coldefs.push_back(zorv_host::lower(value));
        if (path_[d + 1] == "functions" && !from.functions.empty()) {
          from.functions.back().coldefs.push_back(zorv_host::lower(value));
        }
      }
    }
    // The names of the FROM items whose value is a row: tables, views and common tables
    // (RangeVar), subqueries, joins with an alias and XMLTABLE.
    if (key_ == "aliasname" && n >= 2 && path_[n - 1] == "alias" && path_[n - 2] != "RangeFunction") {
      row_items_.insert(zorv_host::lower(value));
    }
    if (key_ == "relname" && n >= 1 && path_[n - 1] == "RangeVar") {
      row_items_.insert(zorv_host::lower(value));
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
    // The kind of value an A_Indirection selects from: {"arg": {"<kind>": ...}}
    if (!indirections_.empty() && n == indirections_.back().depth + 2 &&
        path_[indirections_.back().depth + 1] == "arg") {
      indirections_.back().arg = name == "ColumnRef"  ? Arg::kColumn
                                 : name == "FuncCall" ? Arg::kFunction
                                                      : Arg::kOther;
    }
    // The kind of a FROM function: {"functions": [{"List": {"items": [{"<kind>": ...}, <coldeflist>]}}]}
    if (!from_functions_.empty() && n == from_functions_.back().depth + 6) {
      FromFunction& from = from_functions_.back();
      if (path_[from.depth + 1] == "functions" && path_[from.depth + 4] == "items" && from.item == 1 &&
          !from.functions.empty()) {
        from.functions.back().call = name == "FuncCall";
      }
    }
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
    if (std::optional<std::string> name = refused_fields()) refuse_unlisted_function(*name);
  }

 private:
  static constexpr std::string_view kElement = "[]";

  // What an A_Indirection selects a field from.
  enum class Arg { kOther, kColumn, kFunction };

  struct Indirection {
    std::size_t depth;  // the index in path_ of its "A_Indirection"
    Arg arg = Arg::kOther;
    std::string arg_first;       // the first name of the column reference, for kColumn
    std::size_t arg_fields = 0;  // and how many names it has
    std::string arg_function;    // the function's last name, for kFunction
    std::size_t elements = 0;    // the elements of its indirection list opened so far
    bool nested = false;         // its value is selected from another value ((a[1]).f)
  };

  // A field selected from a value: (expr).name.
  struct IndirectionField {
    Arg arg;
    std::string arg_first;
    std::size_t arg_fields;
    std::string arg_function;
    bool first;  // the first of the list, selected from the value itself (not from a field or an element)
    std::string name;
  };

  struct Function {
    bool call = false;                 // a FuncCall (not COALESCE, CAST, CURRENT_DATE...)
    std::string name;                  // its last name, for a FuncCall
    std::vector<std::string> coldefs;  // its column definition list in ROWS FROM
  };

  // A FROM item that calls functions: {"RangeFunction": {...}}.
  struct FromFunction {
    std::size_t depth;  // the index in path_ of its "RangeFunction"
    std::vector<Function> functions;
    std::size_t item = 0;  // the items of the current function's list opened so far
    std::string alias;
    std::vector<std::string> colnames;
    std::vector<std::string> coldefs;
    bool ordinality = false;
  };

  // What the FROM functions of a name say of its fields (several when subqueries reuse it).
  struct FromFunctionName {
    std::size_t items = 0;  // the FROM functions of the name
    bool known = true;      // the columns of each are known: any other field is a call
    // For each column, the items that have it: a field is a column of them all when it counts
    // `items`.
    std::unordered_map<std::string, std::size_t> columns;
  };

  bool open(bool array) {
    const bool in_array = !arrays_.empty() && arrays_.back();
    std::string name = in_array ? std::string(kElement) : key_;
    const std::size_t n = path_.size();
    if (in_array && n == 2 && path_[1] == "stmts") ++statements_;
    if (in_array && path_.back() == "lockingClause") note("FOR UPDATE/SHARE locks rows");
    if (!array && !in_array && key_ == "A_Indirection")
      indirections_.push_back(Indirection{n, Arg::kOther, {}, 0, {}, 0, false});
    if (in_array && !indirections_.empty() && n == indirections_.back().depth + 2 &&
        path_[n - 1] == "indirection") {
      ++indirections_.back().elements;
    }
    if (!array && !in_array && key_ == "RangeFunction")
      from_functions_.push_back({n, {}, 0, {}, {}, {}, false});
    if (in_array && !from_functions_.empty()) {
      FromFunction& from = from_functions_.back();
      if (n == from.depth + 2 && path_[from.depth + 1] == "functions") {
        from.functions.emplace_back();
        from.item = 0;
      }
      if (n == from.depth + 5 && path_[from.depth + 1] == "functions" && path_[from.depth + 4] == "items")
        ++from.item;
    }
    if (!array && !in_array && key_ == "ColumnRef") {
      fields_.clear();
      elements_ = 0;
    }
    if (in_array && n >= 2 && path_[n - 1] == "fields" && path_[n - 2] == "ColumnRef") ++elements_;
    path_.push_back(std::move(name));
    arrays_.push_back(array);
    key_.clear();
    return true;
  }

  bool close() {
    const std::size_t n = path_.size();
    if (n >= 2 && path_[n - 1] == "funcname" && path_[n - 2] == "FuncCall") {
      note_call(function_);
      if (!function_.empty()) {
        if (!indirections_.empty() && n == indirections_.back().depth + 4 &&
            path_[indirections_.back().depth + 1] == "arg") {
          indirections_.back().arg_function = function_.back();
        }
        if (!from_functions_.empty() && n == from_functions_.back().depth + 8 &&
            path_[from_functions_.back().depth + 1] == "functions" && from_functions_.back().item == 1 &&
            !from_functions_.back().functions.empty()) {
          from_functions_.back().functions.back().name = function_.back();
        }
      }
      function_.clear();
    }
    if (n >= 2 && path_[n - 1] == "fields" && path_[n - 2] == "ColumnRef") {
      if (!indirections_.empty() && n == indirections_.back().depth + 4 &&
          path_[indirections_.back().depth + 1] == "arg") {
        indirections_.back().arg_first = fields_.empty() ? std::string() : fields_.front();
        indirections_.back().arg_fields = fields_.size();
      }
      // A star (g.*) is no field: only a reference that ends with a name is kept.
      if (fields_.size() >= 2 && elements_ == fields_.size()) column_refs_.push_back(fields_);
      fields_.clear();
    }
    if (!indirections_.empty() && n == indirections_.back().depth + 1) {
      // (a[1]).f: what the inner selection selects from is what the outer one does.
      Indirection inner = std::move(indirections_.back());
      indirections_.pop_back();
      if (!indirections_.empty() && n == indirections_.back().depth + 3 &&
          path_[indirections_.back().depth + 1] == "arg") {
        Indirection& outer = indirections_.back();
        outer.arg = inner.arg;
        outer.arg_first = std::move(inner.arg_first);
        outer.arg_fields = inner.arg_fields;
        outer.arg_function = std::move(inner.arg_function);
        outer.nested = true;
      }
    }
    if (!from_functions_.empty() && n == from_functions_.back().depth + 1) {
      add_from_function(from_functions_.back());
      from_functions_.pop_back();
    }
    if (n > 0) {
      path_.pop_back();
      arrays_.pop_back();
    }
    key_.clear();
    return true;
  }

  // Notes the names a FROM function's fields may take: the alias (or the first function's name when
  // there is none) with the columns the text gives it (the alias's column list, column definition
  // lists, WITH ORDINALITY's column) and those the OUT parameters of its functions give; the value
  // of a single function of one value is a column named by the alias. When the check does not know
  // what one of the functions returns (an owner's, or one whose row type an argument chooses), the
  // item is taken for a row of unknown columns.
  void add_from_function(const FromFunction& from) {
    std::string name = from.alias;
    if (name.empty() && !from.functions.empty() && from.functions.front().call)
      name = from.functions.front().name;
    if (name.empty()) return;  // named by COALESCE, CAST...: judged as a name the check does not know
    bool known = true;
    std::vector<std::string> base = from.coldefs;
    for (const Function& function : from.functions) {
      if (function.call && !result_is_known(function.name)) known = false;
      if (!from.coldefs.empty()) continue;
      if (!function.coldefs.empty()) {
        base.insert(base.end(), function.coldefs.begin(), function.coldefs.end());
        continue;
      }
      std::vector<std::string> out =
          function.call ? function_columns(function.name) : std::vector<std::string>{};
      if (!out.empty()) {
        base.insert(base.end(), out.begin(), out.end());
      } else {
        base.push_back(from.functions.size() == 1 ? name : function.name);
      }
    }
    if (from.ordinality) base.emplace_back("ordinality");
    std::vector<std::string> columns = from.colnames;
    for (std::size_t i = from.colnames.size(); i < base.size(); ++i) columns.push_back(base[i]);
    std::sort(columns.begin(), columns.end());
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    FromFunctionName& named = from_function_names_[name];
    ++named.items;
    named.known = named.known && known;
    for (std::string& column : columns) ++named.columns[std::move(column)];
  }

  // The FROM functions named `name`, or nothing.
  const FromFunctionName* from_functions_named(const std::string& name) const {
    const auto found = from_function_names_.find(name);
    return found == from_function_names_.end() ? nullptr : &found->second;
  }

  // How a field of the FROM item `name`'s value (name.f, or (name).f) is judged, and whether `field`
  // is one of its columns. A name no FROM item of the tree has (a FROM function named by COALESCE,
  // CAST...) is judged as a FROM function whose only column is that name.
  std::optional<std::string> judge_item_field(const std::string& name, const std::string& field) const {
    if (const FromFunctionName* functions = from_functions_named(name)) {
      if (!functions->known) return refused_field(field, FieldRule::kAnyValue, allowed_);
      // A column of every FROM function of that name, or a call.
      const auto column = functions->columns.find(field);
      if (column != functions->columns.end() && column->second == functions->items) return std::nullopt;
      return refused_field(field, FieldRule::kOnlyKnownColumns, allowed_);
    }
    if (row_items_.contains(name)) return refused_field(field, FieldRule::kRow, allowed_);
    if (field == name) return std::nullopt;
    return refused_field(field, FieldRule::kOnlyKnownColumns, allowed_);
  }

  // Judges a column reference's last name: t.f, s.t.f and c.s.t.f are each a column of the FROM
  // item t or a call f(t) (the server reads no field of a column in this notation).
  std::optional<std::string> judge_column_ref(const std::vector<std::string>& fields) const {
    return judge_item_field(fields[fields.size() - 2], fields.back());
  }

  // Judges (expr).f: a column of the row a FROM item or a function with OUT parameters gives, a
  // field of a column's value (whose type the check cannot know), or a call.
  std::optional<std::string> judge_indirection(const IndirectionField& field) const {
    if (field.arg == Arg::kColumn && field.arg_fields > 0) {
      if (field.first && field.arg_fields == 1 && from_functions_named(field.arg_first) != nullptr) {
        return judge_item_field(field.arg_first, field.name);
      }
      if (from_functions_named(field.arg_first) != nullptr) {
        return refused_field(field.name, FieldRule::kOnlyKnownColumns, allowed_);
      }
      return refused_field(field.name, FieldRule::kAnyValue, allowed_);
    }
    if (field.arg == Arg::kFunction && !field.arg_function.empty()) {
      const std::vector<std::string> columns = function_columns(field.arg_function);
      if (field.first && std::find(columns.begin(), columns.end(), field.name) != columns.end())
        return std::nullopt;
      if (!result_is_known(field.arg_function))
        return refused_field(field.name, FieldRule::kAnyValue, allowed_);
    }
    // A literal's or an expression's value has no fields: (2).pg_sleep is pg_sleep(2).
    return refused_field(field.name, FieldRule::kOnlyKnownColumns, allowed_);
  }

  std::optional<std::string> refused_fields() const {
    for (const std::vector<std::string>& fields : column_refs_) {
      if (std::optional<std::string> name = judge_column_ref(fields)) return name;
    }
    for (const IndirectionField& field : fields_seen_) {
      if (std::optional<std::string> name = judge_indirection(field)) return name;
    }
    return std::nullopt;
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
  std::vector<std::string> fields_;    // the names of the column reference being read
  std::size_t elements_ = 0;           // the elements of its fields list (names and a star)
  std::vector<Indirection> indirections_;
  std::vector<FromFunction> from_functions_;
  std::vector<std::vector<std::string>> column_refs_;
  std::vector<IndirectionField> fields_seen_;
  std::unordered_map<std::string, FromFunctionName> from_function_names_;
  std::unordered_set<std::string> row_items_;  // the names of FROM items whose value is a row

  std::size_t statements_ = 0;
  std::string statement_kind_;
  std::string explained_kind_;
  std::optional<Finding> finding_;
};

// The longest text the check reads. The parser's tree writer recurses along the tree, whose depth
// grows with the text (a sum of n terms is n deep), so the stack a text needs grows with it too.
constexpr std::size_t kMaxTextBytes = std::size_t{1} << 20;
// Texts up to this length are parsed on the caller's thread: their deepest tree needs some 256 KiB
// of stack (measured: about 64 bytes of stack per byte of text, for a sum 1+1+...).
constexpr std::size_t kCallerStackTextBytes = 4 * 1024;
// A longer text is parsed on a thread of its own, joined before the call returns, whose stack is
// sized for it: four times what was measured, and 1 MiB besides. Untouched stack costs no memory.
constexpr std::size_t kStackBytesPerTextByte = 256;
constexpr std::size_t kBaseStackBytes = std::size_t{1} << 20;

// Parses `text` with a stack the text's deepest tree fits in.
PgQueryParseResult parse_with_stack(const std::string& text) {
  if (text.size() <= kCallerStackTextBytes) return pg_query_parse(text.c_str());
  struct Job {
    const char* text;
    PgQueryParseResult result;
  } job{text.c_str(), {}};
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) throw std::bad_alloc();
  struct ReleaseAttributes {
    pthread_attr_t& attributes;
    ~ReleaseAttributes() { pthread_attr_destroy(&attributes); }
  } release{attributes};
  if (pthread_attr_setstacksize(&attributes, kBaseStackBytes + text.size() * kStackBytesPerTextByte) != 0) {
    throw std::bad_alloc();
  }
  pthread_t thread;
  const int failed = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        Job& parse = *static_cast<Job*>(argument);
        parse.result = pg_query_parse(parse.text);
        return nullptr;
      },
      &job);
  if (failed != 0) {
    throw zorv_host::RuntimeError("cannot start a thread to parse a long SQL text: " +
                                  std::string(std::strerror(failed)));
  }
  pthread_join(thread, nullptr);
  return job.result;
}

// Judges the text from its parse tree; returns false when the parser cannot read it (a syntax
// error, or syntax newer than the parser), leaving the judgement to the token check.
bool check_tree(const std::string& text, AllowedFunctions allowed) {
  PgQueryParseResult result = parse_with_stack(text);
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
  if (query.size() > postgres_rules::kMaxTextBytes) {
    refuse_query("the text cannot be read: it is longer than " +
                 std::to_string(postgres_rules::kMaxTextBytes) + " bytes");
  }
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
