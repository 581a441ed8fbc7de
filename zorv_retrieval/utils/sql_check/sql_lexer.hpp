#pragma once
// Lexers for SQL text written by a language model, used by the read-only check of sql_utils.
//
// Each lexer splits a text into the tokens an engine reads, skipping white space and comments and
// keeping literals opaque, so that a check on the tokens sees exactly the words, names and
// separators the engine will act on, and nothing hidden in a literal or a comment. The SQLite and
// PostgreSQL lexers follow those engines' lexical rules; a text either reads to its end or the
// result says why it cannot be read. The readings for other servers (lex_reading) follow each
// server's quotes, comments and numbers; an unterminated literal or comment runs to the end, and a
// character no reading can place (a space to some servers, a letter to others) makes the text
// unreadable.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_retrieval::utils::sql_lexer {

struct Token {
  enum Kind { kWord, kQuotedName, kLiteral, kSemicolon, kOpenParen, kCloseParen, kOther };
  Kind kind;
  // A word as written; a quoted name without its quotes, its escapes decoded; the character of a
  // punctuation token; empty for a literal (a string, a number, a blob, a parameter).
  std::string text;
  // The offset just past the token in the text (set by the SQLite and PostgreSQL lexers).
  std::size_t end = 0;
};

struct Lexed {
  std::vector<Token> tokens;
  // Why the text cannot be read (an unterminated literal or comment, an invalid escape, a character
  // the engine does not accept); empty when it was read to its end. The tokens stop there.
  std::string error;
  // Whether a block comment opens with "!" or "M!": some servers run the body of such a comment as
  // SQL, whatever the dialect the caller named.
  bool executable_comment = false;
  // The bodies of /*+ ... */ comments, which MySQL and Oracle read as optimizer hints (lex_reading).
  std::vector<std::string> optimizer_hints;
};

// SQLite's tokenizer: '...' strings, "..." `...` [...] names, x'..' blobs, ?NNN :name @name $name
// parameters (with the Tcl forms $a::b and $a(...)), -- and non-nesting /* */ comments.
Lexed lex_sqlite(std::string_view text);

// PostgreSQL's lexer: '...', E'...', B'...', X'...', N'...', U&'...' and $tag$...$tag$ strings,
// "..." and U&"..." names (with UESCAPE), $n parameters, -- and nesting /* */ comments. Unquoted
// words are kept as written; PostgreSQL folds them to lower case. With `standard_conforming_strings`
// false, a backslash escapes the next character in '...' and N'...' strings too, as a server with
// that setting off reads them (U&'...' strings are read as with it on: such a server refuses them).
Lexed lex_postgres(std::string_view text, bool standard_conforming_strings = true);

// One way of reading quotes and comments, for dialects without a lexer of their own. Every reading
// knows '...' strings with '' inside, "..." names with "" inside, -- line comments and /* */ block
// comments; an unterminated literal or comment runs to the end of the text.
struct Reading {
  bool backslash_escapes = false;         // \ escapes the next character in every '...' string
  bool double_quoted_strings = false;     // "..." is a string, read as '...' is
  bool e_strings = false;                 // E'...' strings, in which \ escapes the next character
  bool dollar_quotes = false;             // $tag$...$tag$ strings
  bool q_quotes = false;                  // q'x...x' and nq'x...x' strings, closed by x or its pair
  bool backtick_identifiers = false;      // `...` names with `` inside
  bool bracket_identifiers = false;       // [...] names
  bool doubled_bracket_close = false;     // ]] inside a [...] name stands for one ]
  bool hash_comments = false;             // # line comments
  bool dash_comment_needs_space = false;  // -- opens a comment only before white space or the end
  bool nested_comments = false;           // /* */ comments nest
  bool unicode_identifiers = false;       // U&"..." names with \XXXX and \+XXXXXX escapes
  // Numbers. Every reading knows digits with a fraction and an exponent (1, 1.5, .5, 1e-3), hex
  // 0x1F, $1, and N'...', X'...' and B'...' strings; after a number a word begins anew (1.0INTO is
  // 1.0 and INTO), as most servers read it.
  bool mysql_numbers = false;     // MySQL: a name may begin with digits (1abc, 0x1g); 0b101; $ in names
  bool money = false;             // SQL Server: $12.5 money, 1e as a float; other currency signs refused
  bool float_suffix = false;      // Oracle: 1.5f, 2d (BINARY_FLOAT, BINARY_DOUBLE)
  bool byte_a0_ff_space = false;  // bytes A0 and FF are spaces in some 8-bit character sets: refused
};

// Outside literals, comments and quoted names, a character that some server or character set reads
// as white space and another as part of a name (U+00A0 and the other Unicode spaces; under
// byte_a0_ff_space the bytes A0 and FF) makes the text unreadable: the check cannot know where a
// word ends.
Lexed lex_reading(std::string_view text, const Reading& reading);

}  // namespace zorv_retrieval::utils::sql_lexer
