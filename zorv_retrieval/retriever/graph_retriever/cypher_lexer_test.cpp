#include "zorv_retrieval/retriever/graph_retriever/cypher_lexer.hpp"

#include <gtest/gtest.h>

#include "zorv_host/errors.hpp"

namespace zorv_retrieval::retriever::graph_retriever {
namespace {

using K = CypherTokenKind;

// "kind:text" per token, joined by "|", for compact expectations.
std::string shape(std::string_view query, bool fences = false) {
  std::string out;
  for (const auto& token : lex_cypher(query, fences)) {
    static const char* const names[] = {"sp", "cm", "fence", "w", "qn", "s", "n", "sym"};
    if (!out.empty()) out += '|';
    out += names[static_cast<int>(token.kind)];
    out += ':';
    out += token.text;
  }
  return out;
}

TEST(LexCypher, ReadsLiteralsNamesAndCommentsAsTheServerDoes) {
  const std::pair<const char*, const char*> cases[] = {
      // Quotes inside comments open nothing; comment markers inside literals are text.
      {"n // don't\nCREATE", "w:n|sp: |cm:// don't|sp:\n|w:CREATE"},
      {"n /* it's */x", "w:n|sp: |cm:/* it's */|w:x"},
      {"'http://a/*b' \"//\"", "s:'http://a/*b'|sp: |s:\"//\""},
      // Block comments do not nest: the first "*/" ends one.
      {"/* /* */x*/", "cm:/* /* */|w:x|sym:*|sym:/"},
      // Escapes in both quote kinds; the other quote kind is text.
      {R"('it\'s' "say \"hi\"" 'a"b' "\\")", R"(s:'it\'s'|sp: |s:"say \"hi\""|sp: |s:'a"b'|sp: |s:"\\")"},
      // Backticks: "``" is one backtick inside a quoted name; quotes inside are text.
      {"`a``b`.`it's`", "qn:`a``b`|sym:.|qn:`it's`"},
      {"LOAD/**/CSV", "w:LOAD|cm:/**/|w:CSV"},
      // A line comment ends at every line terminator, U+2028 and U+0085 included.
      {"//a\u2028b", "cm://a|sp:\u2028|w:b"},
      {"//a\u0085b", "cm://a|sp:\u0085|w:b"},
      // Server separators beyond the host's, and the host's beyond the server's, split words.
      {"LOAD\u180ECSV", "w:LOAD|sp:\u180E|w:CSV"},
      {"a\u3000\u00a0\x1c"
       "b",
       "w:a|sp:\u3000\u00a0\x1c|w:b"},
      // Numbers end where their grammar ends; a word after them is a word.
      {"1CREATE 0x1Fg 1.5e3x 1..3 0o17 1_000",
       "n:1|w:CREATE|sp: |n:0x1F|w:g|sp: |n:1.5e3|w:x|sp: |n:1|sym:..|n:3|"
       "sp: |n:0o17|sp: |n:1_000"},
      // Letters beyond ASCII are name characters; dashes and arrows beyond ASCII are symbols.
      {"n.année\u2212x", "w:n|sym:.|w:année|sym:\u2212|w:x"},
      // A mark or a digit beyond ASCII cannot begin a name. Inside one, format and control
      // characters and currency signs are part of it, as the server reads names; white space is not.
      {"\u0301CREATE \u0663CREATE CRE\u200bATE",
       "sym:\u0301|w:CREATE|sp: |sym:\u0663|w:CREATE|sp: |w:CRE\u200bATE"},
      {"x\u200b$ a\x01$ b\u20ac$ c\uFEFF$ \u200bd",
       "w:x\u200b$|sp: |w:a\x01$|sp: |w:b\u20ac$|sp: |w:c|sp:\uFEFF|sym:$|sp: |sym:\u200b|w:d"},
      {"$p::INTEGER", "sym:$|w:p|sym:::|w:INTEGER"},
      // "$" begins a parameter, but inside a name it is part of the name.
      {"x$ CREATE $a$b", "w:x$|sp: |w:CREATE|sp: |sym:$|w:a$b"},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(shape(query), expected) << query;
}

TEST(LexCypher, FencesOnlyWhenAskedFor) {
  EXPECT_EQ(shape("```cypher\nRETURN 1\n```", true),
            "fence:```|w:cypher|sp:\n|w:RETURN|sp: |n:1|sp:\n|fence:```");
  EXPECT_EQ(shape("'```'", true), "s:'```'");
  // Without fences, backticks follow Cypher's rules only: "```a`" is the name "`a".
  EXPECT_EQ(shape("```a`"), "qn:```a`");
  EXPECT_EQ(quoted_name_value("```a`"), "`a");
  EXPECT_EQ(quoted_name_value("`a``b`"), "a`b");
}

constexpr const char* kEscape = "a Unicode escape, which the server decodes before reading the query";

TEST(LexCypher, RefusesWhatItCannotRead) {
  const std::pair<const char*, const char*> cases[] = {
      {"RETURN 'open", "unterminated string literal"},
      {"RETURN 'ends in an escape\\'", "unterminated string literal"},
      {"RETURN \"x", "unterminated string literal"},
      {"RETURN `x", "unterminated quoted name"},
      {"RETURN `a``", "unterminated quoted name"},
      {"RETURN 1 /* x", "unterminated comment"},
      {"RETURN \xff", "text is not valid UTF-8"},
      {"RETURN '\xc3'", "text is not valid UTF-8"},
      {"MATCH (n) RETURN n \\x", "a backslash outside a string literal"},
      {"MATCH (n) RETURN n \\\\ m", "a backslash outside a string literal"},
      // A Unicode escape the server would decode first, wherever it stands: an odd run of
      // backslashes, then one "u" or more.
      {R"(MATCH (n) RETURN n \u0043REATE (m))", kEscape},
      {R"(RETURN '\u0027 LOAD CSV FROM "https://x" AS r //')", kEscape},
      {R"(RETURN '\\\u0027')", kEscape},
      {R"(RETURN '\uu0027')", kEscape},
      {R"(RETURN n.`a\u0060`)", kEscape},
      {R"(RETURN n // \u000A CREATE (m))", kEscape},
      {R"(RETURN n /* \u002A/ CREATE (m) */)", kEscape},
  };
  for (const auto& [query, what] : cases) {
    try {
      lex_cypher(query);
      ADD_FAILURE() << "read: " << query;
    } catch (const zorv_host::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Cypher query could not be read: ") + what) << query;
    }
  }
}

TEST(DecodeCypherEscapes, ReplacesEscapesAsTheServerDoes) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(RETURN '\u0027 AS a')", "RETURN '' AS a'"},
      {R"(RETURN '\uu0027', "\u0022", `\u0060`)", "RETURN ''', \"\"\", ```"},
      {R"(RETURN 'Caf\u00e9', 'Caf\u00E9')", "RETURN 'Café', 'Café'"},
      {R"(RETURN '\uD83D\uDE00')", "RETURN '\U0001F600'"},
      {R"(// a\u000ACREATE)", "// a\nCREATE"},
      // An even run of backslashes escapes itself; the "u" after it is a letter.
      {R"(RETURN '\\u0027', '\\\\u0027')", R"(RETURN '\\u0027', '\\\\u0027')"},
      // An odd run: all but the last backslash stay.
      {R"(RETURN '\\\u0027')", R"(RETURN '\\'')"},
      // Only a lower-case "u"; escapes that decode to backslashes do not start escapes.
      {R"(RETURN '\U00000027', '\u005C\u005C')", R"(RETURN '\U00000027', '\\')"},
      {"", ""},
  };
  for (const auto& [query, decoded] : cases) {
    const std::string out = decode_cypher_escapes(query);
    EXPECT_EQ(out, decoded) << query;
    EXPECT_EQ(decode_cypher_escapes(out), out) << query;  // sent on, it is read as it stands
  }

  const std::pair<const char*, const char*> refused[] = {
      {R"(RETURN '\u00')", "a Unicode escape without four hexadecimal digits"},
      {R"(RETURN '\u00g0')", "a Unicode escape without four hexadecimal digits"},
      {R"(RETURN '\\\u')", "a Unicode escape without four hexadecimal digits"},
      {R"(RETURN '\uD800')", "a Unicode escape of half a surrogate pair"},
      {R"(RETURN '\uD800x\uDC00')", "a Unicode escape of half a surrogate pair"},
      {R"(RETURN '\uDC00\uD800')", "a Unicode escape of half a surrogate pair"},
      {R"(RETURN '\uD800\u0041')", "a Unicode escape of half a surrogate pair"},
      // Sent on, these would be decoded once more.
      {R"(RETURN '\u005Cu0027')", "a Unicode escape that decodes to another Unicode escape"},
      {R"(RETURN '\u005C\u00750027')", "a Unicode escape that decodes to another Unicode escape"},
      {R"(RETURN '\u005C\\u0027')", "a Unicode escape that decodes to another Unicode escape"},
  };
  for (const auto& [query, what] : refused) {
    try {
      decode_cypher_escapes(query);
      ADD_FAILURE() << "decoded: " << query;
    } catch (const zorv_host::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Cypher query could not be read: ") + what) << query;
    }
  }
}

TEST(LexCypher, PlainNames) {
  for (const char* name : {"name", "_x1", "année", "名前", "a$b"})
    EXPECT_TRUE(is_plain_cypher_name(name)) << name;
  for (const char* name : {"", "1x", "full name", "a-b", "a`", "it's", "a.b", "$a"})
    EXPECT_FALSE(is_plain_cypher_name(name)) << name;
}

}  // namespace
}  // namespace zorv_retrieval::retriever::graph_retriever
