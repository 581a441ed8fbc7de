/*
 * Pins the id and content mergers on edge cases, and checks the metadata merger's key order,
 * first-value rule, chain-spanning links and error text.
 */
#include "zorv_core/utils/merger.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zorv_core::utils {
namespace {

using zorv_host::Json;

TEST(MergerMethodTest, ConcatenateJoinsWithDelimiter) {
  auto ids = MergerMethod::concatenate();
  EXPECT_EQ(ids({"chunk1", "chunk2", "chunk3"}), "chunk1-chunk2-chunk3");
  EXPECT_EQ(ids({"only"}), "only");
  EXPECT_EQ(ids({}), "");
  EXPECT_EQ(MergerMethod::concatenate("\n")({"a", "", "b"}), "a\n\nb");
}

TEST(MergerMethodTest, MergeOverlappingStrings) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::string expected;
  };
  const Case cases[] = {
      {"empty list", {}, ""},
      {"single", {"just one"}, "just one"},
      {"no overlap", {"abc", "def"}, "abcdef"},
      {"partial overlap", {"Hello wor", "world!"}, "Hello world!"},
      {"longest overlap wins", {"abab", "ababx"}, "ababx"},
      {"overlap found after a mismatch", {"aaab", "aabc"}, "aaabc"},
      {"next wholly contained", {"the end", "end"}, "the end"},
      {"identical texts", {"same", "same"}, "same"},
      {"next longer than text so far", {"ab", "abcdef"}, "abcdef"},
      {"overlap spans earlier texts", {"abcd", "cd", "bcdx"}, "abcdx"},
      {"empty pieces", {"", "abc", "", "cde"}, "abcde"},
      {"three windows", {"one two three", "two three four", "four five"}, "one two three four five"},
      {"multibyte overlap", {"caf\u00e9 \u00fcber", "\u00fcber alles"}, "caf\u00e9 \u00fcber alles"},
      // Valid UTF-8 on both sides always overlaps on whole characters; a stray continuation byte
      // at the start of a text must not be taken as the tail of the text's last character.
      {"no split code point", {"x\u00e9", "\xA9y"}, "x\u00e9\xA9y"},
  };
  auto merge = MergerMethod::merge_overlapping_strings();
  for (const auto& c : cases) {
    EXPECT_EQ(merge(c.texts), c.expected) << c.name;
  }
}

TEST(ChunkMetadataMergerTest, FirstValueWinsAndLinksSpanTheChain) {
  std::vector<Json> metadatas = {
      Json{{"prev_chunk_id", "c0"}, {"next_chunk_id", "c2"}, {"source", "doc.pdf"}, {"page", 1}},
      Json{{"prev_chunk_id", "c1"}, {"next_chunk_id", "c3"}, {"page", 2}, {"section", "intro"}},
      Json{{"prev_chunk_id", "c2"}, {"next_chunk_id", "c4"}, {"page", 3}},
  };
  // prev_chunk_id stays "c0" from the first entry, while next_chunk_id is overwritten by each
  // entry and ends as "c4". page keeps 1, and section, first seen in the second entry, comes last.
  Json merged = ChunkMetadataMerger().merge(metadatas);
  EXPECT_EQ(merged.dump(),
            R"({"prev_chunk_id":"c0","next_chunk_id":"c4","source":"doc.pdf","page":1,"section":"intro"})");

  merged["merged_ids"] = Json::array({"c1", "c2", "c3"});
  // Writing to the result leaves the input dictionaries unchanged.
  EXPECT_FALSE(metadatas[0].contains("merged_ids"));
}

TEST(ChunkMetadataMergerTest, CustomLinkKeysAndEdgeInputs) {
  ChunkMetadataMerger merger("prev", "next");
  // With custom link keys, "next" is overwritten to "c", and the empty third entry changes
  // nothing.
  EXPECT_EQ(merger.merge({Json{{"next", "b"}}, Json{{"next", "c"}}, Json::object()}).dump(),
            R"({"next":"c"})");
  // The vector type is named because an empty braced list would fit both overloads.
  EXPECT_EQ(merger.merge(std::vector<Json>{}), Json::object());
  try {
    merger.merge({Json::object(), Json::array()});
    FAIL() << "expected TypeError";
  } catch (const zorv_host::TypeError& error) {
    EXPECT_EQ(error.message(), "chunk metadata must be a dict, got list");
  }
}

}  // namespace
}  // namespace zorv_core::utils
