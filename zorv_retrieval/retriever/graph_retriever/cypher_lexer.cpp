/*
 * Cuts a Cypher query into tokens and answers questions about names and keywords. `lex_cypher`
 * builds a Lexer whose run first checks that the whole text is UTF-8 and holds no live Unicode
 * escape. It then calls next repeatedly; each call moves the shared cursor pos_ past one token,
 * and run pairs the returned kind with the slice from where that call began. Name tests use ASCII
 * rules for single bytes and Unicode property regexes beyond them. decode_cypher_escapes shares
 * find_live_escape with the lexer, and is_plain_cypher_name reuses the lexer, reading any refusal
 * as no.
 */
#include "zorv_retrieval/retriever/graph_retriever/cypher_lexer.hpp"

#include <algorithm>
#include <array>

#include "zorv_host/errors.hpp"
#include "zorv_host/regex.hpp"
#include "zorv_host/text.hpp"

namespace zorv_retrieval::retriever::graph_retriever {

namespace {
namespace lexing {

// Every refusal in this file goes through here, so all errors share one prefix and differ only in
// the reason after it.
[[noreturn]] void unreadable(const char* what) {
  throw zorv_host::ValueError(std::string("Cypher query could not be read: ") + what);
}

// A line comment stops before any of these, so the text after the terminator is read as code
// again.
bool is_line_terminator(char32_t c) noexcept {
  return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_ascii_name_start(char c) noexcept { return is_ascii_letter(c) || c == '_'; }

// The server reads "$" inside a name as part of it: "x$ CREATE" is the name "x$" and a clause, not
// "x" and the parameter $CREATE. Only at the start of a token does "$" begin a parameter. Control
// characters that are not white space go on a name too.
bool is_ascii_name_part(char c) noexcept {
  // The byte is read unsigned so the ranges compare 0..255 whatever char's signedness; the control
  // bytes left out (tab through CR, and 0x1C–0x1F) end a name instead.
  const auto byte = static_cast<unsigned char>(c);
  return is_ascii_name_start(c) || zorv_host::is_digit(c) || c == '$' || byte <= 0x08 ||
         (byte >= 0x0E && byte <= 0x1B) || byte == 0x7F;
}

// Beyond ASCII, a name begins with a letter, a letter number or a connector, and goes on, as the
// server's names do, with those, decimal digits, combining marks, currency signs, format characters
// (U+200B) and control characters; those the lexer takes for white space end it.
bool is_wide_name_char(char32_t c, bool first) {
  static const zorv_host::Regex start(R"([\p{L}\p{Nl}\p{Pc}])");
  static const zorv_host::Regex part(R"([\p{L}\p{Nl}\p{Pc}\p{Nd}\p{Mn}\p{Mc}\p{Sc}\p{Cf}\p{Cc}])");
  // \p{Cc} and \p{Cf} include separators such as U+0085, U+180E and U+FEFF, so white space is
  // ruled out before the regex can accept it; the start set holds none of them, so the first
  // character needs no check.
  if (!first && is_cypher_space(c)) return false;
  std::string encoded;
  // The code point is re-encoded so full_match sees exactly one character.
  zorv_host::append_utf8(encoded, c);
  return (first ? start : part).full_match(encoded).has_value();
}

bool is_hex_digit(char d) noexcept {
  return zorv_host::is_digit(d) || (d >= 'a' && d <= 'f') || (d >= 'A' && d <= 'F');
}

// Where the Unicode escape that begins at or after `from` starts (its backslash), or npos: a
// backslash ending a run of odd length, followed by "u".
std::size_t find_live_escape(std::string_view text, std::size_t from) {
  for (std::size_t at = text.find('\\', from); at != std::string_view::npos; at = text.find('\\', at)) {
    std::size_t end = at;
    while (end < text.size() && text[end] == '\\') ++end;
    if ((end - at) % 2 == 1 && end < text.size() && text[end] == 'u') return end - 1;
    at = end;
  }
  return std::string_view::npos;
}

// Holds the text, whether fences are wanted, and the cursor pos_; pos_ starts at 0 and is never
// reset, so one instance lexes once.
class Lexer {
 public:
  Lexer(std::string_view text, bool fences) : text_(text), fences_(fences) {}

  std::vector<CypherToken> run() {
    // Validating everything up front lets code_point_at and width_at decode later without checking
    // validity.
    for (std::size_t at = 0; at < text_.size();) {
      const auto c = zorv_host::decode_utf8(text_.substr(at));
      if (!c.valid) unreadable("text is not valid UTF-8");
      at += c.size;
    }
    // Refused before any token is cut, so an escape inside a literal, quoted name or comment is
    // refused too.
    if (find_live_escape(text_, 0) != std::string_view::npos)
      unreadable("a Unicode escape, which the server decodes before reading the query");
    std::vector<CypherToken> tokens;
    // Each branch of next advances pos_ by at least one byte, which is what ends this loop; the
    // tokens cover the text without gaps.
    while (pos_ < text_.size()) {
      const std::size_t start = pos_;
      const CypherTokenKind kind = next();
      tokens.push_back({kind, text_.substr(start, pos_ - start)});
    }
    return tokens;
  }

 private:
  char32_t code_point_at(std::size_t at) const { return zorv_host::decode_utf8(text_.substr(at)).code_point; }
  std::size_t width_at(std::size_t at) const { return zorv_host::decode_utf8(text_.substr(at)).size; }
  bool starts_with(std::string_view prefix) const { return text_.substr(pos_).starts_with(prefix); }
  // Returns '\0' past the end, so lookahead such as pos_ + 2 needs no bounds check.
  char byte_at(std::size_t at) const { return at < text_.size() ? text_[at] : '\0'; }

  bool is_name_char(std::size_t at, bool first) const {
    const char c = text_[at];
    if (static_cast<unsigned char>(c) < 0x80) return first ? is_ascii_name_start(c) : is_ascii_name_part(c);
    return is_wide_name_char(code_point_at(at), first);
  }

  CypherTokenKind next() {
    const char32_t c = code_point_at(pos_);
    // The order matters: comments are tested before the symbol fallback so "/" is not cut off
    // alone, and quotes before names.
    if (is_cypher_space(c)) {
      while (pos_ < text_.size() && is_cypher_space(code_point_at(pos_))) pos_ += width_at(pos_);
      return CypherTokenKind::kSpace;
    }
    if (starts_with("//")) {
      pos_ += 2;
      while (pos_ < text_.size() && !is_line_terminator(code_point_at(pos_))) pos_ += width_at(pos_);
      return CypherTokenKind::kComment;
    }
    if (starts_with("/*")) {
      const std::size_t end = text_.find("*/", pos_ + 2);
      if (end == std::string_view::npos) unreadable("unterminated comment");
      pos_ = end + 2;
      return CypherTokenKind::kComment;
    }
    if (c == U'`') return quoted_name();
    if (c == U'\'' || c == U'"') return string_literal(static_cast<char>(c));
    // Only an ASCII digit starts a number; a digit beyond ASCII fails the name-start test and
    // becomes a symbol.
    if (zorv_host::is_digit(text_[pos_])) return number();
    if (is_name_char(pos_, true)) {
      while (pos_ < text_.size() && is_name_char(pos_, false)) pos_ += width_at(pos_);
      return CypherTokenKind::kWord;
    }
    // A backslash means something only inside a literal. Outside, a reader that decodes Unicode
    // escapes before it cuts tokens would see "\u0043REATE" as CREATE: refused, not guessed at.
    if (c == U'\\') unreadable("a backslash outside a string literal");
    // Only ".." and "::" are two-byte symbols; "->" or "<=" come out as two one-character symbols.
    pos_ += starts_with("..") || starts_with("::") ? 2 : width_at(pos_);
    return CypherTokenKind::kSymbol;
  }

  CypherTokenKind quoted_name() {
    std::size_t run = 0;
    while (byte_at(pos_ + run) == '`') ++run;
    // Without fences, "```a`" is a quoted name: the backtick at 1 pairs with the one at 2 as an
    // escaped backtick, and the one at 4 closes it.
    if (fences_ && run >= 3) {
      pos_ += run;
      return CypherTokenKind::kFence;
    }
    for (std::size_t at = pos_ + 1;;) {
      const std::size_t close = text_.find('`', at);
      if (close == std::string_view::npos) unreadable("unterminated quoted name");
      // A doubled backtick is part of the name, so the search resumes after the pair; "`a``" finds
      // no closer and is refused.
      if (byte_at(close + 1) == '`') {
        at = close + 2;
        continue;
      }
      pos_ = close + 1;
      return CypherTokenKind::kQuotedName;
    }
  }

  CypherTokenKind string_literal(char quote) {
    // If a backslash is the last byte, at passes the end, the loop stops, and the literal is
    // refused as unterminated.
    for (std::size_t at = pos_ + 1; at < text_.size();) {
      if (text_[at] == '\\') {
        at += 2;  // a character of several bytes continues with bytes that are never a quote
      } else if (text_[at] == quote) {
        pos_ = at + 1;
        return CypherTokenKind::kString;
      } else {
        ++at;
      }
    }
    unreadable("unterminated string literal");
  }

  CypherTokenKind number() {
    // Underscores between digits are taken as part of the number, so "1_000" is one token.
    auto take = [this](auto digit) {
      while (pos_ < text_.size() && (digit(text_[pos_]) || text_[pos_] == '_')) ++pos_;
    };
    auto is_hex = is_hex_digit;
    auto is_octal = [](char d) { return d >= '0' && d <= '7'; };
    const char marker = byte_at(pos_ + 1);
    // The prefix counts only when a digit of its base follows; "0xg" lexes as the number 0 and the
    // word "xg".
    if (text_[pos_] == '0' && (marker == 'x' || marker == 'X') && is_hex(byte_at(pos_ + 2))) {
      pos_ += 2;
      take(is_hex);
      return CypherTokenKind::kNumber;
    }
    if (text_[pos_] == '0' && (marker == 'o' || marker == 'O') && is_octal(byte_at(pos_ + 2))) {
      pos_ += 2;
      take(is_octal);
      return CypherTokenKind::kNumber;
    }
    take(zorv_host::is_digit);
    // A fraction needs a digit after the dot, so in "1..3" the number stops at 1 and ".." becomes
    // a symbol.
    if (byte_at(pos_) == '.' && zorv_host::is_digit(byte_at(pos_ + 1))) {
      ++pos_;
      take(zorv_host::is_digit);
    }
    // An exponent is taken only when digits follow its optional sign; in "1e" the "e" is left to
    // start a word. "1.5e3x" gives 1.5e3, then the word x.
    if (byte_at(pos_) == 'e' || byte_at(pos_) == 'E') {
      std::size_t digits = pos_ + 1;
      if (byte_at(digits) == '+' || byte_at(digits) == '-') ++digits;
      if (zorv_host::is_digit(byte_at(digits))) {
        pos_ = digits;
        take(zorv_host::is_digit);
      }
    }
    return CypherTokenKind::kNumber;
  }

  // Tokens are slices of this view, so the caller's text must outlive the tokens.
  std::string_view text_;
  bool fences_;
  std::size_t pos_ = 0;
};

}  // namespace lexing
}  // namespace

bool is_cypher_name_part(char32_t c) {
  if (c < 0x80) return lexing::is_ascii_name_part(static_cast<char>(c));
  return lexing::is_wide_name_char(c, false);
}

std::string decode_cypher_escapes(std::string_view query) {
  using lexing::unreadable;
  std::string out;
  out.reserve(query.size());
  char16_t high = 0;  // a high surrogate waiting for its low half
  std::size_t copied = 0;
  for (std::size_t at = lexing::find_live_escape(query, 0); at != std::string_view::npos;
       at = lexing::find_live_escape(query, copied)) {
    if (high != 0 && at != copied) unreadable("a Unicode escape of half a surrogate pair");
    out.append(query.substr(copied, at - copied));
    std::size_t k = at + 1;
    while (k < query.size() && query[k] == 'u') ++k;
    if (k + 4 > query.size() ||
        !std::all_of(query.begin() + static_cast<std::ptrdiff_t>(k),
                     query.begin() + static_cast<std::ptrdiff_t>(k + 4), lexing::is_hex_digit)) {
      unreadable("a Unicode escape without four hexadecimal digits");
    }
    // Four hexadecimal digits fit in 16 bits, so the cast loses nothing.
    const auto unit = static_cast<char16_t>(std::stoul(std::string(query.substr(k, 4)), nullptr, 16));
    copied = k + 4;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (high != 0) unreadable("a Unicode escape of half a surrogate pair");
      high = unit;
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (high == 0) unreadable("a Unicode escape of half a surrogate pair");
      // Example: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      zorv_host::append_utf8(out, 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (unit - 0xDC00));
      high = 0;
      continue;
    }
    if (high != 0) unreadable("a Unicode escape of half a surrogate pair");
    zorv_host::append_utf8(out, unit);
  }
  // A high surrogate ending the text has no low half either.
  if (high != 0) unreadable("a Unicode escape of half a surrogate pair");
  out.append(query.substr(copied));
  if (lexing::find_live_escape(out, 0) != std::string::npos)
    unreadable("a Unicode escape that decodes to another Unicode escape");
  return out;
}

bool is_cypher_space(char32_t c) noexcept { return zorv_host::is_space(c) || c == 0x180E || c == 0xFEFF; }

// The tokens view `query`, so it must outlive them.
std::vector<CypherToken> lex_cypher(std::string_view query, bool markdown_fences) {
  return lexing::Lexer(query, markdown_fences).run();
}

std::string quoted_name_value(std::string_view token) {
  std::string value;
  // The first and last bytes are dropped without being checked, so the argument is taken to be a
  // whole kQuotedName token.
  if (token.size() < 2) return value;
  token = token.substr(1, token.size() - 2);
  // After each backtick the next character is skipped, so "`a``b`" yields "a`b".
  for (std::size_t i = 0; i < token.size(); ++i) {
    value += token[i];
    if (token[i] == '`') ++i;  // "``" stands for one backtick
  }
  return value;
}

bool is_plain_cypher_name(std::string_view name) {
  if (name.empty()) return false;
  // Any refusal by the lexer, such as a backslash or an open quote, means no; "$a" lexes as a
  // symbol and a word and fails the count.
  try {
    const auto tokens = lex_cypher(name);
    return tokens.size() == 1 && tokens[0].kind == CypherTokenKind::kWord;
  } catch (const zorv_host::ValueError&) {
    return false;
  }
}

namespace {

// The keywords of the server's grammar, its literals true, false, null, Inf, Infinity and NaN
// among them, with the words earlier grammars reserved and the clause and option words of newer
// ones, upper-cased and sorted. Read bare, each may be a keyword where a name could also stand.
// clang-format off
constexpr std::array<std::string_view, 277> kCypherKeywords = {
    "ACCESS", "ACTIVE", "ADD", "ADMIN", "ADMINISTRATOR", "ALIAS", "ALIASES", "ALL", "ALLSHORTESTPATHS",
    "ALL_SHORTEST_PATHS", "ALTER", "AND", "ANY", "ARRAY", "AS", "ASC", "ASCENDING", "ASSERT", "ASSIGN", "AT",
    "AUTH", "BINDINGS", "BOOL", "BOOLEAN", "BOOSTED", "BOTH", "BREAK", "BRIEF", "BTREE", "BUILT", "BY",
    "CALL", "CASCADE", "CASE", "CHANGE", "CIDR", "COLLECT", "COMMAND", "COMMANDS", "COMMIT", "COMPOSITE",
    "CONCURRENT", "CONSTRAINT", "CONSTRAINTS", "CONTAINS", "CONTINUE", "COPY", "COUNT", "CREATE", "CSV",
    "CURRENT", "CYPHER", "DATA", "DATABASE", "DATABASES", "DATE", "DATETIME", "DBMS", "DEALLOCATE", "DEFAULT",
    "DEFINED", "DELETE", "DENY", "DESC", "DESCENDING", "DESTROY", "DETACH", "DIFFERENT", "DISTINCT", "DO",
    "DRIVER", "DROP", "DRYRUN", "DUMP", "DURATION", "EACH", "EDGE", "ELEMENT", "ELEMENTS", "ELSE", "ENABLE",
    "ENCRYPTED", "END", "ENDS", "ERROR", "EXECUTABLE", "EXECUTE", "EXIST", "EXISTENCE", "EXISTS", "EXPLAIN",
    "FAIL", "FALSE", "FIELDTERMINATOR", "FILTER", "FINISH", "FLOAT", "FOR", "FOREACH", "FROM", "FULLTEXT",
    "FUNCTION", "FUNCTIONS", "GRANT", "GRAPH", "GRAPHS", "GROUP", "GROUPS", "HEADERS", "HOME", "ID", "IF",
    "IMMUTABLE", "IMPERSONATE", "IN", "INDEX", "INDEXES", "INF", "INFINITY", "INSERT", "INT", "INTEGER", "IS",
    "JOIN", "KEY", "LABEL", "LABELS", "LEADING", "LET", "LIMIT", "LIST", "LOAD", "LOCAL", "LOOKUP",
    "MANAGEMENT", "MANDATORY", "MAP", "MATCH", "MERGE", "NAME", "NAMES", "NAN", "NEW", "NEXT", "NFC", "NFD",
    "NFKC", "NFKD", "NODE", "NODES", "NODETACH", "NONE", "NORMALIZE", "NORMALIZED", "NOT", "NOTHING",
    "NOWAIT", "NULL", "OF", "OFFSET", "ON", "ONLY", "OPTION", "OPTIONAL", "OPTIONS", "OR", "ORDER", "OUTPUT",
    "PASSWORD", "PASSWORDS", "PATH", "PATHS", "PERIODIC", "PLAINTEXT", "POINT", "POPULATED", "PRIMARIES",
    "PRIMARY", "PRIVILEGE", "PRIVILEGES", "PROCEDURE", "PROCEDURES", "PROFILE", "PROPERTIES", "PROPERTY",
    "PROVIDER", "PROVIDERS", "RANGE", "READ", "REALLOCATE", "REDUCE", "REL", "RELATIONSHIP", "RELATIONSHIPS",
    "REMOVE", "RENAME", "REPEATABLE", "REPLACE", "REPORT", "REQUIRE", "REQUIRED", "RESTRICT", "RETURN",
    "REVOKE", "ROLE", "ROLES", "ROW", "ROWS", "SCALAR", "SCAN", "SEARCH", "SEC", "SECOND", "SECONDARIES",
    "SECONDARY", "SECONDS", "SEEK", "SERVER", "SERVERS", "SET", "SETTING", "SETTINGS", "SHORTEST",
    "SHORTESTPATH", "SHORTEST_PATH", "SHOW", "SIGNED", "SINGLE", "SKIP", "START", "STARTS", "STATUS", "STOP",
    "STRING", "SUPPORTED", "SUSPENDED", "TARGET", "TERMINATE", "TEXT", "THEN", "TIME", "TIMESTAMP",
    "TIMEZONE", "TO", "TOPOLOGY", "TRAILING", "TRANSACTION", "TRANSACTIONS", "TRAVERSE", "TRIM", "TRUE",
    "TYPE", "TYPED", "TYPES", "UNION", "UNIQUE", "UNIQUENESS", "UNWIND", "URL", "USE", "USER", "USERS",
    "USING", "VALUE", "VARCHAR", "VECTOR", "VERTEX", "WAIT", "WHEN", "WHERE", "WITH", "WITHOUT", "WRITE",
    "XOR", "YIELD", "ZONE", "ZONED"};
// clang-format on
static_assert(std::is_sorted(kCypherKeywords.begin(), kCypherKeywords.end()));

}  // namespace

bool is_cypher_keyword(std::string_view name) {
  const std::string upper = zorv_host::upper(name);
  // The static_assert above keeps the table sorted, which binary_search requires.
  return std::binary_search(kCypherKeywords.begin(), kCypherKeywords.end(), std::string_view(upper));
}

}  // namespace zorv_retrieval::retriever::graph_retriever
