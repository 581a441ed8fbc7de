#include "zorv_host/regex.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zorv_host/errors.hpp"

namespace zorv_host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Optional;

std::vector<std::pair<std::size_t, std::size_t>> spans(const std::vector<Match>& matches) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const auto& m : matches) out.emplace_back(m.start(), m.end());
  return out;
}

std::string sub(std::string_view pattern, std::string_view replacement, std::string_view text,
                unsigned flags = 0) {
  return Regex(pattern, flags).replace(text, replacement);
}

TEST(RegexTest, SearchGroupsAndNamedGroups) {
  const Regex re(R"((?P<user>\w+)@(\w+)(\.org)?)");
  EXPECT_EQ(re.group_count(), 3u);
  const std::string text = "mail: ann@example now";
  auto m = re.search(text);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->str(), "ann@example");
  EXPECT_EQ(m->start(), 6u);
  EXPECT_EQ(m->end(), 17u);
  EXPECT_THAT(m->group(1), Optional(std::string_view("ann")));
  EXPECT_THAT(m->group("user"), Optional(std::string_view("ann")));
  EXPECT_EQ(m->group(3), std::nullopt);  // took no part
  EXPECT_EQ(m->start(3), Match::npos);
  EXPECT_THAT(m->groups(), ElementsAre(Optional(std::string_view("ann")),
                                       Optional(std::string_view("example")), std::nullopt));
  EXPECT_THROW(m->group(4), KeyError);
  EXPECT_THROW(m->group("host"), KeyError);

  EXPECT_EQ(re.search(text, 7)->str(), "nn@example");
  EXPECT_FALSE(re.search(text, 100).has_value());  // clamped to the end
  EXPECT_FALSE(re.search("no address").has_value());
}

TEST(RegexTest, FlagsAndLineRules) {
  EXPECT_TRUE(Regex("^cypher", Regex::kIgnoreCase).search("CYPHER match").has_value());
  EXPECT_FALSE(Regex("^cypher").search("CYPHER match").has_value());
  // Without kMultiline `^` is the start of the text only.
  EXPECT_FALSE(Regex("^b").search("a\nb").has_value());
  EXPECT_TRUE(Regex("^b", Regex::kMultiline).search("a\nb").has_value());
  // `.` stops at "\n" but not at "\r"; kDotAll lets it cross.
  EXPECT_FALSE(Regex("a.b").search("a\nb").has_value());
  EXPECT_TRUE(Regex("a.b").search("a\rb").has_value());
  EXPECT_TRUE(Regex("a.b", Regex::kDotAll).search("a\nb").has_value());
  // `$` also matches before a final line break, as in the host.
  EXPECT_TRUE(Regex("b$").search("ab\n").has_value());
  // Unicode-aware case folding and classes.
  EXPECT_TRUE(Regex("ÉTÉ", Regex::kIgnoreCase).full_match("été").has_value());
  EXPECT_TRUE(Regex(R"(^\w+$)").search("Ünïcödé_日本語٣").has_value());
  EXPECT_TRUE(Regex(R"(^\d$)").search("٣").has_value());
}

TEST(RegexTest, WordBoundariesKnowEveryScript) {
  // Byte offsets: "é" and "ö" take two bytes each.
  EXPECT_THAT(spans(Regex(R"(\b)").find_all("héllo wörld")),
              ElementsAre(std::pair{0u, 0u}, std::pair{6u, 6u}, std::pair{7u, 7u}, std::pair{13u, 13u}));
  EXPECT_EQ(sub(R"(\bAcme\b)", "X", "Acme Acmeé éAcme Acme."), "X Acmeé éAcme X.");
  // A look-around finds an entity that ends with a non-word character.
  EXPECT_EQ(sub(R"((?<!\w)Acme Inc\.(?!\w))", "<ORG>", "Acme Inc. and Acme Inc.x"), "<ORG> and Acme Inc.x");
}

TEST(RegexTest, FullMatch) {
  const Regex re("a|ab");
  EXPECT_EQ(re.full_match("ab")->str(), "ab");  // backtracks to the longer alternative
  EXPECT_FALSE(re.full_match("abc").has_value());
  EXPECT_FALSE(re.full_match("xab").has_value());
  EXPECT_TRUE(Regex("").full_match("").has_value());
}

TEST(RegexTest, EmptyMatchesFollowTheHostRules) {
  // An empty match is allowed right after a non-empty one, never twice at one place.
  EXPECT_EQ(sub("x*", "-", "abxd"), "-a-b--d-");
  EXPECT_THAT(spans(Regex("x*").find_all("ax")),
              ElementsAre(std::pair{0u, 0u}, std::pair{1u, 2u}, std::pair{2u, 2u}));
  // Empty matches step over whole characters, not bytes.
  EXPECT_EQ(sub("", "-", "añb"), "-a-ñ-b-");
  EXPECT_EQ(sub("", "-", ""), "-");
}

TEST(RegexTest, ReplaceWithTemplate) {
  struct Case {
    const char* replacement;
    const char* expected;
  };
  const Regex re(R"((\w+)@(?P<host>\w+))");
  const std::vector<Case> cases = {
      {R"(\2 at \1)", "home at me."}, {R"(\g<host>:\g<1>:\g<0>)", "home:me:me@home."},
      {R"(\n\t\\\&)", "\n\t\\\\&."},  // known escapes; other punctuation keeps its backslash
      {R"(\1\2)", "mehome."},         {"", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replacement);
    EXPECT_EQ(re.replace("me@home.", c.replacement), c.expected);
  }
  // Octal escapes, NUL included.
  EXPECT_EQ(re.replace("me@home.", R"([\101\0\012])"), std::string("[A\0\n].", 6));
  // An unmatched group stands for nothing.
  EXPECT_EQ(sub("(a)|(b)", R"([\1\2])", "ab"), "[a][b]");
  // Up to two digits name a group, unless three octal digits make a character.
  EXPECT_EQ(sub("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", R"(\10\1x\100)", "abcdefghij"), "jax@");
}

TEST(RegexTest, BadTemplatesAreRefusedEvenWithoutMatches) {
  struct Case {
    const char* replacement;
    const char* message;
  };
  const std::vector<Case> cases = {
      {R"(\3)", "invalid group reference 3"},
      {R"(\g<3>)", "invalid group reference 3"},
      {R"(\18)", "invalid group reference 18"},
      {R"(\g<x>)", "unknown group name at position 3"},
      {R"(\g<x)", "missing >, unterminated name"},
      {R"(\g<>)", "missing group name"},
      {R"(\g)", "missing <"},
      {R"(\q)", "bad escape \\q"},
      {"\\", "bad escape (end of replacement)"},
      {R"(\400)", "octal escape value \\400 outside of range 0-0o377"},
  };
  const Regex re("(a)(?P<n>b)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replacement);
    try {
      re.replace("zzz", c.replacement);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      EXPECT_THAT(e.what(), ::testing::EndsWith("of the replacement"));
    }
  }
}

TEST(RegexTest, ReplaceWithCallback) {
  const Regex keywords(R"(\b(match|return|as)\b)", Regex::kIgnoreCase);
  const auto upper = [](const Match& m) {
    std::string s(m.str());
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  EXPECT_EQ(keywords.replace("Match (n) return n.rematch As x", upper), "MATCH (n) RETURN n.rematch AS x");
  EXPECT_EQ(keywords.replace("nothing here", upper), "nothing here");
}

TEST(RegexTest, ReplaceTheCypherMapLiteral) {
  EXPECT_EQ(
      sub(R"re((\{)\s*(\w+)\s*:\s*"(.*?)"\s*(\}))re", R"(\1\2: "\3"\4)", R"({ name :  "Ann" } {x:"y"})"),
      R"({name: "Ann"} {x: "y"})");
  EXPECT_EQ(sub(R"(\s+)", " ", "a \t\n\u3000\u2028b"), "a b");
}

TEST(RegexTest, Split) {
  using S = std::optional<std::string>;
  EXPECT_THAT(Regex(",").split("a,b,,c"), ElementsAre(S("a"), S("b"), S(""), S("c")));
  EXPECT_THAT(Regex(",").split(""), ElementsAre(S("")));
  EXPECT_THAT(Regex("x*").split("axbc"), ElementsAre(S(""), S("a"), S(""), S("b"), S("c"), S("")));
  // Captured separators are kept; a group that took no part is nothing.
  EXPECT_THAT(Regex("(,)|(;)").split("a,b;c"),
              ElementsAre(S("a"), S(","), std::nullopt, S("b"), std::nullopt, S(";"), S("c")));
}

TEST(RegexTest, BadPatternsAndText) {
  // A pattern may be built from outside text: its errors say what and where, never repeat it.
  const std::string secret = "Alice Brown";
  const std::vector<std::string> patterns = {"(" + secret, secret + "[", "\\b" + secret + "\\q"};
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(pattern);
    try {
      Regex{pattern};
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("bad regular expression: "));
      EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("Alice")));
    }
  }
  try {
    Regex("(ab");
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "bad regular expression: missing closing parenthesis at offset 3");
  }
  // Text that is not UTF-8 is refused without being repeated.
  try {
    Regex("b").search("Alice\xFF");
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("Alice")));
  }
  EXPECT_THROW(Regex("a{2,1}"), ValueError);
  EXPECT_THROW(Regex(R"(\C)"), ValueError);  // would match inside a character
  EXPECT_THROW(Regex("\xFF"), ValueError);   // pattern not UTF-8

  const Regex re("b");
  const std::string bad =
      "a\xFF"
      "b";
  EXPECT_THROW(re.search(bad), ValueError);
  EXPECT_THROW(re.find_all(bad), ValueError);
  EXPECT_THROW(re.replace(bad, "x"), ValueError);
  EXPECT_THROW(re.search("ñb", 1), ValueError);  // inside "ñ"
  EXPECT_EQ(re.search("ñb", 2)->start(), 2u);
}

TEST(RegexTest, EscapeMatchesLiterally) {
  const std::string entity = "Acme (Inc.)+ $1 [x]{2} a|b ^~&#-\\ \t\n";
  const Regex re(Regex::escape(entity));
  const std::string text = "<" + entity + ">";
  auto m = re.search(text);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->str(), entity);
  EXPECT_EQ(Regex::escape("Acme Inc. (a+b)*$ #1-2 ~&"), R"(Acme\ Inc\.\ \(a\+b\)\*\$\ \#1\-2\ \~\&)");
  EXPECT_EQ(Regex::escape("plain_word日本"), "plain_word日本");
}

TEST(RegexTest, SharedAcrossThreads) {
  const Regex re(R"((\w+)=(\d+))");
  const std::string text = "a=1 b=22 c=333 d=4444";
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) results[t] = re.replace(text, R"(\2:\1)");
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, "1:a 22:b 333:c 4444:d");
}

}  // namespace
}  // namespace zorv_host
