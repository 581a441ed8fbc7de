/*
 * Tests the white-space helpers and the UTF-8 coder against fixed tables. Every code point in
 * kSpaces must be stripped and split on, while those in kNotSpaces and malformed byte runs must
 * stay content. decode_utf8 results are checked field by field and round-tripped through
 * append_utf8.
 */
#include "zorv_host/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorv_host {
namespace {

// Encodes one code point, so the tables can list code points rather than bytes.
std::string utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

const std::vector<char32_t> kSpaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,
                                       0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002,
                                       0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                                       0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

// Look like spaces or are invisible, but are not white space to the host.
const std::vector<char32_t> kNotSpaces = {0x200B, 0x180E, 0xFEFF, 0x00AD, 0x2060, 0x1B, 0x7F, 0x08};

TEST(TextTest, EveryWhiteSpaceCodePointIsStrippedAndSplitOn) {
  // The count pins the table to 29 entries, so an entry dropped from the list fails here rather
  // than going untested.
  ASSERT_EQ(kSpaces.size(), 29u);
  for (char32_t c : kSpaces) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(c));
    const std::string s = utf8(c);
    EXPECT_TRUE(is_space(c));
    EXPECT_TRUE(is_blank(s));
    EXPECT_TRUE(is_blank(s + s + " "));
    EXPECT_EQ(strip(s + "word" + s), "word");
    // Doubled spaces at each end go while the inner one stays, which checks that skip_space and
    // content_end move across whole multi-byte characters.
    EXPECT_EQ(strip(s + s + "a" + s + "b" + s + s), "a" + s + "b");
    EXPECT_EQ(lstrip(s + "word" + s), "word" + s);
    EXPECT_EQ(rstrip(s + "word" + s), s + "word");
    // Two spaces between the words must not yield an empty word.
    EXPECT_EQ(split_whitespace(s + "one" + s + s + "two" + s), (std::vector<std::string>{"one", "two"}));
  }
}

TEST(TextTest, OtherCodePointsAreContent) {
  for (char32_t c : kNotSpaces) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(c));
    const std::string s = utf8(c);
    EXPECT_FALSE(is_space(c));
    EXPECT_FALSE(is_blank(s));
    EXPECT_EQ(strip(" " + s + " "), s);
    // A non-space character joins the letters around it into one word.
    EXPECT_EQ(split_whitespace("a" + s + "b c"), (std::vector<std::string>{"a" + s + "b", "c"}));
  }
}

TEST(TextTest, EmptyAndBlankInputs) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_EQ(strip(""), "");
  EXPECT_EQ(strip(" \t\n "), "");
  EXPECT_EQ(lstrip(" \t\n "), "");
  EXPECT_EQ(rstrip(" \t\n "), "");
  EXPECT_TRUE(split_whitespace("").empty());
  EXPECT_TRUE(split_whitespace(" \u3000\n").empty());
  EXPECT_EQ(split_whitespace("a"), std::vector<std::string>{"a"});
  EXPECT_EQ(strip("  inner  space  "), "inner  space");
}

TEST(TextTest, MalformedUtf8IsKeptAsContent) {
  // A lone continuation byte, a truncated three-byte sequence, an overlong space (C0 A0), a UTF-8
  // encoded surrogate and the truncated first bytes of U+3000: none is white space, none is dropped.
  const std::vector<std::string> malformed = {"\x80", "\xE3\x80", "\xC0\xA0", "\xED\xA0\x80", "\xFF"};
  for (const auto& bad : malformed) {
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_FALSE(is_blank(bad));
    // Example: with bad = E3 80, the text goes on with E3 80 80 (U+3000). Decoding takes the first
    // E3 alone, because its second continuation is E3. It then takes 80 alone, then E3 80 80 as a
    // space, so exactly the two bad bytes remain.
    EXPECT_EQ(strip(" " + bad + "\u3000"), bad);
    EXPECT_EQ(strip("\u3000" + bad + " "), bad);
    EXPECT_EQ(split_whitespace("x " + bad + " y"), (std::vector<std::string>{"x", bad, "y"}));
  }
}

TEST(TextTest, DecodeAndEncodeUtf8) {
  struct Case {
    std::string text;
    char32_t code_point;
    std::size_t size;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"a", U'a', 1, true},
      {"\xC3\xA9x", 0xE9, 2, true},
      {"\xE2\x80\xA8", 0x2028, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xF4\x90\x80\x80", 0xF4, 1, false},  // beyond U+10FFFF
      {"\xE0\x80\xA0", 0xE0, 1, false},      // overlong
      {"\xC1\xBF", 0xC1, 1, false},          // overlong two-byte lead
      {"\xED\xB0\x80", 0xED, 1, false},      // surrogate
      {"\xBF", 0xBF, 1, false},              // stray continuation
      {"\xE2\x80", 0xE2, 1, false},          // truncated
      {"\xE2(\xA8", 0xE2, 1, false},         // bad continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const Utf8Char got = decode_utf8(c.text);
    // For invalid input the expected code point is the lead byte and the size is 1.
    EXPECT_EQ(got.code_point, c.code_point);
    EXPECT_EQ(got.size, c.size);
    EXPECT_EQ(got.valid, c.valid);
    // Encoding a valid character gives back the bytes it was decoded from.
    if (c.valid) {
      // Only the first `size` bytes are compared, since a case such as C3 A9 x carries a byte past
      // the character.
      EXPECT_EQ(utf8(c.code_point), c.text.substr(0, c.size));
    }
  }
}

TEST(TextTest, LowerAndUpperChangeAsciiLettersOnly) {
  EXPECT_EQ(lower("SELECT Name_1 FROM T"), "select name_1 from t");
  // The punctuation sits right next to the ASCII letter ranges (@ and [ around A–Z, ` and { around
  // a–z), so a bound off by one would change it; the accented letters must stay as they are.
  EXPECT_EQ(lower("ÀÉ @[`{"), "ÀÉ @[`{");
  EXPECT_EQ(upper("select Name_1 from t"), "SELECT NAME_1 FROM T");
  EXPECT_EQ(upper("àé @[`{"), "àé @[`{");
}

}  // namespace
}  // namespace zorv_host
