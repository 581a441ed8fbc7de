#include "zorv_host/redact.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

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

// The spellings in which servers of other ecosystems echo a credential: each found whole, and the
// text around it kept. The key uses the base64 alphabet, as many cloud keys do.
TEST(RedactTest, EchoesInOtherWritersSpellingsAreMasked) {
  const std::string key = "sk-9f/Qx+Lm2Pz/Kw8+Rt5Uv/Yb3Nc=";
  struct Case {
    const char* name;
    std::string echo;
  };
  const Case cases[] = {
      {"json, / as \\/", R"(sk-9f\/Qx+Lm2Pz\/Kw8+Rt5Uv\/Yb3Nc=)"},
      {"json, + as \\u002B", R"(sk-9f/Qx\u002BLm2Pz/Kw8\u002bRt5Uv/Yb3Nc\u003D)"},
      {"json, all \\u", R"(\u0073\u006B\u002D\u0039\u0066\u002f\u0051\u0078\u002b\u004c\u006d\u0032\u0050)"
                        R"(\u007a\u002f\u004b\u0077\u0038\u002b\u0052\u0074\u0035\u0055\u0076\u002f\u0059)"
                        R"(\u0062\u0033\u004e\u0063\u003d)"},
      {"html, hex and decimal", "sk-9f&#x2F;Qx&#43;Lm2Pz&#X2f;Kw8&#0043;Rt5Uv&#47Yb3Nc&#61;"},
      {"html, named", "sk-9f&sol;Qx&plus;Lm2Pz&SOL;Kw8&plus;Rt5Uv&sol;Yb3Nc&equals;"},
      {"percent, / kept", "sk-9f/Qx%2BLm2Pz/Kw8%2BRt5Uv/Yb3Nc%3D"},
      {"percent, everything", "sk-9f%2FQx%2bLm2Pz%2FKw8%2BRt5Uv%2fYb3Nc%3d"},
      {"percent, every byte",
       "%73%6B%2D%39%66%2F%51%78%2B%4C%6D%32%50%7A%2F%4B%77%38%2B%52%74%35%55%76%2F%59%62%33%4E%63%3D"},
      {"upper case", "SK-9F/QX+LM2PZ/KW8+RT5UV/YB3NC="},
      {"mixed spellings", R"(SK-9f\/Qx&#43;Lm2Pz%2FKw8\u002BRt5Uv&sol;Yb3Nc%3d)"},
      {"base64", base64_encode(key)},
      {"base64 url-safe, unpadded", "c2stOWYvUXgrTG0yUHovS3c4K1J0NVV2L1liM05jPQ"},
  };
  for (const auto& cs : cases) EXPECT_EQ(redact("x " + cs.echo + " y", {key}), "x *** y") << cs.name;
}

// A secret inside a longer encoded text ("Bearer <key>", "login:<key>") sits at one of three
// alignments; all three are found, and what encodes only the text around it stays.
TEST(RedactTest, Base64OfTheSecretIsFoundAtEveryAlignment) {
  const std::string key = "sk-9f/Qx+Lm2Pz/Kw8+Rt5Uv/Yb3Nc=";
  for (const std::string prefix : {"", "A", "Bearer ", "api:", "Basic xx"}) {
    for (const std::string suffix : {"", "!", ":pw"}) {
      const std::string encoded = base64_encode(prefix + key + suffix);
      const std::string out = redact("h " + encoded + " t", {key});
      const std::size_t mask = out.find("***");
      ASSERT_NE(mask, std::string::npos) << prefix << key << suffix;
      // Left: at most the characters that carry the prefix, and those of the suffix, one shared
      // with the key and the padding.
      EXPECT_LE(mask - 2, (prefix.size() + 2) / 3 * 4) << prefix << key << suffix;
      EXPECT_LE(out.size() - mask - 3 - 2, (suffix.size() * 4 + 2) / 3 + 3) << prefix << key << suffix;
      EXPECT_EQ(out.substr(0, 2), "h ");
      EXPECT_EQ(out.substr(out.size() - 2), " t");
    }
  }
  EXPECT_EQ(redact(base64_encode("Bearer " + key), {key}).substr(0, 8),
            base64_encode("Bearer ").substr(0, 8));
}

// A piece of a secret: from 16 characters on it is cut; shorter pieces are not (they would take
// ordinary words with them); a secret shorter than 16 characters is masked only whole.
TEST(RedactTest, PiecesOfSixteenCharactersOrMoreAreMasked) {
  const std::string key = "sk-9f/Qx+Lm2Pz/Kw8+Rt5Uv/Yb3Nc=";
  EXPECT_EQ(redact("[" + key.substr(0, 22) + "...]", {key}), "[***...]");
  EXPECT_EQ(redact("[..." + key.substr(9, 16) + "]", {key}), "[...***]");
  EXPECT_EQ(redact("[" + key.substr(3, 15) + "]", {key}), "[" + key.substr(3, 15) + "]");
  EXPECT_EQ(redact("[" + key.substr(0, 16) + "][" + key.substr(15) + "]", {key}), "[***][***]");
  // A piece percent-encoded and cut in the middle of its own spelling.
  EXPECT_EQ(redact("q=sk-9f%2FQx%2BLm2Pz%2FKw8%2BRt...", {key}), "q=***...");
  EXPECT_EQ(redact("pw-short pw-shor", {"pw-short"}), "*** pw-shor");
}

// A secret that itself holds backslashes, percent signs or ampersands is found raw as well as
// escaped; control characters and non-ASCII text are found through their escapes.
TEST(RedactTest, SecretsHoldingEscapeCharactersAreFoundRawAndEscaped) {
  const std::string odd = R"(a\u0041%41&amp;\/-0123)";
  EXPECT_EQ(redact("<" + odd + ">", {odd}), "<***>");
  EXPECT_EQ(redact(R"(<a\\u0041%2541&amp;amp;\\\/-0123>)", {odd}), "<***>");
  EXPECT_EQ(redact(R"(<tab\there\u00e9>)", {"tab\there\xc3\xa9"}), "<***>");
  EXPECT_EQ(redact(R"(<\ud83d\ude00-emoji-key>)", {"\xf0\x9f\x98\x80-emoji-key"}), "<***>");
  // What does not spell a character is read as it is written.
  EXPECT_EQ(redact(R"(\u00zz &#; &nosuch; %4G \ud800 k)", {"k"}), R"(\u00zz &#; &nosuch; %4G \ud800 ***)");
  // Spellings cut short by the end of the text.
  for (const std::string tail :
       {"\\", "\\u", "\\u00e", "\\ud83d\\u", "\\ud83d\\udE0", "\\x4", "&#", "&#x", "&am", "%", "%4"})
    EXPECT_EQ(redact("k " + tail, {"k"}), "*** " + tail);
}

// What a server's writer does to a long text: wraps its lines (base64 at 76 characters, in CRLF or
// LF, raw or JSON-escaped). No piece between two breaks may stay.
TEST(RedactTest, ASecretWrappedOverLinesIsMaskedWhole) {
  const std::string key = "sk-9f/Qx+Lm2Pz/Kw8+Rt5Uv/Yb3Nc=-and-some-more-key-material-0123456789abcdef";
  const std::string encoded = base64_encode("Bearer " + key);  // 112 characters
  const std::string head = encoded.substr(0, 76), tail = encoded.substr(76);
  for (const std::string brk : {"\r\n", "\n", "\\r\\n", "&#10;"}) {
    // What stays is what stays of the text unwrapped: the characters that carry "Bearer ", and
    // the last one with the padding.
    EXPECT_EQ(redact("<" + head + brk + tail + ">", {key}, 1000), "<QmVhcmVyIH***g==>") << brk;
  }
  EXPECT_EQ(redact("<" + encoded + ">", {key}, 1000), "<QmVhcmVyIH***g==>");
  EXPECT_EQ(redact("pw: abcd\nefgh\r\nijkl end", {"abcdefghijkl"}), "pw: *** end");
}

// A window is a run of bytes; where a match begins or ends inside a character (another character
// sharing the secret's last bytes) the mask takes the whole character, so UTF-8 text stays UTF-8.
TEST(RedactTest, MasksOfNonAsciiSecretsTakeWholeCharacters) {
  const std::string key = "\xc3\xa9t\xc3\xa9-cl\xc3\xa9-secr\xc3\xa8te-\xe2\x82\xac";  // ...-EURO SIGN
  const std::string texts[] = {
      "[\xc2\xa9" + key.substr(2) + "]",                      // COPYRIGHT SIGN for the first character
      "[" + key.substr(0, key.size() - 1) + "\xad]",          // KIP SIGN for the last
      "[\xc2\xa9" + key.substr(2, key.size() - 3) + "\xad]",  // both
  };
  for (const auto& text : texts) {
    const std::string out = redact(text, {key});
    EXPECT_EQ(out, "[***]");
    EXPECT_NO_THROW((void)Json(out).dump()) << "not UTF-8";
  }
}

TEST(RedactTest, SecretsWithBlanksAreFoundFormEncoded) {
  EXPECT_EQ(redact("pass=my+pass+phrase&x=1", {"my pass phrase"}), "pass=***&x=1");
  EXPECT_EQ(redact("pass=my%20pass%20phrase", {"my pass phrase"}), "pass=***");
}

// A JSON reply is read and its keys and string values masked before it becomes text; the text is
// the value written back, never the raw bytes.
TEST(RedactBodyTest, JsonRepliesAreMaskedAsDecodedValues) {
  const std::string key = "sk-9f/Qx+Lm2Pz/Kw8+Rt5Uv/Yb3Nc=";
  EXPECT_EQ(
      redact_body(R"({"error": {"message": "bad key sk-9f\/Qx\u002BLm2Pz\/Kw8+Rt5Uv\/Yb3Nc="}})", {key}),
      R"({"error":{"message":"bad key ***"}})");
  // Keys too; two keys that become the same are both kept.
  EXPECT_EQ(
      redact_body(R"({"sk-9f\/Qx+Lm2Pz\/Kw8+Rt5Uv\/Yb3Nc=": 1, "***": [2, "\u0073k-9f/Qx+Lm2Pz/Kw8+Rt5"]})",
                  {key}),
      R"j({"***":1,"*** (2)":[2,"***"]})j");
  // A secret made of digits, sent back as a number, is masked in the written text.
  EXPECT_EQ(redact_body(R"({"pin": 90210331, "ok": true})", {"90210331"}), R"({"pin":***,"ok":true})");
  // Not JSON: the text itself, masked and cut.
  EXPECT_EQ(redact_body("<p>key sk-9f&#x2F;Qx&#43;Lm2Pz/Kw8+Rt5Uv/Yb3Nc&#61;</p>", {key}), "<p>key ***</p>");
  EXPECT_EQ(redact_body(R"({"open": "sk-9f\/Qx+Lm2Pz\/Kw8+Rt5Uv)", {key}, 20), R"({"open": "***)");
  EXPECT_EQ(redact_body(R"(["x", ")" + std::string(400, 'y') + R"("])", {}, 10), R"(["x","yyyy...)");
}

TEST(RedactBodyTest, ValuesAndJsonTextKeepWhatIsNotSecret) {
  const Json value = Json::parse(R"({"a": ["k-0123456789abcdef", 1.5, null], "b": {"c": "plain"}})");
  EXPECT_EQ(redact_values(value, {"k-0123456789abcdef"}),
            Json::parse(R"({"a": ["***", 1.5, null], "b": {"c": "plain"}})"));
  EXPECT_EQ(redact_values(value, {}), value);
  EXPECT_EQ(redact_json(value, {"plain"}), R"({"a":["k-0123456789abcdef",1.5,null],"b":{"c":"***"}})");
  // Text that is not UTF-8 is written with replacement characters, never refused.
  EXPECT_EQ(redact_json(Json("bad \xff byte"), {}), "\"bad \xef\xbf\xbd byte\"");
}

// The printed form of a reply is built from its head only; the message reads as if the whole
// value had been masked, printed, masked again and cut.
TEST(RedactReprTest, ReadsAsTheWholeValuePrintedAndCut) {
  const std::string key = "sk-9f/Qx+Lm2Pz/Kw8+Rt5Uv/Yb3Nc=";
  const std::string long_text = std::string(5000, 'a');
  Json many = Json::array();
  for (int i = 0; i < 3000; ++i) many.push_back({{"index", i}, {"note", "n\xc3\xa9" + std::to_string(i)}});
  Json wide = Json::object();
  for (int i = 0; i < 3000; ++i) wide["k" + std::to_string(i)] = i % 2 ? Json(1.5) : Json(key);
  const Json values[] = {
      Json::parse(R"({"detail": "bad", "n": 18446744073709551615, "ok": true, "x": null})"),
      Json::parse(R"({"msg": "key sk-9f\/Qx+Lm2Pz\/Kw8+Rt5Uv\/Yb3Nc= refused"})"),
      many,
      wide,
      Json{long_text + "'"},                             // a quote past the cut picks the quotes
      Json{long_text + "'\""},                           // both kinds: the plain quote again
      Json{{long_text + "x", 1}, {long_text + "y", 2}},  // keys cut alike
      Json{{"\xc3\xa9" + long_text, {1, 2}}},
      Json{Json{Json{Json{key, long_text}}}},
      Json("not \xff UTF-8 " + long_text),
  };
  for (const Json& value : values) {
    for (const std::size_t limit : {std::size_t{10}, std::size_t{40}, kRedactedTextLimit}) {
      const std::string whole = redact(repr(Value::from_json(redact_values(value, {key}))), {key}, limit);
      EXPECT_EQ(redact_repr(value, {key}, limit), whole) << limit << " " << whole;
    }
  }
  EXPECT_EQ(redact_repr(Json::parse(R"({"a": "sk-9f/Qx+Lm2Pz/Kw8+Rt5Uv/Yb3Nc="})"), {key}), "{'a': '***'}");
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
  EXPECT_EQ(redact("****", {"**"}), "***");  // overlapping matches are one mask
  EXPECT_EQ(redact("***x***", {"***"}), "***x***");
  EXPECT_EQ(redact("a TOK b SESS c TOKTOK", {"TOK", "SESS", ""}), "a *** b *** c ***");  // touching: one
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

// A failed call's detail: the "detail" member or the whole body, with the secrets masked in their
// decoded JSON form or in any spelling of the text, never the raw bytes, cut only after masking.
TEST(RedactBodyTest, TheDetailIsMaskedAsItsDecodedValueOrItsText) {
  const std::string key = "sk-9f/Qx+Lm2Pz/Kw8+Rt5Uv/Yb3Nc=";
  struct Case {
    const char* name;
    std::string body;
    std::string detail;
    std::size_t limit = kRedactedTextLimit;
  };
  const Case cases[] = {
      {"string detail", R"({"detail": "key sk-9f\/Qx\u002BLm2Pz\/Kw8+Rt5Uv\/Yb3Nc= refused"})",
       "key *** refused"},
      {"other detail", R"({"detail": [{"msg": "SK-9F\/QX+LM2PZ\/KW8+RT5UV", "n": 1}]})",
       R"([{"msg":"***","n":1}])"},
      {"no detail", R"({"error" : "key sk-9f\/Qx+Lm2Pz\/Kw8+Rt5Uv..."})", R"({"error":"key ***..."})"},
      {"not JSON", "<p>key sk-9f&#x2F;Qx&#43;Lm2Pz&#x2F;Kw8&#43;Rt5Uv&#x2F;Yb3Nc&#61;</p>", "<p>key ***</p>"},
      {"cut", R"({"detail": ")" + std::string(10, 'x') + key + R"(yyy"})", "xxxxxxxxxx***y...", 14},
  };
  for (const auto& cs : cases) {
    EXPECT_EQ(redact_body(cs.body, {key}, cs.limit, {{"detail"}}), cs.detail) << cs.name;
  }
}

// Bytes written back as \xHH escapes (a bytes echo): a run forming one UTF-8 character is that
// character; a lone \xHH or a run that is not UTF-8 is still the code point U+00HH.
TEST(RedactTest, EscapedBytesAreReadAsTheUtf8TheyForm) {
  const std::string password = "Kennwort-f\xc3\xbcr-Zugang-7";
  struct Case {
    const char* name;
    std::string text;
    std::string secret;
    std::string masked;
  };
  const Case cases[] = {
      {"two-byte character", R"(b'Kennwort-f\xc3\xbcr-Zugang-7')", password, "b'***'"},
      {"upper-case hex", R"(b'Kennwort-f\xC3\xBCr-Zugang-7')", password, "b'***'"},
      {"three and four bytes", R"(x \xe2\x82\xac-key-\xf0\x9f\x98\x80-0123456789 y)",
       "\xe2\x82\xac-key-\xf0\x9f\x98\x80-0123456789", "x *** y"},
      {"every byte escaped", R"(\x4b\x65\x6e\x6e\x77\x6f\x72\x74\x2d\x66\xc3\xbc\x72\x2d\x5a\x75\x67)",
       password, "***"},
      {"a lone byte is Latin-1", R"(x na\xefve-passphrase-01 y)", "na\xc3\xafve-passphrase-01", "x *** y"},
      {"overlong is not UTF-8", R"(x \xc1\x81 y)", "A", R"(x \xc1\x81 y)"},
      {"cut run", R"(x f\xc3)", "f\xc3\xbc", R"(x f\xc3)"},
      // Octal byte escapes, as shells and version-control tools print bytes.
      {"octal two-byte character", R"("Kennwort-f\303\274r-Zugang-7")", password, R"("***")"},
      {"octal three and four bytes", R"(x \342\202\254-key-\360\237\230\200-0123456789 y)",
       "\xe2\x82\xac-key-\xf0\x9f\x98\x80-0123456789", "x *** y"},
      {"every byte in octal", R"(\113\145\156\156\167\157\162\164\055\146\303\274\162\055\132\165\147)",
       password, "***"},
      {"octal overlong is not UTF-8", R"(x \301\201 y)", "A", R"(x \301\201 y)"},
      {"octal cut run", R"(x f\303)", "f\xc3\xbc", R"(x f\303)"},
      {"octal past a byte", R"(x \777 y)", "\xc7\xbf", R"(x \777 y)"},
  };
  for (const auto& cs : cases) EXPECT_EQ(redact(cs.text, {cs.secret}), cs.masked) << cs.name;
  // Quoted in a JSON string of a reply: read with the reply's own escapes first.
  EXPECT_EQ(
      redact_body(R"({"detail": "key \"Kennwort-f\\303\\274r-Zugang-7\""})", {password}, 300, {{"detail"}}),
      R"(key "***")");
}

// Every part of a reply is read alike: a key quoted with a second layer of escapes (a URL or reply
// quoted inside another) is masked whether the part shown is a string, an object or an array, in
// its keys too, and in the printed forms of a decoded reply.
TEST(RedactBodyTest, EveryPartOfAReplyIsReadWithOneMoreLayerOfEscapes) {
  const std::string key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYz9Q/Lm2Pz4";
  const std::string spellings[] = {
      "wJalrXUtnFEMI%252FK7MDENG%252BbPxRfiCYz9Q%252FLm2Pz4",
      // In the body's text: the value holds "\\u002F", itself an escape inside a JSON string.
      R"(wJalrXUtnFEMI\\u002FK7MDENG\\u002BbPxRfiCYz9Q\\/Lm2Pz4)",
  };
  for (const std::string& spelled : spellings) {
    const std::string body = R"({"error": {"message": "bad key )" + spelled +
                             R"(", "code": 401}, "echo": [")" + spelled + R"("], ")" + spelled + R"(": 1})";
    const std::string masked = R"({"error":{"message":"bad key ***","code":401},"echo":["***"],"***":1})";
    EXPECT_EQ(redact_body(body, {key}), masked) << spelled;
    EXPECT_EQ(redact_body(body, {key}, 300, {{"error", "message"}}), "bad key ***") << spelled;
    EXPECT_EQ(redact_body(body, {key}, 300, {{"echo"}}), R"(["***"])") << spelled;
    EXPECT_EQ(redact_body(body, {key}, 300, {{"error"}}), R"({"message":"bad key ***","code":401})")
        << spelled;
    const Json value = Json::parse(body);
    EXPECT_EQ(redact_values(value, {key}), Json::parse(masked)) << spelled;
    EXPECT_EQ(redact_json(value, {key}), masked) << spelled;
    EXPECT_EQ(redact_repr(value, {key}),
              R"({'error': {'message': 'bad key ***', 'code': 401}, 'echo': ['***'], '***': 1})")
        << spelled;
    // A string cut to fit the limit is masked in both readings before it is cut.
    const std::string longer = R"({"echo": ")" + spelled + spelled + std::string(400, 'y') + R"("})";
    for (std::size_t limit = 1; limit < 40; ++limit) {
      const std::string shown = redact_body(longer, {key}, limit);
      EXPECT_EQ(shown.find("wJalr"), std::string::npos) << limit << ": " << shown;
      EXPECT_EQ(shown.find("Lm2Pz4"), std::string::npos) << limit << ": " << shown;
    }
  }
}

// A body that is not strict JSON (NaN, cut short, plain text) may quote a reply inside a JSON
// string: the key is then written with two layers of escapes and is masked all the same. A body
// that reads as JSON is decoded once and searched with one layer more.
TEST(RedactBodyTest, ABodyThatIsNotJsonIsAlsoReadWithOneMoreLayerOfEscapes) {
  const std::string key = "sk-proj-Qm7vT2x/9Lp+Wd3Rz8Kc/Yb4Nf+Hs6Jt";
  const std::string twice = R"(sk-proj-Qm7vT2x\\/9Lp\\u002BWd3Rz8Kc\\/Yb4Nf\\u002bHs6Jt)";
  const std::string quoted = R"({\"error\":{\"message\":\"Incorrect API key provided: )" + twice + R"(\"}})";
  struct Case {
    const char* name;
    std::string body;
    std::string detail;
  };
  const Case cases[] = {
      {"NaN", R"({"detail": "Upstream 401: )" + quoted + R"(", "latency": NaN})",
       R"({"detail": "Upstream 401: {\"error\":{\"message\":\"Incorrect API key provided: ***\"}}", "latency": NaN})"},
      {"cut", R"({"detail": "Upstream 401: )" + quoted.substr(0, quoted.size() - 8),
       R"({"detail": "Upstream 401: {\"error\":{\"message\":\"Incorrect API key provided: ***)"},
      {"text", "upstream said " + quoted,
       R"(upstream said {\"error\":{\"message\":\"Incorrect API key provided: ***\"}})"},
      {"strict JSON", R"({"detail": "Upstream 401: )" + quoted + R"("})",
       R"(Upstream 401: {"error":{"message":"Incorrect API key provided: ***"}})"},
  };
  for (const auto& cs : cases)
    EXPECT_EQ(redact_body(cs.body, {key}, 400, {{"detail"}}), cs.detail) << cs.name;
}

// Whatever way a reply reaches a text (a string shown as it stands, compact JSON, text that is not
// JSON), control characters read alike.
TEST(RedactBodyTest, ControlCharactersReadAlikeWhicheverWayTheReplyIsShown) {
  EXPECT_EQ(redact_body(R"({"detail": "a\u0000b\nc"})", {}, 300, {{"detail"}}), R"(a\u0000b\nc)");
  EXPECT_EQ(redact_body(R"({"detail": ["a\u0000b\nc"]})", {}, 300, {{"detail"}}), R"(["a\u0000b\nc"])");
  EXPECT_EQ(redact_body(std::string("a\0b\nc", 5), {}), R"(a\u0000b\nc)");
  EXPECT_EQ(redact_reply_text(std::string("a\0b\x1f", 4), {}), R"(a\u0000b\u001f)");
  // The first explanation the reply holds; the whole reply when it holds none.
  const std::string body = R"({"error": {"message": "m", "code": 1}, "detail": "d"})";
  EXPECT_EQ(redact_body(body, {}, 300, {{"error", "message"}, {"detail"}}), "m");
  EXPECT_EQ(redact_body(body, {}, 300, {{"error", "type"}, {"detail"}}), "d");
  EXPECT_EQ(redact_body(body, {}, 300, {{"error", "message", "x"}}),
            R"({"error":{"message":"m","code":1},"detail":"d"})");
  EXPECT_EQ(redact_body(body, {}, 300, {{"error"}}), R"({"message":"m","code":1})");
}

// A string cut to fit the limit is masked before it is cut: wherever the cut falls in a secret
// (the secret repeated, so masks shrink the text and what follows comes into view), nothing of the
// secret remains, whichever way the value is shown.
TEST(RedactReprTest, ACutFallingInsideASecretLeavesNothingOfIt) {
  const std::string key = "sk-proj-Qm7vT2x/9Lp+Wd3Rz8Kc/Yb4Nf+Hs6Jt";
  auto holds_a_piece = [&key](const std::string& text) {
    for (std::size_t at = 0; at + 5 <= key.size(); ++at) {
      if (text.find(key.substr(at, 5)) != std::string::npos) return true;
    }
    return false;
  };
  for (const std::size_t limit : {std::size_t{20}, std::size_t{40}, kRedactedTextLimit}) {
    for (std::size_t shift = 0; shift < key.size(); ++shift) {
      std::string repeated = std::string(shift, 'x');
      while (repeated.size() < 20 * limit) repeated += key;
      const Json data = {{"results", repeated}, {"n", 1}};
      for (const std::string& out :
           {redact_repr(data, {key}, limit), redact_json(data, {key}, limit),
            redact_body(data.dump(), {key}, limit), redact(repeated, {key}, limit)}) {
        EXPECT_FALSE(holds_a_piece(out)) << limit << " " << shift << " " << out;
      }
    }
  }
  EXPECT_EQ(redact_repr(Json{{"r", "ab" + key + key + key}}, {key}, 8), "{'r': 'a...");
  EXPECT_EQ(redact(std::string(5000, 'a') + "b", {"a"}, 10), "***b");
}

}  // namespace
}  // namespace zorv_host
