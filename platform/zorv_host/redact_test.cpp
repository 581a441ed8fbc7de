#include "zorv_host/redact.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorv_host {
namespace {

TEST(Base64EncodeTest, StandardVectors) {
  const std::pair<const char*, const char*> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"},
                                                       {"\xff\xfe", "//4="}};
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << in;
}

TEST(CutCharactersTest, CountsCodePointsAndMarksACut) {
  EXPECT_EQ(cut_characters("abcdef", 3), "abc...");
  EXPECT_EQ(cut_characters("abc", 3), "abc");  // exactly the limit: no mark
  EXPECT_EQ(cut_characters("", 0), "");
  EXPECT_EQ(cut_characters("abc", 0), "...");
  // Two-, three- and four-byte characters are never split.
  EXPECT_EQ(cut_characters("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z", 3),
            "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80...");
  EXPECT_EQ(cut_characters("\xc3\xa9\xe2\x82\xac", 1), "\xc3\xa9...");
}

TEST(RedactTest, EveryFormOfASecretIsMasked) {
  // The secret p@ss/w"rd! and the forms an echo may carry it in.
  const std::string secret = "p@ss/w\"rd!";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"raw", "x p@ss/w\"rd! y"},
      {"base64", "x cEBzcy93InJkIQ== y"},
      {"base64 unpadded", "x cEBzcy93InJkIQ y"},
      {"percent, upper hex", "x p%40ss%2Fw%22rd%21 y"},
      {"percent, lower hex", "x p%40ss%2fw%22rd%21 y"},
      {"json string", R"(x p@ss/w\"rd! y)"},
  };
  for (const auto& cs : cases) EXPECT_EQ(redact(cs.text, {secret}), "x *** y") << cs.name;
  EXPECT_EQ(redact("a%2fb%2fc", {"a/b/c"}), "***");
}

TEST(RedactTest, BasicCredentialsAreMaskedThroughTheirPair) {
  const std::string header = "Authorization: Basic " + base64_encode("neo4j:s3cr3t!");
  EXPECT_EQ(redact(header, {"s3cr3t!", "neo4j:s3cr3t!"}), "Authorization: Basic ***");
}

TEST(RedactTest, ASecretWithBlanksIsAlsoMaskedAsTrimmed) {
  // A header value " key\t" reaches the server as "key".
  EXPECT_EQ(redact("header Bearer key-1 echoed", {" key-1\t"}), "header Bearer *** echoed");
  EXPECT_EQ(redact("only blanks stay", {"  "}), "only blanks stay");
}

TEST(RedactTest, SecretsLikeTheMaskEndAndEmptySecretsAreIgnored) {
  EXPECT_EQ(redact("a*b", {"*"}), "a***b");
  EXPECT_EQ(redact("****", {"**"}), "******");
  EXPECT_EQ(redact("***x***", {"***"}), "***x***");
  EXPECT_EQ(redact("a TOK b SESS c TOKTOK", {"TOK", "SESS", ""}), "a *** b *** c ******");
  EXPECT_EQ(redact("nothing here", {"", ""}), "nothing here");
}

TEST(RedactTest, ATextFullOfTheSecretIsMaskedInOnePass) {
  // 300,000 matches in a 1.2 MB body: each replaced in place, this would move the rest of the
  // text every time.
  std::string text;
  for (int i = 0; i < 300000; ++i) text += "k1, ";
  const std::string out = redact(text, {"k1"}, text.size() * 2);
  EXPECT_EQ(out.size(), text.size() + 300000);
  EXPECT_EQ(out.substr(0, 10), "***, ***, ");
  EXPECT_EQ(out.find("k1"), std::string::npos);
}

TEST(RedactTest, TheLongerSecretIsMaskedWhole) {
  EXPECT_EQ(redact("id=abcdef", {"abc", "abcdef"}), "id=***");
  EXPECT_EQ(redact("id=abcdef", {"abcdef", "abc"}), "id=***");
}

TEST(RedactTest, TheCutComesAfterMaskingSoNoPartOfASecretRemains) {
  const std::string secret = "SECRET-0123456789";
  const std::string text = std::string(10, 'x') + secret + std::string(10, 'y');
  // A cut at 15 characters first would have left "SECRE" behind.
  EXPECT_EQ(redact(text, {secret}, 15), "xxxxxxxxxx***yy...");
  EXPECT_EQ(redact(std::string(400, 'z'), {}).size(), kRedactedTextLimit + 3);
  EXPECT_EQ(redact("short", {}), "short");
}

}  // namespace
}  // namespace zorv_host
