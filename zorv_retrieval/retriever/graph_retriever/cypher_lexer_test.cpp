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
      // A mark or a digit beyond ASCII cannot begin a name; format characters are no name characters.
      {"\u0301CREATE \u0663CREATE CRE\u200bATE",
       "sym:\u0301|w:CREATE|sp: |sym:\u0663|w:CREATE|sp: |w:CRE|sym:\u200b|w:ATE"},
      {"$p::INTEGER", "sym:$|w:p|sym:::|w:INTEGER"},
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
      {"MATCH (n) RETURN n \\u0043REATE (m)", "a backslash outside a string literal"},
      {"MATCH (n) RETURN n.\\u0061", "a backslash outside a string literal"},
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

TEST(LexCypher, PlainNames) {
  for (const char* name : {"name", "_x1", "année", "名前"}) EXPECT_TRUE(is_plain_cypher_name(name)) << name;
  for (const char* name : {"", "1x", "full name", "a-b", "a`", "it's", "a.b"})
    EXPECT_FALSE(is_plain_cypher_name(name)) << name;
}

}  // namespace
}  // namespace zorv_retrieval::retriever::graph_retriever
