#pragma once
// Cypher's lexical rules: the query cut into tokens the way a graph server reads it, so that checks
// and rewrites never mistake text inside a literal, a quoted name or a comment for code.
//
// Where the server's rules and the host's differ, the lexer takes the reading that splits more:
// white space is every code point either side treats as a separator (the host's 29, U+180E and
// U+FEFF), and a line comment ends at any line terminator either side knows. The cleaner sends
// white space and comments as one space, so the server never reads them its own way. A name goes
// on as the server's does: over letters, digits, marks, currency signs ("$" included: "x$" is one
// name), format characters and control characters other than white space; a character that cannot
// begin a name (a mark, digit, currency sign or format character) is a symbol of its own there.
//
// The server replaces Unicode escapes in the whole text before its lexer runs, inside literals,
// quoted names and comments too: a backslash that is not itself escaped (one ending a run of an
// odd number of backslashes), one or more "u" and four hexadecimal digits stand for that UTF-16
// code unit. "\u0027" in a literal therefore closes it. The lexer refuses such an escape wherever
// it stands; `decode_cypher_escapes` gives the text the server reads.

#include <string>
#include <string_view>
#include <vector>

namespace zorv_retrieval::retriever::graph_retriever {

enum class CypherTokenKind {
  kSpace,       // a run of white space
  kComment,     // "//" up to a line terminator (not included), or "/*" up to the first "*/"
  kFence,       // a run of three or more backticks (a Markdown code fence); only when asked for
  kWord,        // a name or keyword as written, without quotes
  kQuotedName,  // a name in backticks; "``" inside stands for one backtick
  kString,      // a literal in single or double quotes; a backslash escapes the character after it
  kNumber,      // decimal, hexadecimal ("0x"), octal ("0o"), with a fraction and an exponent
  kSymbol,      // punctuation or an operator: one character, or ".." or "::"
};

struct CypherToken {
  CypherTokenKind kind;
  std::string_view text;  // views the lexed text
};

// Whether `c` separates tokens.
bool is_cypher_space(char32_t c) noexcept;

// The tokens of `query`, covering it whole and in order. With `markdown_fences`, a run of three or
// more backticks outside literals is a kFence token; without, backticks follow Cypher's rules only.
// ValueError "Cypher query could not be read: <what>" for text that is not UTF-8, for a Unicode
// escape anywhere, for a string literal, quoted name or block comment left open, and for a
// backslash outside a literal.
std::vector<CypherToken> lex_cypher(std::string_view query, bool markdown_fences = false);

// `query` with its Unicode escapes replaced as the server replaces them, so that lexing the result
// reads what the server reads; a run of backslashes of even length before "u" stays as it is. A
// pair of escapes of UTF-16 surrogates becomes one code point. ValueError "Cypher query could not
// be read: <what>" for an escape without four hexadecimal digits, for a surrogate without its
// other half, and for a result that holds an escape again (such as "\u005Cu0027"): the server
// would read that differently when it is sent on.
std::string decode_cypher_escapes(std::string_view query);

// Whether `c` can stand in a name after its first character ("$" included: "a$b" is one name).
bool is_cypher_name_part(char32_t c);

// The name a kQuotedName token stands for: the text between its backticks, "``" read as "`".
std::string quoted_name_value(std::string_view token);

// Whether `name` has the form of a name without backticks: a letter or "_", then letters, digits,
// marks, "_" and "$" (beyond ASCII included). A keyword has that form too (see is_cypher_keyword).
bool is_plain_cypher_name(std::string_view name);

// Whether `name`, written without backticks, is a keyword of the server's grammar, in any letter
// case: its literals (true, false, null, Inf, Infinity, NaN), its reserved words, and every other
// word of its grammar. Where a bare word may be read either as a name or as a keyword, the server
// reads the keyword: "WITH 1 AS `INF` RETURN INF" returns Infinity, not 1. Such a name therefore
// keeps its backticks where a variable or expression stands (a key or label reads as a name
// whatever it spells); a word of the list that only a newer grammar knows costs no more than two
// backticks kept.
bool is_cypher_keyword(std::string_view name);

}  // namespace zorv_retrieval::retriever::graph_retriever
