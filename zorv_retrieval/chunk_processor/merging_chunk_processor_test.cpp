#include "zorv_retrieval/chunk_processor/merging_chunk_processor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>

#include "zorv_retrieval/chunk_processor/dedupe_chunk_processor.hpp"

namespace zorv_retrieval::chunk_processor {
namespace {

using zorv_core::schema::Chunk;
using zorv_core::schema::ChunkPtr;
using zorv_core::schema::make_chunk;
using zorv_host::Json;

// Metadata with the default link keys; a null pointer leaves the key out.
Json links(const char* prev, const char* next, Json extra = Json::object()) {
  if (prev != nullptr) extra["prev_chunk_id"] = prev;
  if (next != nullptr) extra["next_chunk_id"] = next;
  return extra;
}

ChunkPtr linked(const std::string& id, const char* prev, const char* next, const std::string& content = "") {
  return make_chunk(id, content.empty() ? id + "." : content, links(prev, next));
}

std::vector<ChunkPtr> merge(const std::vector<ChunkPtr>& chunks,
                            MergingChunkProcessor processor = MergingChunkProcessor()) {
  return zorv_host::run(processor.process_chunks(chunks));
}

// Each result chunk's "merged_ids", joined with ",".
std::vector<std::string> merged_ids(const std::vector<ChunkPtr>& result) {
  std::vector<std::string> out;
  for (const auto& chunk : result) {
    std::string joined;
    for (const auto& id : chunk->metadata.at("merged_ids"))
      joined += (joined.empty() ? "" : ",") + id.get<std::string>();
    out.push_back(joined);
  }
  return out;
}

// Mergers that record what they were given.
struct Recorder {
  std::vector<std::vector<std::string>> ids;
  std::vector<std::vector<std::string>> contents;
  MergingChunkProcessor processor() {
    return MergingChunkProcessor(
        "prev_chunk_id", "next_chunk_id",
        [this](const std::vector<std::string>& items) {
          ids.push_back(items);
          return "M" + std::to_string(ids.size());
        },
        [this](const std::vector<std::string>& items) {
          contents.push_back(items);
          std::string out;
          for (const auto& item : items) out += item;
          return out;
        });
  }
};

TEST(MergingChunkProcessor, ConstructorDefaults) {
  MergingChunkProcessor processor;
  EXPECT_EQ(processor.prev_chunk_id_metadata(), "prev_chunk_id");
  EXPECT_EQ(processor.next_chunk_id_metadata(), "next_chunk_id");
  EXPECT_EQ(processor.id_merger_func()({"a", "b"}), "a-b");
  EXPECT_EQ(processor.content_merger_func()({"Hello wor", "world"}), "Hello world");
  auto shared = std::make_shared<const zorv_core::utils::ChunkMetadataMerger>();
  MergingChunkProcessor given("p", "n", MergingChunkProcessor::default_id_merger(),
                              MergingChunkProcessor::default_content_merger(), shared);
  EXPECT_EQ(&given.metadata_merger(), shared.get());
  EXPECT_EQ(processor.type_name(), "MergingChunkProcessor");
}

TEST(MergingChunkProcessor, EmptyInputCallsNoMerger) {
  Recorder recorder;
  EXPECT_TRUE(merge({}, recorder.processor()).empty());
  EXPECT_TRUE(recorder.ids.empty());
  EXPECT_TRUE(recorder.contents.empty());
}

TEST(MergingChunkProcessor, SingleChunkBecomesANewChunkWithoutScore) {
  auto p = make_chunk("p", "text", Json{{"source", "a.txt"}}, 0.75);
  auto result = merge({p});
  ASSERT_EQ(result.size(), 1u);
  EXPECT_NE(result[0], p);
  EXPECT_EQ(result[0]->id, "p");
  EXPECT_EQ(result[0]->content, "text");
  EXPECT_EQ(result[0]->metadata.dump(), R"({"source":"a.txt","merged_ids":["p"]})");
  EXPECT_FALSE(result[0]->score.has_value());
  EXPECT_EQ(p->metadata.dump(), R"({"source":"a.txt"})");
}

TEST(MergingChunkProcessor, ChainGivenOutOfOrderMergesInReadingOrder) {
  Recorder recorder;
  auto result = merge({linked("chunk1", "chunk0", "chunk2"), linked("chunk3", "chunk2", "chunk4"),
                       linked("chunk2", "chunk1", "chunk3")},
                      recorder.processor());
  EXPECT_EQ(merged_ids(result), (std::vector<std::string>{"chunk1,chunk2,chunk3"}));
  EXPECT_EQ(recorder.ids, (std::vector<std::vector<std::string>>{{"chunk1", "chunk2", "chunk3"}}));
  EXPECT_EQ(recorder.contents, (std::vector<std::vector<std::string>>{{"chunk1.", "chunk2.", "chunk3."}}));
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]->id, "M1");
  EXPECT_EQ(result[0]->content, "chunk1.chunk2.chunk3.");
  // The metadata merger links the merged chunk to the chain's outer neighbours.
  EXPECT_EQ(
      result[0]->metadata.dump(),
      R"({"prev_chunk_id":"chunk0","next_chunk_id":"chunk4","merged_ids":["chunk1","chunk2","chunk3"]})");
}

TEST(MergingChunkProcessor, DefaultMergersJoinIdsAndOverlappingContents) {
  auto result =
      merge({linked("b", "a", nullptr, "quick brown fox"), linked("a", nullptr, "b", "the quick brown")});
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]->id, "a-b");
  EXPECT_EQ(result[0]->content, "the quick brown fox");
}

TEST(MergingChunkProcessor, GroupsAndOrders) {
  struct Case {
    const char* name;
    std::vector<ChunkPtr> chunks;
    std::vector<std::string> expected;  // merged ids of the result
  };
  const std::vector<Case> cases = {
      {"two unlinked chains, in the order of their first chunks",
       {linked("b2", "b1", nullptr), linked("a1", nullptr, "a2"), linked("b1", nullptr, "b2"),
        linked("a2", "a1", nullptr)},
       {"b1,b2", "a1,a2"}},
      {"cycle gathered from its first chunk",
       {linked("A", "C", "B"), linked("B", "A", "C"), linked("C", "B", "A")},
       {"C,A,B"}},
      {"both links naming one chunk put it in front",
       {linked("S", "X", "X"), linked("X", "S", "S")},
       {"X,S"}},
      {"membership is undirected: a chunk named by a member joins whatever its own links say",
       {linked("a", nullptr, "b"), linked("b", "zzz", nullptr)},
       {"a,b"}},
      {"two unlinked chunks with one id: the second is skipped",
       {linked("p", nullptr, nullptr, "first"), linked("p", nullptr, nullptr, "second")},
       {"p"}},
      // Chunks whose walks end with members left: every walk becomes a merged chunk of its own.
      {"side branch: the starting chunk's previous chunk names another chunk as next",
       {linked("S", "P", nullptr), linked("P", nullptr, "Q"), linked("Q", "P", nullptr)},
       {"P,S", "Q"}},
      {"walk starting at a side chunk whose neighbour leads elsewhere",
       {linked("M", nullptr, "N"), linked("N", "S", nullptr), linked("S", nullptr, "T")},
       {"M,N", "S"}},
      {"a member whose id is \"-\"", {linked("X", nullptr, nullptr), linked("-", "X", "X")}, {"X", "-"}},
      {"runs after the first keep their own reading order",
       {linked("S", "P", nullptr), linked("P", nullptr, "Q"), linked("R", "Q", nullptr),
        linked("Q", nullptr, "R")},
       {"P,S", "Q,R"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merged_ids(merge(c.chunks)), c.expected) << c.name;
  }
}

TEST(MergingChunkProcessor, TwoMembersWithOneIdBothJoinAndTheSecondIsCoveredByTheFirst) {
  // Both "B" chunks are tested after "B" became wanted, so both join; the walk reaches the first
  // one only, and the second's walk of its own is covered by the longer chunk.
  auto b1 = linked("B", "A", nullptr, "b one");
  auto b2 = linked("B", "A", nullptr, "b two");
  Recorder recorder;
  auto result = merge({linked("A", nullptr, "B", "a"), b1, b2}, recorder.processor());
  EXPECT_EQ(merged_ids(result), (std::vector<std::string>{"A,B"}));
  EXPECT_EQ(recorder.contents, (std::vector<std::vector<std::string>>{{"a", "b one"}, {"b two"}}));
}

TEST(MergingChunkProcessor, AChunkTestedBeforeItsIdWasWantedIsNeverGathered) {
  // The first "B" is tested before "X" joins and asks for "B"; the second "B" then joins in the
  // same pass and marks the id, so the first is left out of every group.
  Recorder recorder;
  auto result = merge({linked("S", nullptr, "X", "s"), linked("B", nullptr, nullptr, "early b"),
                       linked("X", "S", "B", "x"), linked("B", "X", nullptr, "late b")},
                      recorder.processor());
  EXPECT_EQ(merged_ids(result), (std::vector<std::string>{"S,X,B"}));
  EXPECT_EQ(recorder.contents, (std::vector<std::vector<std::string>>{{"s", "x", "late b"}}));
}

TEST(MergingChunkProcessor, MembersTheWalkCannotReachFollowInJoinOrder) {
  // Gathering from S: the first pass skips U2 (nobody wants it yet) and takes A, U1 and B; B asks
  // for U2, which joins in the second pass. The walk S, A, B reaches neither U1 (named only as A's
  // previous chunk) nor U2 (named only as B's previous chunk); they follow as runs of their own in
  // the order they joined, U1 before U2, although U2 comes first in the list.
  auto result = merge({linked("S", nullptr, "A"), linked("U2", nullptr, nullptr), linked("A", "U1", "B"),
                       linked("U1", nullptr, nullptr), linked("B", "U2", nullptr)});
  EXPECT_EQ(merged_ids(result), (std::vector<std::string>{"S,A,B", "U1", "U2"}));
}

TEST(MergingChunkProcessor, LinksAreIdsCompareByEqualityAndOnlyAnAbsentKeyIsNone) {
  // An empty-string link names the chunk whose id is ""; a null or numeric link names nothing.
  auto empty_id = make_chunk("", "e", links("a", nullptr));
  auto a = make_chunk("a", "a", Json{{"prev_chunk_id", nullptr}, {"next_chunk_id", ""}});
  auto c = make_chunk("c", "c", Json{{"prev_chunk_id", 7}, {"next_chunk_id", "-"}});
  EXPECT_EQ(merged_ids(merge({a, empty_id, c})), (std::vector<std::string>{"a,", "c"}));
}

TEST(MergingChunkProcessor, CustomLinkKeys) {
  MergingChunkProcessor processor("before", "after");
  auto result =
      merge({make_chunk("2", "two", Json{{"before", "1"}}), make_chunk("1", "one", Json{{"after", "2"}})},
            processor);
  EXPECT_EQ(merged_ids(result), (std::vector<std::string>{"1,2"}));
}

TEST(MergingChunkProcessor, RecordedDuplicatesAreFlattenedAndTheRecordDeleted) {
  auto a2 = make_chunk("A2", "shared text", Json{{"source", "a"}, {"dupes", {{"B2", {{"source", "b"}}}}}});
  auto result = merge({a2});
  // B2 stands before A2: both are single groups of one id, B2 comes first in the stable order and
  // covers the duplicate group of A2 and B2.
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]->id, "B2");
  EXPECT_EQ(result[0]->content, "shared text");
  EXPECT_EQ(result[0]->metadata.dump(), R"({"source":"b","merged_ids":["B2"]})");
  EXPECT_EQ(a2->metadata.dump(), R"({"source":"a"})");

  // Duplicates are re-created in record order; records inside records travel unexpanded; an empty
  // record adds nothing and is deleted all the same.
  Recorder recorder;
  auto kept = make_chunk(
      "A", "x", Json{{"dupes", {{"B", {{"dupes", {{"Z", Json::object()}}}}}, {"C", Json::object()}}}});
  auto empty = make_chunk("E", "y", Json{{"k", 1}, {"dupes", Json::object()}});
  auto flattened = merge({kept, empty}, recorder.processor());
  EXPECT_EQ(recorder.ids, (std::vector<std::vector<std::string>>{{"B"}, {"C"}, {"A"}, {"E"}}));
  EXPECT_EQ(merged_ids(flattened), (std::vector<std::string>{"B", "E"}));
  EXPECT_EQ(flattened[0]->metadata.dump(), R"({"dupes":{"Z":{}},"merged_ids":["B"]})");
  EXPECT_EQ(kept->metadata, Json::object());
  EXPECT_EQ(empty->metadata.dump(), R"({"k":1})");
}

TEST(MergingChunkProcessor, CoverageExampleWithAndWithoutTheDuplicatesNeighbours) {
  auto input = [](bool with_b_neighbours) {
    std::vector<ChunkPtr> chunks = {
        linked("A1", nullptr, "A2", "a1 "),
        make_chunk("A2", "two ", links("A1", "A3", Json{{"dupes", {{"B2", links("B1", "B3")}}}})),
        linked("A3", "A2", nullptr, "a3 "),
    };
    if (with_b_neighbours) {
      chunks.push_back(linked("B1", nullptr, "B2", "b1 "));
      chunks.push_back(linked("B3", "B2", nullptr, "b3 "));
    }
    return chunks;
  };
  auto without = merge(input(false));
  EXPECT_EQ(merged_ids(without), (std::vector<std::string>{"A1,A2,A3"}));
  EXPECT_EQ(without[0]->content, "a1 two a3 ");

  auto with = merge(input(true));
  EXPECT_EQ(merged_ids(with), (std::vector<std::string>{"A1,A2,A3", "B1,B2,B3"}));
  EXPECT_EQ(with[1]->content, "b1 two b3 ");
}

TEST(MergingChunkProcessor, ADroppedChunkStillCoversItsGroups) {
  // "B" was recorded as a duplicate of both "A" and "C": it lies in the groups (A, B) and (C, B).
  // "X,A" covers (A, B); "B" is then dropped, as one of its groups is covered, but it still covers
  // (C, B), which drops "C" in turn.
  auto x = linked("X", nullptr, "A", "x ");
  auto a = make_chunk("A", "a", links("X", nullptr, Json{{"dupes", {{"B", Json::object()}}}}));
  auto c = make_chunk("C", "c", Json{{"dupes", {{"B", Json::object()}}}});
  EXPECT_EQ(merged_ids(merge({x, a, c})), (std::vector<std::string>{"X,A"}));
}

TEST(MergingChunkProcessor, DuplicateGroupsWhoseJoinedIdsReadAlikeStayApart) {
  // The group of "a" and its duplicate "b" and the group of the chunk "a-b" are different groups,
  // although their ids joined with "-" read the same.
  auto a = make_chunk("a", "x", Json{{"dupes", {{"b", Json::object()}}}});
  auto ab = make_chunk("a-b", "y");
  EXPECT_EQ(merged_ids(merge({a, ab})), (std::vector<std::string>{"b", "a-b"}));
}

TEST(MergingChunkProcessor, MergedChunksWithOneIdKeepTheirOwnRetainedFlag) {
  // "a" and "b" merge into the id "a-b"; the re-created duplicate "a-b" of "b" merges alone into
  // the id "a-b" too, and its group is already covered: it is dropped although the first "a-b" was
  // kept.
  auto a = linked("a", nullptr, "b", "x ");
  auto b = make_chunk("b", "y", links("a", nullptr, Json{{"dupes", {{"a-b", Json::object()}}}}));
  auto result = merge({a, b});
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]->id, "a-b");
  EXPECT_EQ(merged_ids(result), (std::vector<std::string>{"a,b"}));
}

TEST(MergingChunkProcessor, MergedIdsReplaceAnyValueTheMetadataMergerGave) {
  auto result = merge({make_chunk("p", "x", Json{{"merged_ids", {"old", "ids"}}, {"k", 1}})});
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]->metadata.dump(), R"({"merged_ids":["p"],"k":1})");
}

TEST(MergingChunkProcessor, FailuresReachTheCallerAfterRecordsWereDeleted) {
  auto a = make_chunk("A", "x", Json{{"dupes", {{"B", Json::object()}}}});
  auto c = make_chunk("C", "y", Json{{"dupes", {{"D", Json::object()}}}});
  MergingChunkProcessor failing("prev_chunk_id", "next_chunk_id",
                                [](const std::vector<std::string>&) -> std::string {
                                  throw zorv_host::ValueError("id merger failed");
                                });
  EXPECT_THROW(merge({a, c}, failing), zorv_host::ValueError);
  EXPECT_FALSE(a->metadata.contains("dupes"));
  EXPECT_FALSE(c->metadata.contains("dupes"));

  MergingChunkProcessor empty_merger("prev_chunk_id", "next_chunk_id", nullptr);
  try {
    merge({make_chunk("p", "x")}, empty_merger);
    FAIL() << "expected TypeError";
  } catch (const zorv_host::TypeError& error) {
    EXPECT_EQ(error.message(), "'NoneType' object is not callable");
  }

  // A record that is not a dict fails at its chunk; earlier chunks have lost their records.
  auto first = make_chunk("F", "x", Json{{"dupes", {{"G", Json::object()}}}});
  auto bad = make_chunk("H", "y", Json{{"dupes", Json::array({"I"})}});
  try {
    merge({first, bad});
    FAIL() << "expected TypeError";
  } catch (const zorv_host::TypeError& error) {
    EXPECT_EQ(error.message(), "The \"dupes\" metadata of chunk 'H' must be a dict, got list");
  }
  EXPECT_FALSE(first->metadata.contains("dupes"));
  EXPECT_TRUE(bad->metadata.contains("dupes"));

  // Recorded metadata that is not a dict is refused by the metadata merger.
  auto odd = make_chunk("J", "z", Json{{"dupes", {{"K", 5}}}});
  EXPECT_THROW(merge({odd}), zorv_host::TypeError);
}

TEST(MergingChunkProcessor, FrameworkRoadAndDedupeThenMerge) {
  // Two documents sharing one paragraph: de-duplication keeps one copy and records the other;
  // merging re-creates it in its own document, so both documents read whole.
  std::vector<ChunkPtr> retrieved = {
      make_chunk("a#0", "Intro A.", links(nullptr, "a#1", Json{{"source", "a"}})),
      make_chunk("a#1", "Shared.", links("a#0", nullptr, Json{{"source", "a"}})),
      make_chunk("b#0", "Intro B.", links(nullptr, "b#1", Json{{"source", "b"}})),
      make_chunk("b#1", "Shared.", links("b#0", nullptr, Json{{"source", "b"}})),
  };
  DedupeChunkProcessor dedupe;
  MergingChunkProcessor merging;
  zorv_host::Value deduped =
      zorv_host::run(dedupe.run(zorv_host::Kwargs{{"chunks", zorv_host::to_value(retrieved)}}));
  ASSERT_EQ(deduped.as_list().size(), 3u);
  zorv_host::Value merged = zorv_host::run(merging.run(zorv_host::Kwargs{{"chunks", deduped}}));
  std::vector<ChunkPtr> result;
  for (const auto& item : merged.as_list()) result.push_back(item.as<Chunk>());
  EXPECT_EQ(merged_ids(result), (std::vector<std::string>{"a#0,a#1", "b#0,b#1"}));
  EXPECT_EQ(result[0]->content, "Intro A.Shared.");
  EXPECT_EQ(result[1]->content, "Intro B.Shared.");
  EXPECT_EQ(result[1]->metadata.value("source", ""), "b");
  for (const auto& chunk : retrieved) EXPECT_FALSE(chunk->metadata.contains("dupes"));
}

TEST(MergingChunkProcessor, ShuffledDocumentsMergeIntoOneChunkEach) {
  std::vector<ChunkPtr> chunks;
  const int documents = 40;
  const int length = 50;
  for (int d = 0; d < documents; ++d) {
    for (int i = 0; i < length; ++i) {
      auto id = [&](int n) { return "d" + std::to_string(d) + "#" + std::to_string(n); };
      const std::string prev = i == 0 ? "-" : id(i - 1);
      const std::string next = i + 1 == length ? "-" : id(i + 1);
      chunks.push_back(make_chunk(id(i), id(i) + " ", links(prev.c_str(), next.c_str())));
    }
  }
  std::mt19937 random(7);
  std::shuffle(chunks.begin(), chunks.end(), random);
  auto result = merge(chunks);
  ASSERT_EQ(result.size(), static_cast<std::size_t>(documents));
  std::vector<std::string> first_seen;
  for (const auto& chunk : chunks) {
    std::string document = chunk->id.substr(0, chunk->id.find('#'));
    if (std::find(first_seen.begin(), first_seen.end(), document) == first_seen.end())
      first_seen.push_back(document);
  }
  for (std::size_t r = 0; r < result.size(); ++r) {
    std::string expected;
    for (int i = 0; i < length; ++i) expected += first_seen[r] + "#" + std::to_string(i) + " ";
    EXPECT_EQ(result[r]->content, expected);
  }
}

// ---- Differential check against a direct transcription of the passes ----

// A link as the processor reads it: absent reads "-"; a value that is not a string names nothing.
std::optional<std::string> reference_link(const Chunk& chunk, const char* key) {
  if (!chunk.metadata.contains(key)) return std::string(NULL_CHUNK_ID);
  const Json& value = chunk.metadata.at(key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// Literal passes over snapshots, the walk with extra runs for unreached members, and coverage by
// duplicate group position and merged chunk position. Quadratic, and simple enough to read against
// the class comment.
std::vector<ChunkPtr> reference_merge(const std::vector<ChunkPtr>& chunks) {
  std::vector<ChunkPtr> flat;
  std::vector<std::vector<std::string>> dupe_groups;
  for (const auto& chunk : chunks) {
    std::vector<std::string> group{chunk->id};
    if (chunk->metadata.contains("dupes")) {
      for (const auto& [id, metadata] : chunk->metadata.at("dupes").items()) {
        flat.push_back(make_chunk(id, chunk->content, metadata));
        group.push_back(id);
      }
      chunk->metadata.erase("dupes");
    }
    flat.push_back(chunk);
    dupe_groups.push_back(group);
  }
  auto prev = [](const ChunkPtr& c) { return reference_link(*c, "prev_chunk_id"); };
  auto next = [](const ChunkPtr& c) { return reference_link(*c, "next_chunk_id"); };
  std::map<std::string, bool> processed;
  std::vector<std::vector<ChunkPtr>> runs;
  for (const auto& start : flat) {
    if (processed[start->id]) continue;
    processed[start->id] = true;
    std::vector<ChunkPtr> group{start};
    std::set<std::optional<std::string>> wanted{prev(start), next(start)};
    for (bool added = true; added;) {
      added = false;
      std::vector<ChunkPtr> snapshot;
      for (const auto& c : flat)
        if (!processed[c->id]) snapshot.push_back(c);
      for (const auto& c : snapshot) {
        if (!wanted.count(c->id)) continue;
        wanted.insert(prev(c));
        wanted.insert(next(c));
        processed[c->id] = true;
        group.push_back(c);
        added = true;
      }
    }
    std::vector<ChunkPtr> remaining(group.begin() + 1, group.end());
    ChunkPtr run_start = group[0];
    while (true) {
      std::vector<ChunkPtr> sorted{run_start};
      auto tp = prev(run_start), tn = next(run_start);
      auto step = [&](std::optional<std::string>& target, bool front) {
        if (target == std::string(NULL_CHUNK_ID)) return false;
        auto it = std::find_if(remaining.begin(), remaining.end(),
                               [&](const ChunkPtr& c) { return target == c->id; });
        if (it == remaining.end()) {
          target = std::string(NULL_CHUNK_ID);
          return false;
        }
        ChunkPtr found = *it;
        remaining.erase(it);
        sorted.insert(front ? sorted.begin() : sorted.end(), found);
        target = front ? prev(found) : next(found);
        return true;
      };
      while (!remaining.empty()) {
        const bool placed_front = step(tp, true);
        const bool placed_back = step(tn, false);
        if (!placed_front && !placed_back) break;
      }
      runs.push_back(sorted);
      if (remaining.empty()) break;
      run_start = remaining.front();
      remaining.erase(remaining.begin());
    }
  }
  std::vector<ChunkPtr> merged;
  for (const auto& run : runs) {
    std::vector<std::string> ids, contents;
    std::vector<Json> metadatas;
    for (const auto& c : run) {
      ids.push_back(c->id);
      contents.push_back(c->content);
      metadatas.push_back(c->metadata);
    }
    Json metadata = zorv_core::utils::ChunkMetadataMerger().merge(metadatas);
    metadata["merged_ids"] = ids;
    merged.push_back(make_chunk(zorv_core::utils::MergerMethod::concatenate()(ids),
                                zorv_core::utils::MergerMethod::merge_overlapping_strings()(contents),
                                metadata));
  }
  std::vector<std::size_t> order(merged.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](auto x, auto y) { return runs[x].size() > runs[y].size(); });
  std::vector<bool> retained(merged.size()), covered(dupe_groups.size());
  for (auto m : order) {
    for (const auto& c : runs[m]) {
      std::vector<std::size_t> holding;
      for (std::size_t g = 0; g < dupe_groups.size(); ++g)
        if (std::count(dupe_groups[g].begin(), dupe_groups[g].end(), c->id)) holding.push_back(g);
      if (!retained[m] && std::none_of(holding.begin(), holding.end(), [&](auto g) { return covered[g]; }))
        retained[m] = true;
      for (auto g : holding) covered[g] = true;
    }
  }
  std::vector<ChunkPtr> out;
  for (std::size_t m = 0; m < merged.size(); ++m)
    if (retained[m]) out.push_back(merged[m]);
  return out;
}

std::vector<std::string> dump(const std::vector<ChunkPtr>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c->id + " | " + c->content + " | " + c->metadata.dump());
  return out;
}

TEST(MergingChunkProcessor, MatchesTheDirectTranscriptionOnRandomLinkPatterns) {
  std::mt19937 random(20261214);
  const std::vector<std::string> ids = {"a", "b", "c", "d", "e", "f", "g", "-", ""};
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  auto random_links = [&] {
    Json metadata = Json::object();
    for (const char* key : {"prev_chunk_id", "next_chunk_id"}) {
      switch (pick(6)) {
        case 0:
          break;  // absent
        case 1:
          metadata[key] = nullptr;
          break;
        default:
          metadata[key] = ids[pick(ids.size())];
          break;
      }
    }
    return metadata;
  };
  for (int round = 0; round < 4000; ++round) {
    std::vector<ChunkPtr> input;
    const std::size_t n = 1 + pick(9);
    for (std::size_t i = 0; i < n; ++i) {
      Json metadata = random_links();
      if (pick(5) == 0) {
        Json record = Json::object();
        for (std::size_t d = pick(3); d > 0; --d) record[ids[pick(ids.size())]] = random_links();
        metadata["dupes"] = record;
      }
      input.push_back(
          make_chunk(ids[pick(ids.size())], std::string(1, static_cast<char>('p' + pick(4))), metadata));
    }
    std::vector<ChunkPtr> copy;
    for (const auto& c : input) copy.push_back(std::make_shared<Chunk>(*c));
    const auto expected = dump(reference_merge(copy));
    ASSERT_EQ(dump(merge(input)), expected) << "round " << round;
    for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(input[i]->metadata, copy[i]->metadata);
  }
}

}  // namespace
}  // namespace zorv_retrieval::chunk_processor
