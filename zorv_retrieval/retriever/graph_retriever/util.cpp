#include "zorv_retrieval/retriever/graph_retriever/util.hpp"

#include <array>
#include <cctype>
#include <vector>

#include "zorv_core/utils/logger_manager.hpp"
#include "zorv_host/text.hpp"

namespace zorv_retrieval::retriever::graph_retriever {

namespace {

using zorv_host::Regex;

// The host's white space as a PCRE2 class.
#define ZORV_HOST_SPACE R"([\x{9}-\x{D}\x{1C}-\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])"

const zorv_core::utils::Logger& logger() {
  static const auto instance =
      zorv_core::utils::LoggerManager().get_logger("zorv_retrieval.retriever.graph_retriever.util");
  return *instance;
}

// A piece of the query: a quoted literal (quotes included) or the code between literals.
struct Piece {
  bool literal;
  std::string text;
};

// Cuts `text` into code and quoted literals. A literal opens with ' or " and closes at the next
// unescaped quote of the same kind; one left open runs to the end.
std::vector<Piece> split_literals(std::string_view text) {
  std::vector<Piece> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '\'' && c != '"') {
      ++i;
      continue;
    }
    if (i > start) pieces.push_back({false, std::string(text.substr(start, i - start))});
    std::size_t j = i + 1;
    while (j < text.size() && text[j] != c) j += text[j] == '\\' ? 2 : 1;
    j = std::min(j + 1, text.size());
    pieces.push_back({true, std::string(text.substr(i, j - i))});
    start = i = j;
  }
  if (start < text.size()) pieces.push_back({false, std::string(text.substr(start))});
  return pieces;
}

// Applies `step` to the code pieces only.
template <class Step>
std::string outside_literals(std::string_view text, Step step) {
  std::string out;
  out.reserve(text.size());
  for (auto& piece : split_literals(text)) out += piece.literal ? piece.text : step(piece.text);
  return out;
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Clauses that write to the graph or administer it.
const Regex& forbidden_clause_pattern() {
  static const Regex pattern(
      R"re((?<![.:$\w])(?:load)re" ZORV_HOST_SPACE
      R"re(+csv|create|merge|delete|detach|set|remove|drop|alter|grant|deny|revoke|foreach|call)\b)re",
      Regex::kIgnoreCase);
  return pattern;
}

void refuse_writes(std::string_view cleaned) {
  for (const auto& piece : split_literals(cleaned)) {
    if (piece.literal) continue;
    if (auto match = forbidden_clause_pattern().search(piece.text)) {
      std::string clause = upper_ascii(match->str());
      clause = NORMALIZE_WHITESPACE_PATTERN().replace(clause, " ");
      throw zorv_host::ValueError("Cypher query must only read; found the clause " + clause);
    }
  }
}

void log_failure(std::string_view query, const std::exception& error) {
  logger().error("Invalid Cypher input query: " + std::string(query) + "\nError: " + error.what());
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
  static const Regex pattern(R"re((\{))re" ZORV_HOST_SPACE R"re(*(\w+))re" ZORV_HOST_SPACE "*:" ZORV_HOST_SPACE
                             R"re(*"(.*?)")re" ZORV_HOST_SPACE R"re(*(\}))re");
  return pattern;
}

std::string clean_cypher_query(std::string_view query) {
  std::string text(query);  // the query as it stands before the step that may fail
  try {
    text = REMOVE_BACKTICKS_PATTERN().replace(text, "");
    text = outside_literals(text, [](const std::string& code) { return NORMALIZE_WHITESPACE_PATTERN().replace(code, " "); });
    text = REMOVE_CYPHER_PREFIX_PATTERN().replace(text, "");
    text = outside_literals(text, [](const std::string& code) {
      return CYPHER_KEYWORDS_PATTERN().replace(code, [](const zorv_host::Match& m) { return upper_ascii(m.str()); });
    });
    text = FIX_FORMATTING_PATTERN().replace(text, R"(\1\2: "\3"\4)");
    text = std::string(zorv_host::strip(text));
    refuse_writes(text);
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
