#include "zorv_retrieval/retriever/graph_retriever/util.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>
#include <vector>

#include "zorv_core/utils/logger_manager.hpp"
#include "zorv_host/text.hpp"
#include "zorv_retrieval/retriever/graph_retriever/cypher_lexer.hpp"

namespace zorv_retrieval::retriever::graph_retriever {

namespace {

using zorv_host::Regex;

// The host's white space as a PCRE2 class.
#define ZORV_HOST_SPACE \
  R"([\x{9}-\x{D}\x{1C}-\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])"

const zorv_core::utils::Logger& util_logger() {
  static const auto instance =
      zorv_core::utils::LoggerManager().get_logger("zorv_retrieval.retriever.graph_retriever.util");
  return *instance;
}

namespace cleaning {

using Kind = CypherTokenKind;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view upper) {
  return std::find(words.begin(), words.end(), upper) != words.end();
}

// Clause words of the reading clauses (the first word of each; "BY" follows "ORDER").
constexpr std::array<std::string_view, 11> kReadingClauses = {
    "MATCH", "OPTIONAL", "WITH", "WHERE", "UNWIND", "RETURN", "ORDER", "SKIP", "LIMIT", "UNION", "CALL"};
// Clause words that write or administer: refused wherever they stand outside a name.
constexpr std::array<std::string_view, 15> kWritingClauses = {
    "CREATE", "MERGE",  "DELETE", "DETACH", "NODETACH", "SET",  "REMOVE", "FOREACH",
    "LOAD",   "INSERT", "DROP",   "ALTER",  "GRANT",    "DENY", "REVOKE"};
// Words inside a clause after which an operand follows.
constexpr std::array<std::string_view, 26> kOperatorWords = {
    "AND",      "OR",   "XOR",   "NOT",   "IS",     "IN",         "STARTS",    "ENDS", "CONTAINS",
    "AS",       "CASE", "WHEN",  "THEN",  "ELSE",   "DISTINCT",   "YIELD",     "ALL",  "ANY",
    "SHORTEST", "PATH", "PATHS", "GROUP", "GROUPS", "REPEATABLE", "DIFFERENT", "TYPED"};
// Words that go on with an expression after a complete operand, an operand following them.
constexpr std::array<std::string_view, 8> kInfixWords = {"AND",      "OR", "XOR", "IN",
                                                         "CONTAINS", "IS", "AS",  "YIELD"};
// Words that may follow a complete operand and leave it complete.
constexpr std::array<std::string_view, 5> kOrderWords = {"ASC", "ASCENDING", "DESC", "DESCENDING",
                                                         "NORMALIZED"};
// Path selectors and match modes, where a path pattern begins ("ALL SHORTEST PATHS", "SHORTEST 2
// GROUPS", "REPEATABLE ELEMENTS"); anywhere else these words are names.
constexpr std::array<std::string_view, 13> kPatternStartWords = {
    "ANY",        "ALL",       "SHORTEST", "PATH",     "PATHS",        "GROUP",        "GROUPS",
    "REPEATABLE", "DIFFERENT", "ELEMENT",  "ELEMENTS", "RELATIONSHIP", "RELATIONSHIPS"};
// The words the tidying upper-cases.
constexpr std::array<std::string_view, 5> kTidiedKeywords = {"MATCH", "RETURN", "COUNT", "DISTINCT", "AS"};

// A word or name as it may stand in a message: at most 64 bytes, cut at a character boundary.
std::string shown(std::string_view word) {
  if (word.size() <= 64) return std::string(word);
  std::size_t cut = 64;
  while (cut > 0 && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80) --cut;
  return std::string(word.substr(0, cut)) + "...";
}

[[noreturn]] void refuse_clause(std::string_view clause) {
  throw zorv_host::ValueError("Cypher query must only read; found the clause " + shown(clause));
}

[[noreturn]] void refuse_procedure(std::string_view name) {
  throw zorv_host::ValueError("Cypher query must only read; found the procedure " + shown(name));
}

[[noreturn]] void refuse_function(std::string_view name) {
  throw zorv_host::ValueError("Cypher query must only read; found the function " + shown(name));
}

[[noreturn]] void unreadable(const char* what) {
  throw zorv_host::ValueError(std::string("Cypher query could not be read: ") + what);
}

// ---- Tidying ----

// A piece of the tidied text.
struct Item {
  enum class Kind { kSpace, kWord, kName, kString, kSymbol, kNumber, kOther };
  Kind kind;
  std::string text;  // a cleared space stays in place with no text
};

bool is_item_symbol(const Item& item, std::string_view symbol) {
  return item.kind == Item::Kind::kSymbol && item.text == symbol;
}
bool is_double_quoted(const Item& item) { return item.kind == Item::Kind::kString && item.text[0] == '"'; }

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

std::size_t previous_significant(const std::vector<Item>& items, std::size_t at) {
  while (at-- > 0) {
    if (items[at].kind != Item::Kind::kSpace) return at;
  }
  return kNone;
}
std::size_t next_significant(const std::vector<Item>& items, std::size_t at) {
  while (++at < items.size()) {
    if (items[at].kind != Item::Kind::kSpace) return at;
  }
  return kNone;
}

// Whether the word at `at` is a name by its place: a property key or label (after "." or ":"),
// a parameter (after "$") or a map key (before ":").
bool is_name_place(const std::vector<Item>& items, std::size_t at) {
  const std::size_t before = previous_significant(items, at);
  if (before != kNone && (is_item_symbol(items[before], ".") || is_item_symbol(items[before], ":") ||
                          is_item_symbol(items[before], "$"))) {
    return true;
  }
  const std::size_t after = next_significant(items, at);
  return after != kNone && is_item_symbol(items[after], ":");
}

bool begins_in_name_part(std::string_view text) {
  return !text.empty() && is_cypher_name_part(zorv_host::decode_utf8(text).code_point);
}

bool ends_in_name_part(std::string_view text) {
  std::size_t start = text.size();
  while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
  return start > 0 && is_cypher_name_part(zorv_host::decode_utf8(text.substr(start - 1)).code_point);
}

// Whether a name holds a character beyond the Basic Multilingual Plane (four bytes in UTF-8). The
// server's lexer reads such a name only in backticks: bare, it is a syntax error.
bool beyond_bmp(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xF0; });
}

// Words that a label expression after IS does not take bare ("n IS A:NULL"); after ":" they keep
// their backticks, wherever that ":" stands.
constexpr std::array<std::string_view, 8> kNotLabelWords = {"NOT", "NULL", "TYPED", "NORMALIZED",
                                                            "NFC", "NFD",  "NFKC",  "NFKD"};

// Words whose "{" opens a subquery.
constexpr std::array<std::string_view, 4> kSubqueryWords = {"EXISTS", "COUNT", "COLLECT", "CALL"};

// For each token, whether it stands where the server reads any word as a name, keywords and
// literals included: a property key (after "."), a label or relationship type (after a ":" that is
// no map entry's), a parameter (after "$"), a map key (before a map entry's ":") and a namespace of
// a function call (before ".name...("). Elsewhere a bare keyword may be read as one: `null`, `INF`
// or `case` where a variable stands.
std::vector<bool> name_places(const std::vector<CypherToken>& tokens) {
  std::vector<std::size_t> at;  // the tokens other than white space and comments
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind != Kind::kSpace && tokens[i].kind != Kind::kComment) at.push_back(i);
  }
  const std::size_t count = at.size();
  auto symbol = [&](std::size_t s, std::string_view text) {
    return s < count && tokens[at[s]].kind == Kind::kSymbol && tokens[at[s]].text == text;
  };
  auto name = [&](std::size_t s) {
    return s < count && (tokens[at[s]].kind == Kind::kWord || tokens[at[s]].kind == Kind::kQuotedName);
  };
  auto after_name_symbol = [&](std::size_t s) {
    return s > 0 && (symbol(s - 1, ".") || symbol(s - 1, ":") || symbol(s - 1, "$"));
  };
  // The ":" of map entries: a name after "{" or "," directly inside a map's braces. A brace after
  // EXISTS, COUNT, COLLECT, CALL or ")" opens a subquery (or a quantifier), not a map.
  std::vector<bool> map_colon(count, false);
  std::vector<bool> map_brace;  // the open brackets, innermost last: whether each is a map's brace
  for (std::size_t s = 0; s < count; ++s) {
    const CypherToken& token = tokens[at[s]];
    if (token.kind != Kind::kSymbol) continue;
    if (token.text == "{") {
      const bool subquery = s > 0 && (symbol(s - 1, ")") ||
                                      (tokens[at[s - 1]].kind == Kind::kWord && !after_name_symbol(s - 1) &&
                                       one_of(kSubqueryWords, zorv_host::upper(tokens[at[s - 1]].text))));
      map_brace.push_back(!subquery);
    } else if (token.text == "(" || token.text == "[") {
      map_brace.push_back(false);
    } else if (token.text == ")" || token.text == "]" || token.text == "}") {
      if (!map_brace.empty()) map_brace.pop_back();
    } else if (token.text == ":") {
      map_colon[s] = !map_brace.empty() && map_brace.back() && s >= 2 && name(s - 1) &&
                     (symbol(s - 2, "{") || symbol(s - 2, ","));
    }
  }
  std::vector<bool> places(tokens.size(), false);
  for (std::size_t s = 0; s < count; ++s) {
    if (!name(s)) continue;
    bool place = false;
    if (s > 0 && symbol(s - 1, ".")) {
      place = !(s > 1 && tokens[at[s - 2]].kind == Kind::kNumber);  // "1.x" may read as a number
    } else if (s > 0 && symbol(s - 1, "$")) {
      place = true;
    } else if (s > 0 && symbol(s - 1, ":") && !map_colon[s - 1]) {
      const std::string value = tokens[at[s]].kind == Kind::kQuotedName
                                    ? quoted_name_value(tokens[at[s]].text)
                                    : std::string(tokens[at[s]].text);
      place = !one_of(kNotLabelWords, zorv_host::upper(value));
    }
    if (symbol(s + 1, ":") && map_colon[s + 1]) place = true;
    // A namespace: names joined by "." up to the "(" of a call.
    std::size_t last = s;
    while (symbol(last + 1, ".") && name(last + 2)) last += 2;
    if (last > s && symbol(last + 1, "(")) place = true;
    places[at[s]] = place;
  }
  return places;
}

// The tidied pieces of `tokens`. A token that goes (a fence, an empty quoted name) leaves a space
// between the pieces either side of it, and a name that loses its backticks is set apart from a
// name or number beside it: "n /``/ LIMIT" must not become a comment, nor "n.`name`AS" one word.
std::vector<Item> items_of(const std::vector<CypherToken>& tokens) {
  const std::vector<bool> places = name_places(tokens);
  std::vector<Item> items;
  bool gap = false;  // a token between the last piece and the next one went
  auto push_space = [&items] {
    if (items.empty() || items.back().kind != Item::Kind::kSpace) items.push_back({Item::Kind::kSpace, " "});
  };
  auto push = [&](Item item) {
    // A lone "$" is a symbol that a name after it completes as a parameter, never a name's part.
    const bool joins =
        !items.empty() && ((item.kind == Item::Kind::kName && items.back().kind != Item::Kind::kSymbol &&
                            ends_in_name_part(items.back().text)) ||
                           (items.back().kind == Item::Kind::kName && begins_in_name_part(item.text)));
    if ((gap && !items.empty()) || joins) push_space();
    gap = false;
    items.push_back(std::move(item));
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const CypherToken& token = tokens[i];
    switch (token.kind) {
      case Kind::kSpace:
      case Kind::kComment:
        push_space();
        gap = false;
        break;
      case Kind::kFence:
        gap = true;
        break;
      case Kind::kQuotedName: {
        std::string name = quoted_name_value(token.text);
        if (name.empty()) {
          gap = true;
        } else if (is_plain_cypher_name(name) && !beyond_bmp(name) &&
                   (places[i] || !is_cypher_keyword(name))) {
          push({Item::Kind::kName, std::move(name)});
        } else {
          push({Item::Kind::kOther, std::string(token.text)});
        }
        break;
      }
      case Kind::kWord:
        push({Item::Kind::kWord, std::string(token.text)});
        break;
      case Kind::kString:
        push({Item::Kind::kString, std::string(token.text)});
        break;
      case Kind::kSymbol:
        push({Item::Kind::kSymbol, std::string(token.text)});
        break;
      case Kind::kNumber:
        push({Item::Kind::kNumber, std::string(token.text)});
        break;
    }
  }
  return items;
}

// The leading word "cypher" goes (a code fence's language), unless it is the query's own option
// prefix: the whole word followed by a version ("CYPHER 5") or an option ("CYPHER runtime=slotted").
void remove_cypher_prefix(std::vector<Item>& items) {
  if (items.empty() || (items[0].kind != Item::Kind::kWord && items[0].kind != Item::Kind::kName)) return;
  std::string& word = items[0].text;
  if (word.size() < 6 || zorv_host::upper(word.substr(0, 6)) != "CYPHER") return;
  if (word.size() == 6) {
    const std::size_t next = next_significant(items, 0);
    if (next != kNone && items[next].kind == Item::Kind::kNumber) return;
    if (next != kNone && (items[next].kind == Item::Kind::kWord || items[next].kind == Item::Kind::kName)) {
      const std::size_t after = next_significant(items, next);
      if (after != kNone && is_item_symbol(items[after], "=")) return;
    }
  }
  word.erase(0, 6);
  if (word.empty()) items.erase(items.begin());
}

void upper_case_keywords(std::vector<Item>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].kind != Item::Kind::kWord) continue;
    std::string upper = zorv_host::upper(items[i].text);
    if (one_of(kTidiedKeywords, upper) && !is_name_place(items, i)) items[i].text = std::move(upper);
  }
}

// `{ key : "value" ... }` becomes `{key: "value" ...}`, up to the first "}" after a double-quoted value.
void space_maps(std::vector<Item>& items) {
  const std::size_t size = items.size();
  std::vector<std::size_t> next_close(size + 1, kNone);
  for (std::size_t k = size; k-- > 0;) {
    next_close[k] = next_close[k + 1];
    if (!is_item_symbol(items[k], "}")) continue;
    const std::size_t before = previous_significant(items, k);
    if (before != kNone && is_double_quoted(items[before])) next_close[k] = k;
  }
  auto space_at = [&](std::size_t k) { return k < size && items[k].kind == Item::Kind::kSpace; };
  for (std::size_t i = 0; i < size; ++i) {
    if (!is_item_symbol(items[i], "{")) continue;
    std::size_t j = i + 1;
    const std::size_t after_brace = j;
    if (space_at(j)) ++j;
    if (j >= size || (items[j].kind != Item::Kind::kWord && items[j].kind != Item::Kind::kName)) continue;
    const std::size_t before_colon = ++j;
    if (space_at(j)) ++j;
    if (j >= size || !is_item_symbol(items[j], ":")) continue;
    const std::size_t colon = j;
    const std::size_t after_colon = ++j;
    if (space_at(j)) ++j;
    if (j >= size || !is_double_quoted(items[j])) continue;
    const std::size_t close = next_close[j + 1];
    if (close == kNone) continue;
    if (space_at(after_brace)) items[after_brace].text.clear();
    if (space_at(before_colon)) items[before_colon].text.clear();
    if (space_at(after_colon)) {
      items[after_colon].text = " ";
    } else {
      items[colon].text = ": ";
    }
    if (space_at(close - 1)) items[close - 1].text.clear();
    i = close;
  }
}

std::string tidy(std::string_view query) {
  std::vector<CypherToken> tokens = lex_cypher(query, /*markdown_fences=*/true);
  // A query wrapped whole in single backticks (inline code) is read without them.
  std::string unwrapped;
  const CypherToken* only = nullptr;
  std::size_t significant = 0;
  for (const auto& token : tokens) {
    if (token.kind == Kind::kSpace || token.kind == Kind::kComment || token.kind == Kind::kFence) continue;
    ++significant;
    only = &token;
  }
  if (significant == 1 && only->kind == Kind::kQuotedName) {
    unwrapped = quoted_name_value(only->text);
    tokens = lex_cypher(unwrapped, /*markdown_fences=*/true);
  }

  std::vector<Item> items = items_of(tokens);
  remove_cypher_prefix(items);
  upper_case_keywords(items);
  space_maps(items);
  std::string text;
  for (const auto& item : items) text += item.text;
  return std::string(zorv_host::strip(text));
}

// ---- Checking ----

// Walks the tokens of a query the way the server reads its clauses. Brackets nest frames: a query
// frame (the whole query, a subquery's braces) holds clauses one after another; an expression frame
// (parentheses, brackets, map braces) holds no clause.
//
// In a query frame every word is judged by its place. Where an operand may stand (after a clause
// word, an operator, "(" and the like), a word is a name, a value or a prefix keyword. Where an
// operand has just ended, a word either goes on with the expression (an infix keyword such as AND,
// IS, AS; WHEN, THEN, ELSE and END inside CASE; ASC or DESC) or begins a clause, which must be a
// reading one. What ends an operand is read as the server reads it: a name, literal or closing
// bracket, but also a symbol that ends a form: the label wildcard "%" (where no operand stood
// before it), a quantifier "+" or "*" in a pattern, "*" for every variable, and the last token of
// a value type ("IS :: LIST<INTEGER>"). A subquery of CALL ends a clause: a clause must follow it.
class ReadOnlyCheck {
 public:
  explicit ReadOnlyCheck(std::string_view text) {
    for (const auto& token : lex_cypher(text)) {
      if (token.kind != Kind::kSpace && token.kind != Kind::kComment) tokens_.push_back(token);
    }
  }

  void run() {
    frames_.push_back(Frame{true, '\0', true});
    for (at_ = 0; at_ < tokens_.size(); ++at_) {
      if (frames_.back().expect_body) {
        if (!is_symbol(at_, "{")) refuse_clause("CALL");
        frames_.back().expect_body = false;
        Frame body{true, '}', true};
        body.call_body = true;
        frames_.push_back(body);
        continue;
      }
      switch (tokens_[at_].kind) {
        case Kind::kSymbol:
          symbol();
          break;
        case Kind::kWord:
          word();
          break;
        default:
          operand();
          break;
      }
    }
    if (frames_.size() != 1) unreadable("brackets do not pair");
    if (frames_.back().expect_body) refuse_clause("CALL");
  }

 private:
  struct Frame {
    bool query;
    char close;
    bool need_clause = false;    // a clause must begin here
    bool pattern_ok = false;     // ... or a pattern (the body of EXISTS, COUNT, COLLECT)
    bool after_operand = false;  // the last token ended an operand
    bool call_scope = false;     // the variables of `CALL (...)`: its body must follow
    bool expect_body = false;    // the next token must open that body
    bool call_body = false;      // the body of a CALL subquery: a clause follows its end
    bool in_pattern = false;     // the top level of a pattern (MATCH, a pattern subquery)
    bool pattern_start = false;  // ... where a path pattern begins: selectors may stand here
    int open_cases = 0;          // CASE expressions not yet ended
  };

  bool is_symbol(std::size_t k, std::string_view symbol) const {
    return k < tokens_.size() && tokens_[k].kind == Kind::kSymbol && tokens_[k].text == symbol;
  }
  bool is_word(std::size_t k, std::string_view upper) const {
    return k < tokens_.size() && tokens_[k].kind == Kind::kWord && zorv_host::upper(tokens_[k].text) == upper;
  }
  bool is_word_in(std::size_t k, std::initializer_list<std::string_view> uppers) const {
    for (auto upper : uppers) {
      if (is_word(k, upper)) return true;
    }
    return false;
  }
  // A property key or label (after "." or ":") or a parameter (after "$").
  bool follows_name_symbol(std::size_t k) const {
    if (k == 0) return false;
    if (is_symbol(k - 1, ":") || is_symbol(k - 1, "$")) return true;
    // "1.x" is no property read: the server might take "1." for a number.
    return is_symbol(k - 1, ".") && !(k > 1 && tokens_[k - 2].kind == Kind::kNumber);
  }
  // A map key or labelled variable (before ":") or a variable whose property is read (before ".").
  bool precedes_name_symbol(std::size_t k) const {
    // ".5" after a word may be a number, not a property read.
    return is_symbol(k + 1, ":") ||
           (is_symbol(k + 1, ".") && !(k + 2 < tokens_.size() && tokens_[k + 2].kind == Kind::kNumber));
  }
  bool is_name_place(std::size_t k) const { return follows_name_symbol(k) || precedes_name_symbol(k); }

  void operand() {
    Frame& frame = frames_.back();
    if (frame.query && frame.need_clause) unreadable("a clause must begin with a keyword");
    // A name after a complete expression would begin a clause; a quoted one never names a clause,
    // but it is what stands there.
    if (frame.query && frame.after_operand && tokens_[at_].kind == Kind::kQuotedName)
      refuse_clause(tokens_[at_].text);
    // The count of a selector ("SHORTEST 2 GROUPS") keeps the place of a pattern's start.
    if (frame.pattern_start && tokens_[at_].kind == Kind::kNumber) return;
    frame.pattern_start = false;
    frame.after_operand = true;
  }

  bool is_name_token(std::size_t k) const {
    return tokens_[k].kind == Kind::kWord || tokens_[k].kind == Kind::kQuotedName;
  }
  std::string name_value(std::size_t k) const {
    return tokens_[k].kind == Kind::kQuotedName ? quoted_name_value(tokens_[k].text)
                                                : std::string(tokens_[k].text);
  }

  // A call of a function in a namespace that may do more than compute a value is refused. The name
  // is read back from the "(" at `at_` over "name." pairs (spaces and comments are gone, quoted
  // parts count by their value, a dot inside one included); a chain that does not begin with a
  // name keeps its leading dot, so its namespace is on no list.
  void check_function_call() const {
    if (at_ == 0 || !is_name_token(at_ - 1) || at_ == procedure_paren_) return;
    // The parts are gathered last first and joined once: prepending each would take time square in
    // the length of a long chain.
    std::size_t k = at_ - 1;
    std::vector<std::string> parts{name_value(k)};
    while (k >= 1 && is_symbol(k - 1, ".")) {
      if (k >= 2 && is_name_token(k - 2)) {
        parts.push_back(name_value(k - 2));
        k -= 2;
      } else {
        parts.emplace_back();
        break;
      }
    }
    std::string name;
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
      if (part != parts.rbegin()) name += '.';
      name += *part;
    }
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return;
    const std::string_view space = std::string_view(name).substr(0, dot);
    if (std::find(VALUE_FUNCTION_NAMESPACES.begin(), VALUE_FUNCTION_NAMESPACES.end(), space) ==
        VALUE_FUNCTION_NAMESPACES.end()) {
      refuse_function(name);
    }
  }

  // ---- Value types, after "::" and IS [NOT] TYPED ----

  // The end of the value type that begins at `k`, or kNone when none the server knows begins
  // there: parts joined by "|", each a type name, "NOT NULL" or "!", and "LIST" or "ARRAY" suffixes.
  std::size_t type_end(std::size_t k) const {
    k = type_part(k);
    if (k == kNone) return kNone;
    // "|" also ends the filter of a list comprehension: a union goes on only over another type.
    while (is_symbol(k, "|")) {
      const std::size_t next = type_part(k + 1);
      if (next == kNone) break;
      k = next;
    }
    return k;
  }
  std::size_t type_part(std::size_t k) const {
    k = type_name(k);
    if (k == kNone) return kNone;
    k = nullability(k);
    while (is_word_in(k, {"LIST", "ARRAY"}) && !is_symbol(k + 1, "<")) k = nullability(k + 1);
    return k;
  }
  std::size_t nullability(std::size_t k) const {
    if (is_word(k, "NOT") && is_word(k + 1, "NULL")) return k + 2;
    if (is_symbol(k, "!")) return k + 1;
    return k;
  }
  // The end of a generic argument "<type>" at `k`. Nesting deeper than any real type has is
  // refused rather than followed, so that no text can exhaust the stack.
  std::size_t type_argument(std::size_t k) const {
    if (!is_symbol(k, "<") || type_depth_ >= kMaxTypeDepth) return kNone;
    ++type_depth_;
    k = type_end(k + 1);
    --type_depth_;
    return k != kNone && is_symbol(k, ">") ? k + 1 : kNone;
  }
  std::size_t type_name(std::size_t k) const {
    if (is_word_in(
            k, {"NOTHING", "NULL", "BOOL", "BOOLEAN", "VARCHAR", "STRING", "INT", "INTEGER", "FLOAT", "DATE",
                "DURATION", "POINT", "NODE", "VERTEX", "RELATIONSHIP", "EDGE", "MAP", "PATH", "PATHS"})) {
      return k + 1;
    }
    if (is_word(k, "SIGNED")) return is_word(k + 1, "INTEGER") ? k + 2 : kNone;
    if (is_word_in(k, {"LOCAL", "ZONED"})) return is_word_in(k + 1, {"TIME", "DATETIME"}) ? k + 2 : kNone;
    if (is_word_in(k, {"TIME", "TIMESTAMP"})) {
      if (!is_word_in(k + 1, {"WITH", "WITHOUT"})) return kNone;
      if (is_word(k + 2, "TIMEZONE")) return k + 3;
      return is_word(k + 2, "TIME") && is_word(k + 3, "ZONE") ? k + 4 : kNone;
    }
    if (is_word_in(k, {"LIST", "ARRAY"})) return type_argument(k + 1);
    if (is_word(k, "PROPERTY")) return is_word(k + 1, "VALUE") ? k + 2 : kNone;
    if (is_word(k, "ANY")) {
      if (is_word_in(k + 1, {"NODE", "VERTEX", "RELATIONSHIP", "EDGE", "MAP"})) return k + 2;
      if (is_word(k + 1, "PROPERTY")) return is_word(k + 2, "VALUE") ? k + 3 : kNone;
      if (is_symbol(k + 1, "<")) return type_argument(k + 1);
      if (is_word(k + 1, "VALUE")) return is_symbol(k + 2, "<") ? type_argument(k + 2) : k + 2;
      return k + 1;
    }
    return kNone;
  }
  // Whether the word at `k` follows IS or IS NOT (as TYPED of a type predicate does).
  bool follows_is(std::size_t k) const {
    return k > 0 && (is_word(k - 1, "IS") || (k > 1 && is_word(k - 1, "NOT") && is_word(k - 2, "IS")));
  }
  // Reads the value type after the token at `at_`; it ends an operand.
  void value_type() {
    const std::size_t end = type_end(at_ + 1);
    if (end == kNone) {
      throw zorv_host::ValueError(
          "Cypher query could not be read: a value type it does not know: " +
          shown(at_ + 1 < tokens_.size() ? tokens_[at_ + 1].text : std::string_view("(none)")));
    }
    at_ = end - 1;
    frames_.back().after_operand = true;
  }

  void symbol() {
    const std::string_view symbol = tokens_[at_].text;
    Frame& frame = frames_.back();
    if (symbol == "(") check_function_call();
    if (symbol == "(" || symbol == "[" || symbol == "{") {
      Frame child{false, symbol == "(" ? ')' : symbol == "[" ? ']' : '}'};
      if (symbol == "{" && at_ > 0 && tokens_[at_ - 1].kind == Kind::kWord && !is_name_place(at_ - 1) &&
          is_word_in(at_ - 1, {"EXISTS", "COUNT", "COLLECT", "CALL"})) {
        child.query = true;
        child.need_clause = true;
        child.pattern_ok = !is_word(at_ - 1, "CALL");
        child.call_body = is_word(at_ - 1, "CALL");
      }
      if (frame.query && frame.need_clause) {
        if (!frame.pattern_ok || symbol != "(") unreadable("a clause must begin with a keyword");
        frame.need_clause = false;
        frame.in_pattern = true;  // the body of a pattern subquery is a pattern
      }
      frame.pattern_ok = false;
      frame.pattern_start = false;
      child.call_scope = std::exchange(call_scope_next_, false);
      frames_.push_back(child);
      return;
    }
    if (symbol == ")" || symbol == "]" || symbol == "}") {
      if (frames_.size() == 1 || frame.close != symbol[0]) unreadable("brackets do not pair");
      const bool scope = frame.call_scope;
      const bool call_body = frame.call_body;
      frames_.pop_back();
      frames_.back().after_operand = true;
      frames_.back().expect_body = scope;
      // A CALL subquery is a clause: only another clause may follow it.
      if (call_body) frames_.back().need_clause = true;
      return;
    }
    if (symbol == ";") {
      if (frames_.size() != 1) unreadable("brackets do not pair");
      frame.need_clause = true;
      frame.after_operand = false;
      frame.in_pattern = false;
      frame.pattern_start = false;
      return;
    }
    if (frame.query && frame.need_clause) unreadable("a clause must begin with a keyword");
    if (symbol == "::") {
      frame.pattern_start = false;
      value_type();
      return;
    }
    // Whether the symbol ends an operand, so that a word after it stands where a clause begins.
    bool ends = false;
    if (symbol == "*" && at_ > 0 && is_word_in(at_ - 1, {"RETURN", "WITH", "DISTINCT", "YIELD"})) {
      ends = true;  // every variable
    } else if (symbol == "%") {
      ends = !frame.after_operand;  // the label wildcard where no operand stood before it; else modulo
    } else if (symbol == "+" || symbol == "*") {
      ends = frame.in_pattern;  // a quantifier in a pattern; else arithmetic
    } else if (symbol == "?") {
      ends = true;  // no operator: read as the end of what stood before
    }
    frame.after_operand = ends;
    // A path pattern begins after "," and after the "=" of a path variable.
    frame.pattern_start = frame.in_pattern && (symbol == "," || symbol == "=");
  }

  void word() {
    const std::size_t at = at_;
    const std::string word = zorv_host::upper(tokens_[at].text);
    Frame& frame = frames_.back();
    const bool pattern_start = std::exchange(frame.pattern_start, false);
    if (follows_name_symbol(at) || (precedes_name_symbol(at) && !(frame.query && frame.after_operand))) {
      if (frame.query && frame.need_clause) refuse_clause(word);
      frame.after_operand = true;
      return;
    }
    if (one_of(kWritingClauses, word))
      refuse_clause(word == "LOAD" && is_word(at + 1, "CSV") ? "LOAD CSV" : word);
    if (!frame.query) {
      expression_word(word);
      return;
    }
    if (frame.need_clause) {
      if (one_of(kReadingClauses, word) || word == "OFFSET") {
        clause(word);
        return;
      }
      if (at == 0 && word == "CYPHER") {
        skip_query_options();
        return;
      }
      refuse_clause(word);
    }
    if (frame.after_operand) {
      continuation_word(word);
    } else {
      operand_word(word, pattern_start);
    }
  }

  // A word where an operand may stand, in a query frame.
  void operand_word(const std::string& word, bool pattern_start) {
    const std::size_t at = at_;
    Frame& frame = frames_.back();
    if (at == name_at_) {  // the name after AS, whatever word it is
      frame.after_operand = true;
      return;
    }
    if (pattern_start && one_of(kPatternStartWords, word)) {
      frame.pattern_start = true;
      return;
    }
    if (word == "NOT" || word == "DISTINCT") return;  // a prefix: an operand follows
    if (word == "CASE") {
      ++frame.open_cases;
      return;
    }
    if (frame.open_cases > 0 && (word == "WHEN" || word == "THEN" || word == "ELSE")) return;
    if (word == "TYPED" && follows_is(at)) {
      value_type();
      return;
    }
    // Anything else is a name, a value or a function; a clause word here is a name to the server.
    frame.after_operand = true;
  }

  // A word right after a complete operand, in a query frame: it goes on with the expression or
  // begins a clause, which must be a reading one.
  void continuation_word(const std::string& word) {
    Frame& frame = frames_.back();
    if (one_of(kReadingClauses, word) || word == "OFFSET") {
      clause(word);
      return;
    }
    if (one_of(kInfixWords, word)) {
      frame.after_operand = false;
      if (word == "AS") name_at_ = at_ + 1;
      return;
    }
    if ((word == "STARTS" || word == "ENDS") && is_word(at_ + 1, "WITH")) {
      ++at_;
      frame.after_operand = false;
      return;
    }
    if (frame.open_cases > 0 && (word == "WHEN" || word == "THEN" || word == "ELSE")) {
      frame.after_operand = false;
      return;
    }
    if (frame.open_cases > 0 && word == "END") {
      --frame.open_cases;
      return;
    }
    if (one_of(kOrderWords, word)) return;
    refuse_clause(word);  // a word after a complete expression begins a clause
  }

  // A word in an expression frame, which holds no clause: of the clause words only WHERE and
  // "STARTS WITH"/"ENDS WITH" may stand there.
  void expression_word(const std::string& word) {
    Frame& frame = frames_.back();
    const bool text_operator = word == "WITH" && at_ > 0 && is_word_in(at_ - 1, {"STARTS", "ENDS"});
    if (one_of(kReadingClauses, word) && word != "WHERE" && !text_operator) refuse_clause(word);
    if (word == "TYPED" && follows_is(at_)) {
      value_type();
      return;
    }
    frame.after_operand = !(text_operator || word == "WHERE" || one_of(kOperatorWords, word));
  }

  void clause(const std::string& word) {
    Frame& frame = frames_.back();
    frame.need_clause = false;
    frame.pattern_ok = false;
    frame.after_operand = false;
    frame.in_pattern = false;
    if (word == "OPTIONAL") {
      if (!is_word(at_ + 1, "MATCH")) refuse_clause(word);
      ++at_;
    } else if (word == "ORDER") {
      if (!is_word(at_ + 1, "BY")) refuse_clause(word);
      ++at_;
    } else if (word == "UNION") {
      if (is_word_in(at_ + 1, {"ALL", "DISTINCT"})) ++at_;
      frame.need_clause = true;
    } else if (word == "CALL") {
      call();
    }
    if (word == "MATCH" || word == "OPTIONAL") {
      frame.in_pattern = true;
      frame.pattern_start = true;
    }
  }

  void call() {
    const std::size_t next = at_ + 1;
    if (is_symbol(next, "{")) return;
    if (is_symbol(next, "(")) {
      call_scope_next_ = true;
      return;
    }
    if (next >= tokens_.size() || tokens_[next].kind != Kind::kWord) refuse_clause("CALL");
    // The server reads the name over every "." and name after it, quoted parts included; a name
    // that goes on with a "." the reading cannot follow is no procedure on the list.
    std::string name(tokens_[next].text);
    std::size_t last = next;
    while (is_symbol(last + 1, ".") && last + 2 < tokens_.size() && is_name_token(last + 2)) {
      name += '.';
      name += name_value(last + 2);
      last += 2;
    }
    if (is_symbol(last + 1, ".")) name += '.';
    if (std::find(READ_ONLY_PROCEDURES.begin(), READ_ONLY_PROCEDURES.end(), name) ==
        READ_ONLY_PROCEDURES.end()) {
      refuse_procedure(name);
    }
    at_ = last;
    procedure_paren_ = last + 1;
    frames_.back().after_operand = true;
  }

  // "CYPHER [version] [name=value ...]" before the first clause.
  void skip_query_options() {
    std::size_t k = at_ + 1;
    if (k < tokens_.size() && tokens_[k].kind == Kind::kNumber) ++k;
    while (k + 2 < tokens_.size() && tokens_[k].kind == Kind::kWord && is_symbol(k + 1, "=") &&
           (tokens_[k + 2].kind == Kind::kWord || tokens_[k + 2].kind == Kind::kNumber)) {
      k += 3;
    }
    at_ = k - 1;
  }

  std::vector<CypherToken> tokens_;
  std::vector<Frame> frames_;
  std::size_t at_ = 0;
  bool call_scope_next_ = false;
  std::size_t procedure_paren_ = kNone;  // the "(" of the arguments of a procedure already checked
  std::size_t name_at_ = kNone;          // the token after an AS: a name, whatever word it is
  static constexpr int kMaxTypeDepth = 32;
  mutable int type_depth_ = 0;  // generic arguments open in the value type being read
};

}  // namespace cleaning

void log_failure(std::string_view query, const std::exception& error) {
  util_logger().error("Invalid Cypher input query: " + std::string(query) + "\nError: " + error.what());
}

}  // namespace

const Regex& REMOVE_BACKTICKS_PATTERN() {
  static const Regex pattern("`");
  return pattern;
}
const Regex& NORMALIZE_WHITESPACE_PATTERN() {
  static const Regex pattern(ZORV_HOST_SPACE "+");
  return pattern;
}
const Regex& REMOVE_CYPHER_PREFIX_PATTERN() {
  static const Regex pattern("^cypher", Regex::kIgnoreCase);
  return pattern;
}
const Regex& CYPHER_KEYWORDS_PATTERN() {
  static const Regex pattern(R"(\b(match|return|count|distinct|as)\b)", Regex::kIgnoreCase);
  return pattern;
}
const Regex& FIX_FORMATTING_PATTERN() {
  static const Regex pattern(R"re((\{))re" ZORV_HOST_SPACE R"re(*(\w+))re" ZORV_HOST_SPACE
                             "*:" ZORV_HOST_SPACE R"re(*"(.*?)")re" ZORV_HOST_SPACE R"re(*(\}))re");
  return pattern;
}

std::string clean_cypher_query(std::string_view query) {
  std::string text;
  try {
    text = cleaning::tidy(decode_cypher_escapes(query));
  } catch (const zorv_host::ValueError& error) {
    log_failure(query, error);
    throw;
  }
  try {
    cleaning::ReadOnlyCheck(text).run();
  } catch (const zorv_host::ValueError& error) {
    log_failure(text, error);
    throw;
  }
  return text;
}

std::string clean_cypher_query(const zorv_host::Value& query) {
  if (query.is_str()) return clean_cypher_query(std::string_view(query.as_str()));
  zorv_host::TypeError error("expected string or bytes-like object, got '" + query.type_name() + "'");
  log_failure(zorv_host::str(query), error);
  throw error;
}

}  // namespace zorv_retrieval::retriever::graph_retriever
