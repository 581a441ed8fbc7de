#include "zorv_retrieval/chunk_processor/dedupe_chunk_processor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace zorv_retrieval::chunk_processor {
namespace {

using zorv_core::schema::ChunkPtr;
using zorv_core::schema::make_chunk;
using zorv_host::Json;

std::vector<ChunkPtr> dedupe(const std::vector<ChunkPtr>& chunks) {
  DedupeChunkProcessor processor;
  return zorv_host::run(processor.process_chunks(chunks));
}

// Each result chunk as "id" when it is one of the caller's objects, or as "id+{dupe ids}" when it
// is a new chunk carrying a "dupes" record.
std::vector<std::string> describe(const std::vector<ChunkPtr>& result, const std::vector<ChunkPtr>& input) {
  std::vector<std::string> out;
  for (const auto& chunk : result) {
    if (std::find(input.begin(), input.end(), chunk) != input.end()) {
      out.push_back(chunk->id);
      continue;
    }
    std::string text = chunk->id + "+{";
    for (const auto& [id, metadata] : chunk->metadata.at("dupes").items())
      text += (text.back() == '{' ? "" : ",") + id;
    out.push_back(text + "}");
  }
  return out;
}

TEST(DedupeChunkProcessor, IdsThenContents) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> chunks;  // (id, content)
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"nothing repeats", {{"p", "x"}, {"q", "y"}, {"r", "z"}}, {"p", "q", "r"}},
      {"repeated id, other content", {{"p", "x"}, {"p", "y"}}, {"p"}},
      {"a repeated id never reaches the content test", {{"p", "x"}, {"p", "y"}, {"r", "y"}}, {"p", "r"}},
      {"a content duplicate's id is registered", {{"p", "x"}, {"q", "x"}, {"q", "z"}}, {"p+{q}"}},
      {"duplicates listed in input order",
       {{"p", "x"}, {"r", "x"}, {"s", "y"}, {"q", "x"}},
       {"p+{r,q}", "s"}},
      {"case and white space count",
       {{"p", "Text"}, {"q", "text"}, {"r", "text "}, {"s", "text"}},
       {"p", "q+{s}", "r"}},
      {"empty contents are equal", {{"p", ""}, {"q", ""}}, {"p+{q}"}},
      {"bytes, not normalised text", {{"p", "caf\u00e9"}, {"q", "cafe\u0301"}}, {"p", "q"}},
  };
  for (const auto& c : cases) {
    std::vector<ChunkPtr> input;
    for (const auto& [id, content] : c.chunks) input.push_back(make_chunk(id, content));
    EXPECT_EQ(describe(dedupe(input), input), c.expected) << c.name;
  }
}

TEST(DedupeChunkProcessor, RecordHoldsDuplicateMetadataAndLeavesTheCallersChunksAlone) {
  const Json m = {{"source", "a.txt"}, {"page", 1}};
  const Json n = {{"source", "b.txt"}, {"dupes", {{"old", {{"source", "c.txt"}}}}}};
  auto p = make_chunk("p", "x", m, 0.9);
  auto q = make_chunk("q", "x", n, 0.8);
  auto r = make_chunk("r", "y", Json::object(), 0.7);
  auto result = dedupe({p, q, r});

  ASSERT_EQ(result.size(), 2u);
  EXPECT_NE(result[0], p);
  EXPECT_EQ(result[0]->id, "p");
  EXPECT_EQ(result[0]->content, "x");
  EXPECT_FALSE(result[0]->score.has_value());
  // The kept chunk's entries first, the record last; an earlier pass's record travels unchanged.
  EXPECT_EQ(
      result[0]->metadata.dump(),
      R"({"source":"a.txt","page":1,"dupes":{"q":{"source":"b.txt","dupes":{"old":{"source":"c.txt"}}}}})");
  EXPECT_EQ(result[1], r);

  EXPECT_EQ(p->metadata, m);
  EXPECT_EQ(q->metadata, n);
  EXPECT_EQ(p->score, 0.9);
}

TEST(DedupeChunkProcessor, NewRecordReplacesAnOldOneInPlace) {
  auto p = make_chunk("p", "x", Json{{"a", 1}, {"dupes", {{"old", Json::object()}}}, {"z", 2}});
  auto q = make_chunk("q", "x", Json{{"b", 2}});
  auto result = dedupe({p, q});
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]->metadata.dump(), R"({"a":1,"dupes":{"q":{"b":2}},"z":2})");
  EXPECT_EQ(p->metadata.dump(), R"({"a":1,"dupes":{"old":{}},"z":2})");

  // Without new duplicates the caller's chunk comes back with its old record.
  auto alone = dedupe({p});
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0], p);
}

// The record goes into a copy of the kept chunk's metadata, which must be a mapping; a duplicate's
// metadata is recorded whatever it holds, and a kept chunk without duplicates is never read.
TEST(DedupeChunkProcessor, KeptMetadataThatIsNotAnObjectIsATypeErrorOnlyWithDuplicates) {
  const std::pair<Json, const char*> cases[] = {
      {Json::array({1, 2}), "'list' object is not a mapping"},
      {Json("meta"), "'str' object is not a mapping"},
      {Json(3), "'int' object is not a mapping"},
      {Json(1.5), "'float' object is not a mapping"},
      {Json(true), "'bool' object is not a mapping"},
      {Json(nullptr), "'NoneType' object is not a mapping"},
  };
  for (const auto& [metadata, message] : cases) {
    auto kept = make_chunk("p", "x");
    kept->metadata = metadata;
    std::string error = "<no error>";
    try {
      dedupe({kept, make_chunk("q", "x")});
    } catch (const zorv_host::TypeError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, message);
    EXPECT_EQ(kept->metadata, metadata);  // left as it was

    // Without a duplicate the kept chunk comes back as it is; as a duplicate its metadata is recorded.
    EXPECT_EQ(dedupe({kept}), std::vector<ChunkPtr>{kept});
    auto record = dedupe({make_chunk("r", "x"), kept});
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0]->metadata.at("dupes").at("p"), metadata);
  }
}

TEST(DedupeChunkProcessor, OwnOutputComesBackUnchanged) {
  std::vector<ChunkPtr> input = {make_chunk("p", "x"), make_chunk("q", "x"), make_chunk("r", "y"),
                                 make_chunk("r", "z"), make_chunk("s", "y")};
  auto once = dedupe(input);
  auto twice = dedupe(once);
  EXPECT_EQ(twice, once);
  EXPECT_EQ(describe(once, input), (std::vector<std::string>{"p+{q}", "r+{s}"}));
}

}  // namespace
}  // namespace zorv_retrieval::chunk_processor
