#include "zorv_retrieval/utils/sql_check/sql_lexer.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zorv_retrieval::utils::sql_lexer {
namespace {

bool is_ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(unsigned char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The byte at `i`, or 0 past the end (the texts checked hold no NUL).
unsigned char byte_at(std::string_view text, std::size_t i) {
  return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
}

// Where a number that starts at `pos` ends, read as most servers read one: digits, a fraction and
// an exponent. An E whose sign is not followed by digits is no exponent: the number ends before it,
// and `bare_exponent_end` is where such an E and its sign end (0 when there is none).
struct DecimalEnd {
  std::size_t end;
  std::size_t bare_exponent_end = 0;
};
DecimalEnd decimal_end(std::string_view text, std::size_t pos) {
  while (is_ascii_digit(byte_at(text, pos))) ++pos;
  if (byte_at(text, pos) == '.' && byte_at(text, pos + 1) != '.') {
    ++pos;
    while (is_ascii_digit(byte_at(text, pos))) ++pos;
  }
  if (byte_at(text, pos) != 'e' && byte_at(text, pos) != 'E') return {pos};
  std::size_t digits = pos + 1;
  if (byte_at(text, digits) == '+' || byte_at(text, digits) == '-') ++digits;
  if (!is_ascii_digit(byte_at(text, digits))) return {pos, digits};
  while (is_ascii_digit(byte_at(text, digits))) ++digits;
  return {digits};
}

// Whether the body of a block comment that starts at `body` opens with "!" or "M!".
bool opens_executable_comment(std::string_view text, std::size_t body) {
  return byte_at(text, body) == '!' || (byte_at(text, body) == 'M' && byte_at(text, body + 1) == '!');
}

Token punctuation(char c) {
  switch (c) {
    case ';':
      return {Token::kSemicolon, ";"};
    case '(':
      return {Token::kOpenParen, "("};
    case ')':
      return {Token::kCloseParen, ")"};
    default:
      return {Token::kOther, std::string(1, c)};
  }
}

// Reads a literal or name that opens at text[i] with `quote` and in which a doubled quote stands for
// itself. Returns the position after the closing quote and the content, or nothing when unterminated.
std::optional<std::pair<std::size_t, std::string>> read_doubled(std::string_view text, std::size_t i,
                                                                char quote, bool backslash = false) {
  std::string content;
  for (std::size_t j = i + 1; j < text.size(); ++j) {
    const char c = text[j];
    if (backslash && c == '\\') {
      if (++j >= text.size()) break;
      content.push_back(text[j]);
    } else if (c == quote) {
      if (j + 1 < text.size() && text[j + 1] == quote) {
        content.push_back(quote);
        ++j;
      } else {
        return std::make_pair(j + 1, std::move(content));
      }
    } else {
      content.push_back(c);
    }
  }
  return std::nullopt;
}

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Reads `count` hex digits of `raw` at `i` as a number, or nothing.
std::optional<std::uint32_t> hex_number(std::string_view raw, std::size_t i, std::size_t count) {
  if (i + count > raw.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t k = i; k < i + count; ++k) {
    const auto c = static_cast<unsigned char>(raw[k]);
    if (!is_hex_digit(c)) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return value;
}

// Decodes the content of a U&"..." name: `escape` followed by four hex digits, by '+' and six hex
// digits, or by itself. Surrogate pairs are combined. Nothing for an invalid escape.
std::optional<std::string> decode_unicode_name(std::string_view raw, char escape) {
  std::string out;
  std::uint32_t high_surrogate = 0;  // 0 when none is pending
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] != escape) {
      if (high_surrogate != 0) return std::nullopt;
      out.push_back(raw[i++]);
      continue;
    }
    if (i + 1 < raw.size() && raw[i + 1] == escape) {
      if (high_surrogate != 0) return std::nullopt;
      out.push_back(escape);
      i += 2;
      continue;
    }
    std::optional<std::uint32_t> read;
    if (i + 1 < raw.size() && raw[i + 1] == '+') {
      read = hex_number(raw, i + 2, 6);
      i += 8;
    } else {
      read = hex_number(raw, i + 1, 4);
      i += 5;
    }
    if (!read || *read == 0 || *read > 0x10FFFF) return std::nullopt;
    std::uint32_t code_point = *read;
    if (code_point >= 0xD800 && code_point <= 0xDBFF) {
      if (high_surrogate != 0) return std::nullopt;
      high_surrogate = code_point;
      continue;
    }
    if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
      if (high_surrogate == 0) return std::nullopt;
      code_point = 0x10000 + ((high_surrogate - 0xD800) << 10) + (code_point - 0xDC00);
      high_surrogate = 0;
    } else if (high_surrogate != 0) {
      return std::nullopt;
    }
    append_utf8(out, code_point);
  }
  if (high_surrogate != 0) return std::nullopt;
  return out;
}

// What each dialect's lexer shares: the text, the position, and the tokens or the error read so
// far. `Derived::step` reads one token, or white space or a comment, from `pos_`.
template <class Derived>
class LexerBase {
 public:
  explicit LexerBase(std::string_view text) : text_(text) {}

  Lexed run() {
    while (pos_ < text_.size() && out_.error.empty()) {
      const std::size_t read = out_.tokens.size();
      static_cast<Derived*>(this)->step();
      for (std::size_t i = read; i < out_.tokens.size(); ++i) out_.tokens[i].end = pos_;
    }
    return std::move(out_);
  }

 protected:
  unsigned char at(std::size_t i) const { return byte_at(text_, i); }
  void fail(std::string why) { out_.error = std::move(why); }
  void literal() { out_.tokens.push_back({Token::kLiteral, {}}); }

  std::string_view text_;
  std::size_t pos_ = 0;
  Lexed out_;
};

// ---- SQLite --------------------------------------------------------------------------------------

bool sqlite_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
// SQLite's own isspace, which also ends a Tcl parameter's parenthesised suffix.
bool sqlite_isspace(unsigned char c) { return sqlite_space(c) || c == '\v'; }
bool sqlite_id_char(unsigned char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_' || c == '$' || c >= 0x80;
}

class SqliteLexer : public LexerBase<SqliteLexer> {
 public:
  using LexerBase::LexerBase;

 private:
  friend LexerBase;

  void step() {
    const unsigned char c = at(pos_);
    if (sqlite_space(c)) {
      ++pos_;
    } else if (c == '-' && at(pos_ + 1) == '-') {
      const std::size_t end = text_.find('\n', pos_);
      pos_ = end == std::string_view::npos ? text_.size() : end + 1;
    } else if (c == '/' && at(pos_ + 1) == '*') {
      if (opens_executable_comment(text_, pos_ + 2)) out_.executable_comment = true;
      // An unterminated comment runs to the end of the text.
      const std::size_t end = text_.find("*/", pos_ + 2);
      pos_ = end == std::string_view::npos ? text_.size() : end + 2;
    } else if (c == '\'') {
      auto read = read_doubled(text_, pos_, '\'');
      if (!read) return fail("unterminated string literal");
      pos_ = read->first;
      literal();
    } else if (c == '"' || c == '`') {
      auto read = read_doubled(text_, pos_, static_cast<char>(c));
      if (!read) return fail("unterminated quoted name");
      pos_ = read->first;
      out_.tokens.push_back({Token::kQuotedName, std::move(read->second)});
    } else if (c == '[') {
      const std::size_t end = text_.find(']', pos_ + 1);
      if (end == std::string_view::npos) return fail("unterminated quoted name");
      out_.tokens.push_back({Token::kQuotedName, std::string(text_.substr(pos_ + 1, end - pos_ - 1))});
      pos_ = end + 1;
    } else if ((c == 'x' || c == 'X') && at(pos_ + 1) == '\'') {
      const std::size_t end = text_.find('\'', pos_ + 2);
      if (end == std::string_view::npos) return fail("unterminated blob literal");
      pos_ = end + 1;
      literal();
    } else if (is_ascii_digit(c) || (c == '.' && is_ascii_digit(at(pos_ + 1)))) {
      number();
    } else if (c == '?') {
      ++pos_;
      while (is_ascii_digit(at(pos_))) ++pos_;
      literal();
    } else if (c == '$' || c == ':' || c == '@' || c == '#') {
      parameter();
    } else if (is_ascii_alpha(c) || c == '_' || c >= 0x80) {
      const std::size_t start = pos_;
      while (pos_ < text_.size() && sqlite_id_char(at(pos_))) ++pos_;
      out_.tokens.push_back({Token::kWord, std::string(text_.substr(start, pos_ - start))});
    } else if (std::string_view("-();+*/%=<>!|,&~.").find(static_cast<char>(c)) != std::string_view::npos) {
      out_.tokens.push_back(punctuation(static_cast<char>(c)));
      ++pos_;
    } else {
      fail("unrecognized character");
    }
  }

  void number() {
    if (at(pos_) == '0' && (at(pos_ + 1) == 'x' || at(pos_ + 1) == 'X') && is_hex_digit(at(pos_ + 2))) {
      pos_ += 2;
      while (is_hex_digit(at(pos_))) ++pos_;
    } else {
      while (is_ascii_digit(at(pos_))) ++pos_;
      if (at(pos_) == '.') {
        ++pos_;
        while (is_ascii_digit(at(pos_))) ++pos_;
      }
      if ((at(pos_) == 'e' || at(pos_) == 'E') &&
          (is_ascii_digit(at(pos_ + 1)) ||
           ((at(pos_ + 1) == '+' || at(pos_ + 1) == '-') && is_ascii_digit(at(pos_ + 2))))) {
        pos_ += 2;
        while (is_ascii_digit(at(pos_))) ++pos_;
      }
    }
    // SQLite reads name characters right after a number into the same (invalid) token.
    if (sqlite_id_char(at(pos_))) return fail("unrecognized token after a number");
    literal();
  }

  // $name, :name, @name, #name, with the Tcl forms name::name and name(...).
  void parameter() {
    std::size_t i = pos_ + 1;
    std::size_t name_chars = 0;
    bool illegal = false;
    while (i < text_.size()) {
      const unsigned char c = at(i);
      if (sqlite_id_char(c)) {
        ++name_chars;
        ++i;
      } else if (c == '(' && name_chars > 0) {
        do {
          ++i;
        } while (i < text_.size() && !sqlite_isspace(at(i)) && at(i) != ')');
        if (at(i) == ')') {
          ++i;
        } else {
          illegal = true;
        }
        break;
      } else if (c == ':' && at(i + 1) == ':') {
        i += 2;
      } else {
        break;
      }
    }
    if (illegal || name_chars == 0) return fail("invalid parameter");
    pos_ = i;
    literal();
  }
};

// ---- PostgreSQL ----------------------------------------------------------------------------------

bool pg_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool pg_ident_start(unsigned char c) { return is_ascii_alpha(c) || c == '_' || c >= 0x80; }
bool pg_ident_cont(unsigned char c) { return pg_ident_start(c) || is_ascii_digit(c) || c == '$'; }
bool dollar_tag_char(unsigned char c) { return pg_ident_start(c) || is_ascii_digit(c); }

class PostgresLexer : public LexerBase<PostgresLexer> {
 public:
  PostgresLexer(std::string_view text, bool standard_conforming_strings)
      : LexerBase(text), standard_conforming_strings_(standard_conforming_strings) {}

 private:
  friend LexerBase;

  // Skips white space and comments from `i`; returns the position after them, or nothing when a
  // comment is unterminated.
  std::optional<std::size_t> skip_blank(std::size_t i) {
    while (i < text_.size()) {
      const unsigned char c = at(i);
      if (pg_space(c)) {
        ++i;
      } else if (c == '-' && at(i + 1) == '-') {
        while (i < text_.size() && at(i) != '\n' && at(i) != '\r') ++i;
      } else if (c == '/' && at(i + 1) == '*') {
        if (opens_executable_comment(text_, i + 2)) out_.executable_comment = true;
        std::size_t depth = 1;
        i += 2;
        while (depth > 0) {
          if (i + 1 >= text_.size()) return std::nullopt;
          if (at(i) == '/' && at(i + 1) == '*') {
            ++depth;
            i += 2;
          } else if (at(i) == '*' && at(i + 1) == '/') {
            --depth;
            i += 2;
          } else {
            ++i;
          }
        }
      } else {
        break;
      }
    }
    return i;
  }

  void step() {
    const std::optional<std::size_t> next = skip_blank(pos_);
    if (!next) return fail("unterminated /* comment");
    pos_ = *next;
    if (pos_ >= text_.size()) return;
    const unsigned char c = at(pos_);
    if (c == '\'') {
      string_literal(pos_, !standard_conforming_strings_);
    } else if (c == '"') {
      auto read = read_doubled(text_, pos_, '"');
      if (!read) return fail("unterminated quoted identifier");
      if (read->second.empty()) return fail("zero-length delimited identifier");
      pos_ = read->first;
      out_.tokens.push_back({Token::kQuotedName, std::move(read->second)});
    } else if (c == '$') {
      dollar();
    } else if (is_ascii_digit(c) || (c == '.' && is_ascii_digit(at(pos_ + 1)))) {
      number();
    } else if (pg_ident_start(c)) {
      word();
    } else {
      out_.tokens.push_back(punctuation(static_cast<char>(c)));
      ++pos_;
    }
  }

  // A '...' literal at `quote`; `backslash` for E'...'.
  void string_literal(std::size_t quote, bool backslash) {
    auto read = read_doubled(text_, quote, '\'', backslash);
    if (!read) return fail("unterminated quoted string");
    pos_ = read->first;
    literal();
  }

  void dollar() {
    if (is_ascii_digit(at(pos_ + 1))) {
      ++pos_;
      while (is_ascii_digit(at(pos_))) ++pos_;
      if (pg_ident_start(at(pos_))) return fail("trailing junk after parameter");
      return literal();
    }
    std::size_t end = pos_ + 1;
    if (at(end) != '$') {
      if (!pg_ident_start(at(end))) {
        out_.tokens.push_back(punctuation('$'));
        ++pos_;
        return;
      }
      while (dollar_tag_char(at(end))) ++end;
      if (at(end) != '$') {
        out_.tokens.push_back(punctuation('$'));
        ++pos_;
        return;
      }
    }
    const std::string_view tag = text_.substr(pos_, end + 1 - pos_);
    const std::size_t close = text_.find(tag, end + 1);
    if (close == std::string_view::npos) return fail("unterminated dollar-quoted string");
    pos_ = close + tag.size();
    literal();
  }

  void number() {
    const DecimalEnd number = decimal_end(text_, pos_);
    pos_ = number.end;
    if (number.bare_exponent_end != 0 || pg_ident_start(at(pos_))) {
      return fail("trailing junk after numeric literal");
    }
    literal();
  }

  void word() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && pg_ident_cont(at(pos_))) ++pos_;
    const std::string_view word = text_.substr(start, pos_ - start);
    const unsigned char next = at(pos_);
    if (word.size() == 1 && next == '\'') {
      switch (word[0]) {
        case 'E':
        case 'e':
          return string_literal(pos_, true);
        case 'N':
        case 'n':
          return string_literal(pos_, !standard_conforming_strings_);
        case 'B':
        case 'b':
        case 'X':
        case 'x': {
          // Bit strings know no doubled quote.
          const std::size_t end = text_.find('\'', pos_ + 1);
          if (end == std::string_view::npos) return fail("unterminated bit string literal");
          pos_ = end + 1;
          return literal();
        }
        default:
          break;
      }
    }
    if ((word == "U" || word == "u") && next == '&' && at(pos_ + 1) == '\'') {
      return string_literal(pos_ + 1, false);
    }
    if ((word == "U" || word == "u") && next == '&' && at(pos_ + 1) == '"') return unicode_name();
    out_.tokens.push_back({Token::kWord, std::string(word)});
  }

  // At the '&' of U&"...": the name, decoded with the escape character its UESCAPE clause names.
  void unicode_name() {
    auto read = read_doubled(text_, pos_ + 1, '"');
    if (!read) return fail("unterminated quoted identifier");
    pos_ = read->first;
    char escape = '\\';
    const std::optional<std::size_t> after = skip_blank(pos_);
    if (!after) return fail("unterminated /* comment");
    if (text_.size() - *after >= 7) {
      std::string keyword(text_.substr(*after, 7));
      for (char& k : keyword) k = static_cast<char>(k >= 'a' && k <= 'z' ? k - 'a' + 'A' : k);
      if (keyword == "UESCAPE" && !pg_ident_cont(at(*after + 7))) {
        const std::optional<std::size_t> quote = skip_blank(*after + 7);
        if (!quote) return fail("unterminated /* comment");
        auto chosen = at(*quote) == '\'' ? read_doubled(text_, *quote, '\'') : std::nullopt;
        if (!chosen || chosen->second.size() != 1) return fail("invalid Unicode escape character");
        escape = chosen->second[0];
        const auto e = static_cast<unsigned char>(escape);
        if (is_hex_digit(e) || e == '+' || e == '\'' || e == '"' || pg_space(e)) {
          return fail("invalid Unicode escape character");
        }
        pos_ = chosen->first;
      }
    }
    std::optional<std::string> name = decode_unicode_name(read->second, escape);
    if (!name || name->empty()) return fail("invalid Unicode escape");
    out_.tokens.push_back({Token::kQuotedName, std::move(*name)});
  }

  bool standard_conforming_strings_;
};

// ---- other dialects --------------------------------------------------------------------------------

bool generic_word_byte(unsigned char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_' || c == '$' || c >= 0x80;
}

// The code point of the UTF-8 sequence at `i` and its length, or {0, 0} when the bytes there are not
// one (an ASCII byte included: only what lies past ASCII is asked for).
std::pair<std::uint32_t, std::size_t> utf8_at(std::string_view text, std::size_t i) {
  const unsigned char lead = byte_at(text, i);
  std::size_t length = 0;
  std::uint32_t code_point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
  } else {
    return {0, 0};
  }
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = byte_at(text, i + k);
    if ((next & 0xC0) != 0x80) return {0, 0};
    code_point = (code_point << 6) | (next & 0x3F);
  }
  return {code_point, length};
}

// Unicode's white space past ASCII, with the zero-width space and the byte order mark, which some
// servers skip between words.
bool is_unicode_space(std::uint32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200B) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// The currency signs SQL Server reads before a money constant, besides $.
bool is_currency_sign(std::uint32_t c) {
  return (c >= 0xA2 && c <= 0xA5) || c == 0x9F2 || c == 0x9F3 || c == 0xE3F || c == 0x17DB ||
         (c >= 0x20A0 && c <= 0x20CF) || c == 0xFDFC || c == 0xFE69 || c == 0xFF04 || c == 0xFFE0 ||
         c == 0xFFE1 || c == 0xFFE5 || c == 0xFFE6;
}

class ReadingLexer {
 public:
  ReadingLexer(std::string_view text, const Reading& reading) : text_(text), reading_(reading) {}

  Lexed run() {
    while (pos_ < text_.size() && out_.error.empty()) step();
    return std::move(out_);
  }

 private:
  unsigned char at(std::size_t i) const { return byte_at(text_, i); }
  bool starts_with(std::string_view prefix) const { return text_.substr(pos_).starts_with(prefix); }

  void push(Token::Kind kind, std::string text = {}) {
    out_.tokens.push_back({kind, std::move(text)});
    out_.tokens.back().end = pos_;
  }

  // Why the character at `i` cannot be read outside quotes, or nothing.
  const char* unreadable_at(std::size_t i) const {
    const unsigned char c = at(i);
    if (c < 0x80) return nullptr;
    if (reading_.byte_a0_ff_space && (c == 0xA0 || c == 0xFF)) {
      return "a byte A0 or FF outside quotes, which some character sets read as a space";
    }
    const auto [code_point, length] = utf8_at(text_, i);
    if (length == 0) return nullptr;
    if (is_unicode_space(code_point)) {
      return "a Unicode space outside quotes, which some servers read as a space and others as part of a "
             "name";
    }
    if (reading_.money && is_currency_sign(code_point)) {
      return "a currency sign outside quotes, which begins a money constant";
    }
    return nullptr;
  }

  bool word_byte_at(std::size_t i) const { return generic_word_byte(at(i)) && unreadable_at(i) == nullptr; }

  // Moves past the next `end`, or to the end of the text.
  void skip_past(std::string_view end) {
    const std::size_t found = text_.find(end, pos_);
    pos_ = found == std::string_view::npos ? text_.size() : found + end.size();
  }

  bool dash_comment() const {
    if (!starts_with("--")) return false;
    if (!reading_.dash_comment_needs_space) return true;
    const unsigned char after = at(pos_ + 2);
    return after == 0 || after <= ' ';
  }

  void block_comment() {
    if (opens_executable_comment(text_, pos_ + 2)) out_.executable_comment = true;
    const std::size_t body = pos_ + 2;
    pos_ += 2;
    if (reading_.nested_comments) {
      std::size_t depth = 1;
      while (pos_ < text_.size() && depth > 0) {
        if (starts_with("/*")) {
          ++depth;
          pos_ += 2;
        } else if (starts_with("*/")) {
          --depth;
          pos_ += 2;
        } else {
          ++pos_;
        }
      }
    } else {
      skip_past("*/");
    }
    if (at(body) == '+') {
      const std::size_t close = pos_ >= body + 2 && text_.substr(pos_ - 2, 2) == "*/" ? pos_ - 2 : pos_;
      out_.optimizer_hints.emplace_back(text_.substr(body + 1, close - (body + 1)));
    }
  }

  // Moves past the closing `quote` of a literal whose opening quote was consumed.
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

  // Reads a name that opens at `pos_` and ends at `close`; a doubled `close` inside stands for one
  // when `doubled` is set.
  std::string quoted(char close, bool doubled) {
    std::string name;
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == close) {
        if (doubled && pos_ < text_.size() && text_[pos_] == close) {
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

  // At the quote of q'x...x': consumes the string, closed by x (or the bracket that pairs with it)
  // before a quote, and returns true; consumes nothing when no delimiter follows the quote.
  bool q_quote() {
    const unsigned char open = at(pos_ + 1);
    if (open == 0 || open == ' ' || open == '\t' || open == '\n' || open == '\r') return false;
    char close = static_cast<char>(open);
    if (open == '[') close = ']';
    if (open == '{') close = '}';
    if (open == '<') close = '>';
    if (open == '(') close = ')';
    pos_ += 2;
    skip_past(std::string{close, '\''});
    return true;
  }

  // At a '$': consumes a dollar-quoted string and returns true, or consumes nothing.
  bool dollar_quote() {
    std::size_t end = pos_ + 1;
    if (at(end) != '$') {
      if (!pg_ident_start(at(end))) return false;
      while (end < text_.size() && text_[end] != '$') {
        if (!dollar_tag_char(at(end))) return false;
        ++end;
      }
    }
    if (end >= text_.size()) return false;
    const std::string_view tag = text_.substr(pos_, end + 1 - pos_);
    pos_ = end + 1;
    skip_past(tag);
    return true;
  }

  // Digits, a fraction and an exponent from `pos_`, as most servers read a number; `bare_exponent`
  // takes an E without digits (SQL Server's 1e).
  void decimal(bool bare_exponent) {
    const DecimalEnd number = decimal_end(text_, pos_);
    pos_ = bare_exponent && number.bare_exponent_end != 0 ? number.bare_exponent_end : number.end;
  }

  // A number at `pos_` (a digit, or '.' before one). A word begins anew after it, except where
  // MySQL reads digits and letters as one name.
  void number() {
    if (reading_.mysql_numbers) return mysql_number();
    if (at(pos_) == '0' && (at(pos_ + 1) == 'x' || at(pos_ + 1) == 'X')) {
      pos_ += 2;
      while (is_hex_digit(at(pos_))) ++pos_;
      return push(Token::kLiteral);
    }
    decimal(reading_.money);
    // Oracle's 1.5f and 2d. Before a name character the server may read the letter either way (1DELETE
    // as 1D and ELETE, or as 1 and DELETE), so the check cannot tell where the word begins.
    if (reading_.float_suffix &&
        std::string_view("fFdD").find(static_cast<char>(at(pos_))) != std::string_view::npos) {
      if (word_byte_at(pos_ + 1)) {
        out_.error = "a number joined to a word, which the server may split in either of two places";
        return;
      }
      ++pos_;
    }
    push(Token::kLiteral);
  }

  // MySQL's reading: 0x.. and 0b.. are numbers unless a name character follows, which makes the
  // whole a name; digits followed by a name character are a name, unless they make an exponent
  // (1e5); digits with a fraction end the number (1.0INTO is 1.0 and INTO).
  void mysql_number() {
    const std::size_t start = pos_;
    if (at(pos_) == '.') {
      decimal(false);
      return push(Token::kLiteral);
    }
    const auto name = [&] {
      pos_ = start;
      while (pos_ < text_.size() && word_byte_at(pos_)) ++pos_;
      push(Token::kWord, std::string(text_.substr(start, pos_ - start)));
    };
    if (at(pos_) == '0' && (at(pos_ + 1) == 'x' || at(pos_ + 1) == 'b')) {
      const bool hex = at(pos_ + 1) == 'x';
      std::size_t end = pos_ + 2;
      while (hex ? is_hex_digit(at(end)) : (at(end) == '0' || at(end) == '1')) ++end;
      if (end - pos_ >= 3 && !word_byte_at(end)) {
        pos_ = end;
        return push(Token::kLiteral);
      }
      return name();
    }
    std::size_t end = pos_;
    while (is_ascii_digit(at(end))) ++end;
    if (!word_byte_at(end)) {
      decimal(false);
      return push(Token::kLiteral);
    }
    const unsigned char e = at(end);
    if ((e == 'e' || e == 'E') &&
        (is_ascii_digit(at(end + 1)) ||
         ((at(end + 1) == '+' || at(end + 1) == '-') && is_ascii_digit(at(end + 2))))) {
      pos_ = end + (is_ascii_digit(at(end + 1)) ? 1 : 2);
      while (is_ascii_digit(at(pos_))) ++pos_;
      return push(Token::kLiteral);
    }
    name();
  }

  // A word at `pos_`, or a literal it prefixes.
  void word() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && word_byte_at(pos_)) ++pos_;
    const std::string_view word = text_.substr(start, pos_ - start);
    const bool single = word.size() == 1;
    const char first = single ? static_cast<char>(word[0] | 0x20) : '\0';
    const bool q_prefix =
        (single && first == 'q') ||
        (word.size() == 2 && (word[0] == 'n' || word[0] == 'N') && (word[1] == 'q' || word[1] == 'Q'));
    if (reading_.q_quotes && q_prefix && at(pos_) == '\'' && q_quote()) {
      push(Token::kLiteral);
    } else if (single && at(pos_) == '\'' &&
               (first == 'n' || first == 'x' || first == 'b' || (first == 'e' && reading_.e_strings))) {
      // N'...' reads as '...' does; E'...' takes backslash escapes; X'...' and B'...' hold digits.
      ++pos_;
      skip_string('\'', first == 'e' || (first == 'n' && reading_.backslash_escapes));
      push(Token::kLiteral);
    } else if (reading_.unicode_identifiers && single && first == 'u' && at(pos_) == '&' &&
               at(pos_ + 1) == '"') {
      ++pos_;
      std::string raw = quoted('"', true);
      std::optional<std::string> name = decode_unicode_name(raw, '\\');
      push(Token::kQuotedName, name ? std::move(*name) : std::move(raw));
    } else {
      push(Token::kWord, std::string(word));
    }
  }

  void step() {
    const char c = text_[pos_];
    const auto u = static_cast<unsigned char>(c);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++pos_;
    } else if (const char* why = unreadable_at(pos_)) {
      out_.error = why;
    } else if (dash_comment() || (reading_.hash_comments && c == '#')) {
      skip_past("\n");
    } else if (starts_with("/*")) {
      block_comment();
    } else if (c == '\'') {
      ++pos_;
      skip_string('\'', reading_.backslash_escapes);
      push(Token::kLiteral);
    } else if (c == '"' && reading_.double_quoted_strings) {
      ++pos_;
      skip_string('"', reading_.backslash_escapes);
      push(Token::kLiteral);
    } else if (c == '"') {
      std::string name = quoted('"', true);
      push(Token::kQuotedName, std::move(name));
    } else if (c == '`' && reading_.backtick_identifiers) {
      std::string name = quoted('`', true);
      push(Token::kQuotedName, std::move(name));
    } else if (c == '[' && reading_.bracket_identifiers) {
      std::string name = quoted(']', reading_.doubled_bracket_close);
      push(Token::kQuotedName, std::move(name));
    } else if (c == '$' && reading_.dollar_quotes && dollar_quote()) {
      push(Token::kLiteral);
    } else if (c == '$' && !reading_.mysql_numbers &&
               (is_ascii_digit(at(pos_ + 1)) || (at(pos_ + 1) == '.' && is_ascii_digit(at(pos_ + 2))))) {
      // $1 (a parameter), $12.50 (SQL Server's money).
      ++pos_;
      decimal(false);
      push(Token::kLiteral);
    } else if (is_ascii_digit(u) || (c == '.' && is_ascii_digit(at(pos_ + 1)) && !after_name_dot())) {
      number();
    } else if (generic_word_byte(u)) {
      word();
    } else {
      ++pos_;
      Token token = punctuation(c);
      push(token.kind, std::move(token.text));
    }
  }

  // Whether `pos_` is at a '.' right after a name, where MySQL reads a name next (t.1a).
  bool after_name_dot() const {
    if (!reading_.mysql_numbers || out_.tokens.empty()) return false;
    const Token& last = out_.tokens.back();
    return (last.kind == Token::kWord || last.kind == Token::kQuotedName) && last.end == pos_;
  }

  std::string_view text_;
  Reading reading_;
  std::size_t pos_ = 0;
  Lexed out_;
};

}  // namespace

Lexed lex_sqlite(std::string_view text) { return SqliteLexer(text).run(); }

Lexed lex_postgres(std::string_view text, bool standard_conforming_strings) {
  return PostgresLexer(text, standard_conforming_strings).run();
}

Lexed lex_reading(std::string_view text, const Reading& reading) { return ReadingLexer(text, reading).run(); }

}  // namespace zorv_retrieval::utils::sql_lexer
