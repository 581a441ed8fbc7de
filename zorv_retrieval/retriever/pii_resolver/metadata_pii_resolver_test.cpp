#include "zorv_retrieval/retriever/pii_resolver/metadata_pii_resolver.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "zorv_host/testing/errors.hpp"
#include "zorv_retrieval/retriever/pii_resolver.hpp"

namespace zorv_retrieval::retriever::pii_resolver {
namespace {

using zorv_core::schema::make_chunk;
using zorv_host::Json;

AnonymizationResult process(const std::string& query, PIIMap map, bool is_masked = false) {
  return zorv_host::run(MetadataPIIResolver().process_query(query, std::move(map), is_masked));
}

TEST(MetadataPIIResolverQuery, ReplacesWholeWordsLongestFirst) {
  struct Case {
    std::string query;
    PIIMap map;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Alice Brown met Alice", {{"Alice", "<P1>"}, {"Alice Brown", "<P2>"}}, "<P2> met <P1>"},
      {"Alice Brown met Alice", {{"Alice Brown", "<P2>"}, {"Alice", "<P1>"}}, "<P2> met <P1>"},
      {"Al and Alice and alice", {{"Al", "<A>"}}, "<A> and Alice and alice"},
      {"Bob, Bob and Bob.", {{"Bob", "<B>"}}, "<B>, <B> and <B>."},
      {"Zoë met Zoëy", {{"Zoë", "<Z>"}}, "<Z> met Zoëy"},
      // "Acme Inc." before a space: only the look-around pattern finds it.
      {"Acme Inc. sells", {{"Acme Inc.", "<ORG>"}}, "<ORG> sells"},
      // Before a letter the word-boundary rule finds it, before a space only the other rule does:
      // an occurrence either rule accepts is masked, so no stand-alone copy is left behind.
      {"Acme Inc. and Acme Inc.x", {{"Acme Inc.", "<ORG>"}}, "<ORG> and <ORG>x"},
      {"J.R. met J.R.Smith", {{"J.R.", "<P1>"}}, "<P1> met <P1>Smith"},
      {"I use C++ and C++20", {{"C++", "<L>"}}, "I use <L> and <L>20"},
      {"C++20 or C++", {{"C++", "<L>"}}, "<L>20 or <L>"},
      // Neither rule accepts an occurrence glued to a word on the side where the entity has a
      // word character, or on both sides.
      {"xC++ and aC++b", {{"C++", "<L>"}}, "xC++ and aC++b"},
      {"_Bob Bob_ Bob", {{"Bob", "<B>"}}, "_Bob Bob_ <B>"},
      {"١٢Bob Bob٣ Bob", {{"Bob", "<B>"}}, "١٢Bob Bob٣ <B>"},
      // Overlapping occurrences: the leftmost wins, then scanning goes on after it.
      {"aa aaa aa", {{"aa", "<A>"}}, "<A> aaa <A>"},
      {"-- --- --", {{"--", "<D>"}}, "<D> <D>- <D>"},
      // Tokens are inserted character for character, never read as templates.
      {"Ann and Bea and Cy",
       {{"Ann", R"(\1)"}, {"Bea", "$1"}, {"Cy", R"(a\b\\c)"}},
       R"(\1 and $1 and a\b\\c)"},
      {"a+b (c) [d]", {{"a+b", "<S>"}, {"(c)", "<P>"}}, "<S> <P> [d]"},
      // An empty entity replaces nothing.
      {"some text", {{"", "<E>"}}, "some text"},
      {"nothing here", {}, "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(process(c.query, c.map).anonymized_query, c.expected) << c.query;
}

TEST(MetadataPIIResolverQuery, JudgesEveryOccurrenceOnTheQueryAndReplacesInOnePass) {
  struct Case {
    std::string query;
    PIIMap map;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // A token never glues the next entity to a word character, nor is it read as text.
      {"J.R.Bob and Bob", {{"J.R.", "PERSON_1"}, {"Bob", "PERSON_2"}}, "PERSON_1PERSON_2 and PERSON_2"},
      {"Ann@ann_lee wrote", {{"@ann_lee", "HANDLE_1"}, {"Ann", "PERSON_2"}}, "PERSON_2HANDLE_1 wrote"},
      {"ab cd", {{"ab", "cd"}, {"cd", "<X>"}}, "cd <X>"},
      {"Alice Brown and Alice", {{"Alice Brown", "<Alice>"}, {"Alice", "<A>"}}, "<Alice> and <A>"},
      // Overlapping occurrences: the longer entity wins, wherever it starts, and a shorter one
      // that it leaves free is still masked.
      {"Bob Alice Brown", {{"Bob Alice", "<BA>"}, {"Alice Brown", "<AB>"}, {"Bob", "<B>"}}, "<B> <AB>"},
      {"Ann Lee Smith", {{"Ann", "<A>"}, {"Ann Lee", "<AL>"}, {"Lee Smith", "<LS>"}}, "<A> <LS>"},
      // Equal lengths: the one earlier in the map.
      {"Jo Ann Li", {{"Ann Li", "<AL>"}, {"Jo Ann", "<JA>"}}, "Jo <AL>"},
      {"Jo Ann Li", {{"Jo Ann", "<JA>"}, {"Ann Li", "<AL>"}}, "<JA> Li"},
      // A longer entity that does not stand apart leaves its shorter ones to be masked.
      {"Alice Brownie", {{"Alice Brown", "<AB>"}, {"Alice", "<A>"}}, "<A> Brownie"},
      // A spelling given twice keeps its first token.
      {"Eve", {{"Eve", "<1>"}, {"Eve", "<2>"}}, "<1>"},
  };
  for (const auto& c : cases) EXPECT_EQ(process(c.query, c.map).anonymized_query, c.expected) << c.query;
}

TEST(MetadataPIIResolverQuery, JudgesWordsOnGraphemeClustersInEveryScript) {
  struct Case {
    std::string query;
    PIIMap map;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Scripts without spaces between words: the neighbours never hide an entity.
      {"田中さんは東京にいます", {{"田中", "<P>"}, {"東京", "<L>"}}, "<P>さんは<L>にいます"},
      {"我和王小明去北京", {{"王小明", "<P>"}, {"北京", "<L>"}}, "我和<P>去<L>"},
      {"マイクさんはシアトルに", {{"マイク", "<P>"}}, "<P>さんはシアトルに"},
      {"สมชายไป", {{"สมชาย", "<P>"}}, "<P>ไป"},
      {"ສົມພອນໄປ", {{"ສົມພອນ", "<P>"}}, "<P>ໄປ"},
      {"សុខទៅផ្សារ", {{"សុខ", "<P>"}}, "<P>ទៅផ្សារ"},
      // ...but a mark still belongs to the letter before it: "กร" is the start of "กรุ".
      {"กรุงเทพ", {{"กร", "<P>"}}, "กรุงเทพ"},
      // Devanagari: a vowel sign after the entity or before it continues the word.
      {"रामू आया", {{"राम", "<P>"}}, "रामू आया"},
      {"सीताराम आया", {{"राम", "<P>"}}, "सीताराम आया"},
      {"राम आया, रामू नहीं", {{"राम", "<P>"}, {"रामू", "<Q>"}}, "<P> आया, <Q> नहीं"},
      // A combining mark without a composed form continues a Latin word too.
      {"Bob\u0353 and Bob", {{"Bob", "<B>"}}, "Bob\u0353 and <B>"},
      // Mixed: an end touching a script without spaces stands apart, one inside a Latin word does not.
      {"Bobさんと田中", {{"Bob", "<B>"}, {"田中", "<T>"}}, "<B>さんと<T>"},
      {"我和Bob去", {{"Bob", "<B>"}}, "我和<B>去"},
      {"Bobby田中", {{"Bob", "<B>"}}, "Bobby田中"},
      {"Zoë's 東京 trip, Zoëy", {{"Zoë", "<Z>"}, {"東京", "<T>"}}, "<Z>'s <T> trip, Zoëy"},
  };
  for (const auto& c : cases) EXPECT_EQ(process(c.query, c.map).anonymized_query, c.expected) << c.query;
}

TEST(MetadataPIIResolverQuery, ParticlesAndProcliticsJoinedToANameStayOutsideIt) {
  struct Case {
    std::string query;
    PIIMap map;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Korean particles follow the name; an end touching Hangul stands apart.
      {"김철수가 왔다. 김철수님에게 전화해.", {{"김철수", "<P>"}}, "<P>가 왔다. <P>님에게 전화해."},
      {"이영희를 만난 박민준은", {{"이영희", "<A>"}, {"박민준", "<B>"}}, "<A>를 만난 <B>은"},
      {"Kim은 서울에서 Kimberly를", {{"Kim", "<K>"}, {"서울", "<S>"}}, "<K>은 <S>에서 Kimberly를"},
      // A name typed as conjoining jamo masks its composed syllables.
      {"김이 왔다", {{"\u1100\u1175\u11B7", "<P>"}}, "<P>이 왔다"},
      // Arabic: one or more of و ف ب ل ك at the start of the word.
      {"قابلت أحمد وأحمد", {{"أحمد", "<P>"}}, "قابلت <P> و<P>"},
      {"فأحمد ولأحمد وبأحمد كأحمد", {{"أحمد", "<P>"}}, "ف<P> ول<P> وب<P> ك<P>"},
      // ...not after another letter, nor with the name running on into a suffix.
      {"محمد وحمد", {{"حمد", "<P>"}}, "محمد و<P>"},
      {"سوأحمد وأحمدي", {{"أحمد", "<P>"}}, "سوأحمد وأحمدي"},
      // Hebrew: one or more of ו ה ב כ ל מ ש at the start of the word.
      {"שלחתי לדוד", {{"דוד", "<P>"}}, "שלחתי ל<P>"},
      {"ומדוד ושלדוד", {{"דוד", "<P>"}}, "ומ<P> ושל<P>"},
      {"אדוד דודו", {{"דוד", "<P>"}}, "אדוד דודו"},
      // A proclitic keeps its vowel signs.
      {"לְדָוִד", {{"דָוִד", "<P>"}}, "לְ<P>"},
      // Proclitics of one script make one run; a Latin name after one stands apart too.
      {"וبأحمد وJohn", {{"أحمد", "<P>"}, {"John", "<J>"}}, "וبأحمد و<J>"},
      // Other languages' affixes still hide a name.
      {"Ahmet'e Ahmetle", {{"Ahmet", "<P>"}}, "<P>'e Ahmetle"},
  };
  for (const auto& c : cases) EXPECT_EQ(process(c.query, c.map).anonymized_query, c.expected) << c.query;
}

TEST(MetadataPIIResolverQuery, ManyEntitiesSharingPrefixesAndSuffixes) {
  PIIMap map;
  std::string query;
  std::string expected;
  for (int i = 1; i <= 400; ++i) {
    const std::string n = std::to_string(i);
    map.emplace_back("Name" + n, "<N" + n + ">");
    if (i % 3 == 0) map.emplace_back("Dr Name" + n, "<D" + n + ">");
  }
  // "Name1" must not be found in "Name10" nor in "xName1"; "Dr Name3" goes before "Name3".
  for (int i = 400; i >= 1; i -= 7) {
    const std::string n = std::to_string(i);
    query += (i % 3 == 0 ? "Dr Name" : "Name") + n + ", xName" + n + "; ";
    expected += (i % 3 == 0 ? "<D" : "<N") + n + ">, xName" + n + "; ";
  }
  EXPECT_EQ(process(query, map).anonymized_query, expected);
}

TEST(MetadataPIIResolverQuery, MatchesAcrossNormalizationForms) {
  const std::string composed = "Zo\u00EB Brontë";           // "ë" as one code point
  const std::string decomposed = "Zoe\u0308 Bronte\u0308";  // "e" and a combining diaeresis
  struct Case {
    std::string query;
    std::string entity;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"met " + composed + ".", decomposed, "met <P>."},
      {"met " + decomposed + ".", composed, "met <P>."},
      {"met " + decomposed + ".", decomposed, "met <P>."},
      // The rest of a decomposed query reaches the store composed.
      {"cafe\u0301 with " + composed, composed, "caf\u00E9 with <P>"},
      // An entity that spells only the start of a composed letter is not found in it.
      {"Zoe\u0308", "Zoe", "Zo\u00EB"},
  };
  for (const auto& c : cases) {
    const auto result = process(c.query, {{c.entity, "<P>"}});
    EXPECT_EQ(result.anonymized_query, c.expected) << c.query;
    EXPECT_EQ(result.pii_entities, std::vector<std::string>{c.entity});  // listed as given
  }
  // A decomposed entity still goes before the shorter ones it contains.
  EXPECT_EQ(process("Zo\u00EB B", {{"Zo\u00EB", "<A>"}, {"Zoe\u0308 B", "<B>"}}).anonymized_query, "<B>");
}

TEST(MetadataPIIResolverQuery, RefusesTextThatIsNotUTF8WithoutQuotingIt) {
  const std::string bad_entity = "Alice\xFF";
  for (bool is_masked : {false, true}) {
    const std::string message = zorv_host::testing::error_of([&] {
      process("Alice Brown", {{"Bob", "<B>"}, {bad_entity, "<A>"}}, is_masked);
    });
    EXPECT_EQ(message, "ValueError: the PII entity at index 1 of `pii_map` is not valid UTF-8");
  }
  const std::string message = zorv_host::testing::error_of([&] {
    process("Alice Brown \xC3", {{"Alice", "<A>"}});
  });
  EXPECT_EQ(message, "ValueError: the query is not valid UTF-8");
  // Nothing to mask: the query goes on as given.
  EXPECT_EQ(process("Alice \xC3", {}).anonymized_query, "Alice \xC3");
}

TEST(MetadataPIIResolverQuery, LongEntitiesAreMasked) {
  // Far beyond what a compiled pattern could hold.
  std::string entity;
  for (int i = 0; i < 7000; ++i) entity += "Alice Brö ";
  entity += "end";
  const auto result = process("before " + entity + " after " + entity, {{entity, "<P>"}});
  EXPECT_EQ(result.anonymized_query, "before <P> after <P>");
}

TEST(MetadataPIIResolverQuery, ListsEveryEntityInMapOrder) {
  const PIIMap map = {{"Carol", "<C>"}, {"", "<E>"}, {"Alice", "<A>"}};
  EXPECT_EQ(process("Alice only", map), (AnonymizationResult{"<A> only", {"Carol", "", "Alice"}}));
  EXPECT_EQ(process("Alice only", map, true), (AnonymizationResult{"Alice only", {"Carol", "", "Alice"}}));
  EXPECT_EQ(process("q", {}), (AnonymizationResult{"q", {}}));
}

ChunkPtr restored(const ChunkPtr& chunk, const std::string& field = "pii_map") {
  return zorv_host::run(MetadataPIIResolver(field).deanonymize_chunk(chunk));
}

TEST(MetadataPIIResolverChunk, WithoutAMapTheSameChunkComesBack) {
  for (const Json& metadata : {Json::object(), Json{{"pii_map", nullptr}}, Json{{"pii_map", Json::object()}},
                               Json{{"pii_map", ""}}, Json{{"other", {{"<P1>", "Alice"}}}}}) {
    auto chunk = make_chunk("c", "<P1> here", metadata, 0.7);
    EXPECT_EQ(restored(chunk), chunk) << metadata.dump();
    EXPECT_EQ(chunk->score, 0.7);
  }
}

TEST(MetadataPIIResolverChunk, RestoresIntoANewChunkWithoutScore) {
  const Json metadata{{"pii_map", {{"<P1>", "Alice"}, {"<ORG>", "Acme"}}}, {"source", "a.txt"}};
  auto chunk = make_chunk("c", "<P1> of <ORG> met <P1>", metadata, 0.7);
  auto result = restored(chunk);
  ASSERT_NE(result, chunk);
  EXPECT_EQ(result->id, "c");
  EXPECT_EQ(result->content, "Alice of Acme met Alice");
  EXPECT_EQ(result->metadata, metadata);
  EXPECT_FALSE(result->score.has_value());
  EXPECT_EQ(chunk->content, "<P1> of <ORG> met <P1>");

  auto elsewhere = make_chunk("d", "<P1>", Json{{"tokens", {{"<P1>", "Bob"}}}, {"pii_map", {{"<P1>", "x"}}}});
  EXPECT_EQ(restored(elsewhere, "tokens")->content, "Bob");
}

TEST(MetadataPIIResolverChunk, RestoresInOnePassLongestTokenFirst) {
  struct Case {
    Json map;
    std::string content;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Json{{"<NS_1>", "Ann"}, {"<NS_10>", "Ben"}}, "<NS_10> and <NS_1>", "Ben and Ann"},
      // Restored text is never read again, even when it spells another token.
      {Json{{"<A>", "<B>"}, {"<B>", "Bob"}}, "<A> <B>", "<B> Bob"},
      {Json{{"$1", R"(\g<0>)"}}, "pay $1", R"(pay \g<0>)"},
      // An empty token restores nothing.
      {Json{{"", "X"}, {"<P>", "Pat"}}, "<P>!", "Pat!"},
      // Long tokens that the content follows for a thousand bytes at every position: pairs of
      // "a" until the one position from which the whole of "a...ab" is spelled.
      {Json{{std::string(1000, 'a') + "b", "E"}, {"b" + std::string(1000, 'a'), "M"}, {"aa", "A"}},
       std::string(5000, 'a') + "b", std::string(2000, 'A') + "E"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restored(make_chunk("c", c.content, Json{{"pii_map", c.map}}))->content, c.expected)
        << c.content;
  }
}

// At each position from left to right, the longest token starting there, or the byte itself.
std::string restore_by_trying_every_token(const std::string& content,
                                          const std::map<std::string, std::string>& map) {
  std::string out;
  for (std::size_t i = 0; i < content.size();) {
    const std::pair<const std::string, std::string>* best = nullptr;
    for (const auto& pair : map) {
      if (!pair.first.empty() && content.compare(i, pair.first.size(), pair.first) == 0 &&
          (!best || pair.first.size() > best->first.size())) {
        best = &pair;
      }
    }
    if (best) {
      out += best->second;
      i += best->first.size();
    } else {
      out += content[i++];
    }
  }
  return out;
}

TEST(MetadataPIIResolverChunk, RestoresTheLongestTokenAtEachPositionOnRandomMaps) {
  // Few letters, so that tokens overlap, nest and run into each other; "é" brings bytes above 0x7F.
  const std::vector<std::string> letters = {"a", "b", "<", "\u00E9"};
  std::mt19937 random(41);
  const auto text = [&](std::size_t max_letters) {
    std::string out;
    for (std::size_t n = random() % (max_letters + 1); n > 0; --n) out += letters[random() % letters.size()];
    return out;
  };
  for (int round = 0; round < 3000; ++round) {
    std::map<std::string, std::string> map;
    for (std::size_t n = 1 + random() % 6; n > 0; --n) map[text(5)] = "[" + text(2) + "]";
    const std::string content = text(40);
    const Json metadata{{"pii_map", map}};
    EXPECT_EQ(restored(make_chunk("c", content, metadata))->content,
              restore_by_trying_every_token(content, map))
        << content << " with " << metadata.dump();
  }
}

TEST(MetadataPIIResolverChunk, ManyTokensWithACommonPrefix) {
  Json map = Json::object();
  std::string content;
  std::string expected;
  for (int i = 1; i <= 300; ++i) {
    const std::string token = "<PERSON_" + std::to_string(i) + ">";
    map[token] = "Name" + std::to_string(i);
  }
  // Later tokens first, each next to a prefix of another token that must stay as it is.
  for (int i = 300; i >= 1; i -= 7) {
    content += "<PERSON_" + std::to_string(i) + "><PERSON_ ";
    expected += "Name" + std::to_string(i) + "<PERSON_ ";
  }
  EXPECT_EQ(restored(make_chunk("c", content, Json{{"pii_map", map}}))->content, expected);
}

TEST(MetadataPIIResolverChunk, AMalformedMapFails) {
  EXPECT_THROW(restored(make_chunk("c", "x", Json{{"pii_map", Json::array({"<P>"})}})),
               zorv_host::AttributeError);
  EXPECT_THROW(restored(make_chunk("c", "x", Json{{"pii_map", "<P>"}})), zorv_host::AttributeError);
  EXPECT_THROW(restored(make_chunk("c", "x", Json{{"pii_map", {{"<P>", 1}}}})), zorv_host::TypeError);
  EXPECT_EQ(zorv_host::testing::error_of([] { restored(nullptr); }),
            "AttributeError: 'NoneType' object has no attribute 'metadata'");
}

TEST(PIIResolverPackage, ExportsTheResolverAndItsResult) {
  EXPECT_EQ(exported_names, (std::array<std::string_view, 2>{"MetadataPIIResolver", "AnonymizationResult"}));
}

}  // namespace
}  // namespace zorv_retrieval::retriever::pii_resolver
