/*
 * Tests for InMemoryDataStore, driven through `zorv_host::run`, which runs each store or
 * capability task to completion on the event loop. TableEMInvoker maps each exact text to a fixed
 * vector, so cosine similarities can be read off by hand; it counts its single and batch calls and
 * can pause in them to force interleavings. The VectorStoreTest fixture loads five chunks with
 * known similarities to "north" and checks ranking, limits, filters, id look-ups, copying,
 * argument checks, replacement, failed adds and concurrent calls. Separate tests use
 * HashingEMInvoker to check BM25 scores worked out by hand, weighted reciprocal rank fusion,
 * option checks, tokenising, adds that yield to the loop or are cancelled, and batch search.
 */
#include "zorv_datastore/data_store/in_memory_data_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>

#include "zorv_core/testing/chunks.hpp"
#include "zorv_datastore/constants.hpp"
#include "zorv_datastore/core/filters.hpp"
#include "zorv_host/errors.hpp"
#include "zorv_host/event_loop.hpp"
#include "zorv_inference/em_invoker/hashing_em_invoker.hpp"

namespace zorv_datastore::data_store {
namespace {

namespace F = core::filters;
using core::filters::QueryOptions;
using zorv_core::schema::make_chunk;
using zorv_host::Json;
using zorv_host::Kwargs;
using zorv_host::List;
using zorv_host::Task;
using zorv_host::Value;

// An embedder with a fixed vector per text; counts its calls and may pause in each one.
class TableEMInvoker : public zorv_inference::em_invoker::BaseEMInvoker {
 public:
  // The table is looked up by the whole text, so every chunk content and query a test uses must be
  // a key.
  explicit TableEMInvoker(std::map<std::string, std::vector<float>> table) : table_(std::move(table)) {}
  std::string type_name() const override { return "TableEMInvoker"; }

  // The single form, which the store uses to embed queries; the count lets tests see how many
  // queries were embedded.
  Task<std::vector<float>> invoke(std::string text) override {
    ++single_calls;
    // The pause is taken only when a delay is set, so concurrent queries overlap while each waits
    // for its embedding.
    if (delay.count() > 0) co_await zorv_host::sleep(delay);
    co_return lookup(text);
  }
  // The batch form, which add_chunks uses for all of a call's contents at once.
  Task<std::vector<std::vector<float>>> invoke(std::vector<std::string> texts) override {
    ++batch_calls;
    if (!batch_delays.empty()) {
      auto pause = batch_delays.front();
      // Each batch call takes the next pause from the front, so the first add_chunks can be made
      // slower than the second.
      batch_delays.erase(batch_delays.begin());
      co_await zorv_host::sleep(pause);
    }
    std::vector<std::vector<float>> out;
    for (const auto& text : texts) out.push_back(lookup(text));
    co_return out;
  }

  int single_calls = 0;
  int batch_calls = 0;
  std::chrono::milliseconds delay{0};
  std::vector<std::chrono::milliseconds> batch_delays;  // one pause per batch call, in order

 private:
  // A text missing from the table throws KeyError, so an unlisted query fails in the embedder
  // instead of returning a vector.
  std::vector<float> lookup(const std::string& text) const {
    auto it = table_.find(text);
    if (it == table_.end()) throw zorv_host::KeyError(text);
    return it->second;
  }
  std::map<std::string, std::vector<float>> table_;
};

using zorv_core::testing::ids;

// Runs the capability's retrieve to completion, so tests read results synchronously.
std::vector<ChunkPtr> retrieve(RetrievalCapability& capability, Kwargs kwargs) {
  return zorv_host::run(capability.retrieve(std::move(kwargs)));
}

// Wraps a QueryOptions built from n as a Value for the "options" keyword.
Value limit(std::int64_t n) { return std::make_shared<QueryOptions>(n); }

// Vectors chosen so that cosine similarities to the query "north" are easy to read: stored vectors
// are not unit length, the store normalises them.
class VectorStoreTest : public ::testing::Test {
 protected:
  // Worked similarities to (1, 0, 0): (4, 3, 0) has length 5, normalises to (0.8, 0.6, 0) and
  // scores 0.8; (0.5, 0, 0) normalises to (1, 0, 0) and scores 1.
  void SetUp() override {
    invoker = std::make_shared<TableEMInvoker>(std::map<std::string, std::vector<float>>{
        {"north", {1, 0, 0}},
        {"due north", {2, 0, 0}},         // similarity 1
        {"north-east-ish", {4, 3, 0}},    // 0.8
        {"east", {0, 5, 0}},              // 0
        {"south", {-1, 0, 0}},            // -1
        {"also due north", {0.5, 0, 0}},  // 1, added after "due north"
    });
    // Default options: all three capabilities, equal weights and rank constant 60.
    store = std::make_shared<InMemoryDataStore>(invoker);
    zorv_host::run(store->add_chunks({
        make_chunk("n", "due north", Json{{"kind", "pole"}, {"tags", {"x", "y"}}, {"year", 2020}}),
        make_chunk("ne", "north-east-ish", Json{{"kind", "mixed"}, {"tags", {"y"}}, {"year", 2022}}),
        make_chunk("e", "east", Json{{"kind", "mixed"}, {"tags", Json::array()}, {"year", 2023}}),
        make_chunk("s", "south", Json{{"kind", "pole"}, {"tags", {"z"}}, {"year", 2024}}),
        make_chunk("n2", "also due north", Json{{"kind", "pole"}, {"year", 2025}}),
    }));
  }

  std::shared_ptr<TableEMInvoker> invoker;
  std::shared_ptr<InMemoryDataStore> store;
};

TEST_F(VectorStoreTest, RanksByCosineSimilarityWithTiesInInsertionOrder) {
  EXPECT_EQ(store->size(), 5u);
  EXPECT_EQ(store->dimension(), 3u);
  EXPECT_EQ(invoker->batch_calls, 1);  // one batch for all contents
  EXPECT_EQ(invoker->single_calls, 0);

  // "n" and "n2" both score 1, so their order comes only from insertion order.
  auto result = retrieve(store->vector(), Kwargs{{"query", "north"}});
  EXPECT_EQ(ids(result), (std::vector<std::string>{"n", "n2", "ne", "e", "s"}));
  const double expected[] = {1.0, 1.0, 0.8, 0.0, -1.0};
  for (std::size_t i = 0; i < result.size(); ++i) {
    ASSERT_TRUE(result[i]->score.has_value());
    EXPECT_NEAR(*result[i]->score, expected[i], 1e-6) << result[i]->id;
  }
  // result[1] is "n2": the copy carries the stored content and metadata, which has no "tags" key.
  EXPECT_EQ(result[1]->content, "also due north");
  EXPECT_EQ(result[1]->metadata, (Json{{"kind", "pole"}, {"year", 2025}}));
}

// A limit larger than the store returns all five rows; a limit of 0 returns none.
TEST_F(VectorStoreTest, Limit) {
  EXPECT_EQ(ids(retrieve(store->vector(), Kwargs{{"query", "north"}, {"options", limit(2)}})),
            (std::vector<std::string>{"n", "n2"}));
  EXPECT_TRUE(retrieve(store->vector(), Kwargs{{"query", "north"}, {"options", limit(0)}}).empty());
  EXPECT_EQ(retrieve(store->vector(), Kwargs{{"query", "north"}, {"options", limit(50)}}).size(), 5u);
}

// Fifteen rows whose vectors (1, i) score 1 / sqrt(1 + i²) against (1, 0): t0 scores 1, t1 about
// 0.707, t2 about 0.447, falling as i grows.
TEST_F(VectorStoreTest, DefaultLimitIsDefaultTopK) {
  std::map<std::string, std::vector<float>> table{{"q", {1, 0}}};
  std::vector<ChunkPtr> chunks;
  for (int i = 0; i < 15; ++i) {
    std::string text = "t" + std::to_string(i);
    table[text] = {1, static_cast<float>(i)};
    chunks.push_back(make_chunk(text, text));
  }
  // A store of its own, so its dimension is 2 rather than the fixture's 3.
  InMemoryDataStore many(std::make_shared<TableEMInvoker>(table));
  zorv_host::run(many.add_chunks(chunks));
  auto result = retrieve(many.vector(), Kwargs{{"query", "q"}});
  ASSERT_EQ(result.size(), static_cast<std::size_t>(DEFAULT_TOP_K));
  EXPECT_EQ(result.front()->id, "t0");  // (1, 0) points exactly at the query
}

// Each case keeps a limit of 2: the filter must pick rows before the top two are taken, else the
// two "north" rows would fill every result.
TEST_F(VectorStoreTest, FiltersApplyBeforeRanking) {
  struct Case {
    const char* name;
    Value filter;
    std::vector<std::string> expected;
  };
  // With a limit of 2 the matching rows must still be found, not the best two rows overall.
  const Case cases[] = {
      {"eq", F::eq("metadata.kind", "mixed"), {"ne", "e"}},
      {"in_ ids", F::in_("id", List{"s", "ne", "missing"}), {"ne", "s"}},
      {"any_", F::any_("metadata.tags", List{"z", "x"}), {"n", "s"}},
      {"and_", F::and_(F::eq("metadata.kind", "pole"), F::gt("metadata.year", 2020)), {"n2", "s"}},
      {"matches nothing", F::eq("metadata.kind", "none"), {}},
  };
  // Worked "and_" case: "pole" rows are n, s and n2; gt 2020 drops n (year 2020 is not greater),
  // leaving n2 (similarity 1) ahead of s (-1).
  for (const auto& c : cases) {
    auto result =
        retrieve(store->vector(), Kwargs{{"query", "north"}, {"filters", c.filter}, {"options", limit(2)}});
    EXPECT_EQ(ids(result), c.expected) << c.name;
  }
}

// "pole" rows in insertion order are n, s, n2, whatever their similarity to any query.
TEST_F(VectorStoreTest, WithoutQueryEveryCapabilityRetrievesByFilterInInsertionOrder) {
  auto filter = F::eq("metadata.kind", "pole");
  for (auto* capability : {&store->vector(), &store->fulltext(), &store->hybrid()}) {
    auto result = retrieve(*capability, Kwargs{{"filters", filter}});
    EXPECT_EQ(ids(result), (std::vector<std::string>{"n", "s", "n2"}));
    for (const auto& chunk : result) EXPECT_FALSE(chunk->score.has_value());
    // An explicit None query behaves as no query; limit 1 then keeps the first matching row in
    // insertion order.
    EXPECT_EQ(
        ids(retrieve(*capability, Kwargs{{"query", Value()}, {"filters", filter}, {"options", limit(1)}})),
        std::vector<std::string>{"n"});
    // No filter and no limit: everything, past the default limit.
    EXPECT_EQ(retrieve(*capability, Kwargs{}).size(), 5u);
  }
  EXPECT_EQ(invoker->single_calls, 0);  // nothing to embed
}

// Filter-only look-ups by id take the id index; each must answer exactly what the row scan answers
// for the same clause (wrapped in an AND, which the index does not take).
TEST_F(VectorStoreTest, IdLookupsWithoutQueryAgreeWithTheScan) {
  // Replaces "ne" before the cases, so the "replaced id" case must return the new metadata at the
  // old row.
  zorv_host::run(store->add_chunks({make_chunk("ne", "north-east-ish", Json{{"kind", "replaced"}})}));
  struct Case {
    const char* name;
    std::shared_ptr<F::FilterClause> filter;
    std::optional<std::int64_t> limit;
    std::vector<std::string> expected;
  };
  // Duplicates, missing ids and non-string values in in_ are dropped, and results follow insertion
  // order, not the list's order; ne is not eq or in_, so it goes to the row scan.
  const Case cases[] = {
      {"eq id", F::eq("id", "s"), {}, {"s"}},
      {"eq _id, missing", F::eq("_id", "missing"), {}, {}},
      {"eq non-string", F::eq("id", 5), {}, {}},
      {"in_ in insertion order, once each",
       F::in_("_id", List{"n2", "s", "n", "s", "missing", 7}),
       {},
       {"n", "s", "n2"}},
      {"in_ under a limit", F::in_("id", List{"n2", "s", "n"}), 2, {"n", "s"}},
      {"in_ of a replaced id", F::in_("id", List{"ne"}), {}, {"ne"}},
      {"in_ empty", F::in_("id", List{}), {}, {}},
      {"ne is scanned", F::ne("id", "s"), {}, {"n", "ne", "e", "n2"}},
  };
  // With no limit the options are None, and a filter-only retrieve returns every match.
  for (const auto& c : cases) {
    Value options = c.limit ? limit(*c.limit) : Value();
    auto indexed = retrieve(store->fulltext(), Kwargs{{"filters", c.filter}, {"options", options}});
    // The same clause inside a QueryFilter is not an eq or in_ node, so this call answers by
    // scanning the rows.
    auto scanned = retrieve(
        store->fulltext(),
        Kwargs{{"filters", std::make_shared<F::QueryFilter>(std::vector<F::FilterNodePtr>{c.filter})},
               {"options", options}});
    EXPECT_EQ(ids(indexed), c.expected) << c.name;
    EXPECT_EQ(ids(indexed), ids(scanned)) << c.name;
    // Comparing metadata as well shows the index finds the replaced row's current data, not a
    // stale copy.
    for (std::size_t i = 0; i < indexed.size() && i < scanned.size(); ++i) {
      EXPECT_EQ(indexed[i]->metadata, scanned[i]->metadata) << c.name;
      EXPECT_FALSE(indexed[i]->score.has_value()) << c.name;
    }
  }
}

// "w" has content "north", so it ties n and n2 at similarity 1; being inserted last, it does not
// displace "n" under limit 1.
TEST_F(VectorStoreTest, ResultsAreNewChunksEachTime) {
  auto added = make_chunk("w", "north", Json{{"k", 1}});
  zorv_host::run(store->add_chunks({added}));
  auto first = retrieve(store->vector(), Kwargs{{"query", "north"}, {"options", limit(1)}});
  auto second = retrieve(store->vector(), Kwargs{{"query", "north"}, {"options", limit(1)}});
  ASSERT_EQ(ids(first), std::vector<std::string>{"n"});
  // Two searches for the same row give two distinct Chunk objects.
  EXPECT_NE(first[0], second[0]);
  auto w = retrieve(store->vector(), Kwargs{{"filters", F::eq("id", "w")}});
  ASSERT_EQ(w.size(), 1u);
  // The stored chunk is the store's own copy; the caller's object is neither returned nor given a
  // score.
  EXPECT_NE(w[0], added);
  EXPECT_FALSE(added->score.has_value());

  // Changing a result or the caller's chunk changes nothing stored.
  first[0]->metadata["kind"] = "changed";
  // Changing the caller's chunk after add_chunks must not reach the stored content.
  added->content = "changed";
  EXPECT_EQ(retrieve(store->vector(), Kwargs{{"query", "north"}, {"options", limit(1)}})[0]->metadata["kind"],
            "pole");
  EXPECT_EQ(retrieve(store->vector(), Kwargs{{"filters", F::eq("id", "w")}})[0]->content, "north");
}

// Each bad call is tried on all three capabilities, and the TypeError text must match exactly.
TEST_F(VectorStoreTest, RejectsUnknownKeywordsAndWrongTypes) {
  struct Case {
    Kwargs kwargs;
    const char* message;
  };
  const Case cases[] = {
      {Kwargs{{"query", "north"}, {"threshold", 0.5}},
       "retrieve() got an unexpected keyword argument 'threshold'"},
      {Kwargs{{"query", 3}}, "retrieve() argument 'query' must be str or None, not int"},
      {Kwargs{{"filters", "kind=pole"}},
       "retrieve() argument 'filters' must be FilterClause, QueryFilter or None, not str"},
      {Kwargs{{"options", Value(List{5})}},
       "retrieve() argument 'options' must be QueryOptions or None, not list"},
      {Kwargs{{"options", F::eq("a", 1)}},
       "retrieve() argument 'options' must be QueryOptions or None, not FilterClause"},
  };
  for (const auto& c : cases) {
    for (auto* capability : {&store->vector(), &store->fulltext(), &store->hybrid()}) {
      // The message is checked, so the store must throw TypeError itself; any other exception
      // escapes and fails the test.
      try {
        retrieve(*capability, c.kwargs);
        ADD_FAILURE() << "accepted: " << c.message;
      } catch (const zorv_host::TypeError& e) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
}

// "s" now embeds like "due north" (similarity 1) but keeps its fourth place, so the three ties
// order as n, s, n2.
TEST_F(VectorStoreTest, ReplacingAnIdKeepsItsPlace) {
  zorv_host::run(store->add_chunks({make_chunk("s", "due north", Json{{"v", 2}})}));
  EXPECT_EQ(store->size(), 5u);
  auto result = retrieve(store->vector(), Kwargs{{"query", "north"}, {"options", limit(3)}});
  EXPECT_EQ(ids(result), (std::vector<std::string>{"n", "s", "n2"}));
  EXPECT_EQ(result[1]->metadata, (Json{{"v", 2}}));
  // Within one call the last chunk with an id wins.
  zorv_host::run(store->add_chunks({make_chunk("x", "east"), make_chunk("x", "north")}));
  // The two "x" chunks in one call add one row, not two.
  EXPECT_EQ(store->size(), 6u);
  EXPECT_EQ(retrieve(store->vector(), Kwargs{{"filters", F::eq("id", "x")}})[0]->content, "north");
}

// "short" yields a 2-long vector where 3 is expected, and "nan" a vector with NaN; both adds must
// fail with ValueError.
TEST_F(VectorStoreTest, FailedAddStoresNothing) {
  auto bad = std::make_shared<TableEMInvoker>(
      std::map<std::string, std::vector<float>>{{"ok", {1, 0, 0}}, {"short", {1, 0}}, {"nan", {NAN, 0, 0}}});
  // The first add fixes the store's dimension at 3.
  InMemoryDataStore other(bad);
  zorv_host::run(other.add_chunks({make_chunk("a", "ok")}));
  try {
    zorv_host::run(other.add_chunks({make_chunk("b", "ok"), make_chunk("c", "short")}));
    FAIL() << "a shorter embedding was stored";
  } catch (const zorv_host::ValueError& e) {
    EXPECT_STREQ(e.what(), "embedding dimension mismatch: expected 3, got 2");
  }
  // A NaN embedding is rejected even though its length fits.
  EXPECT_THROW(zorv_host::run(other.add_chunks({make_chunk("d", "nan")})), zorv_host::ValueError);
  // A null chunk fails the whole call, so "e" in the same call is not stored either.
  EXPECT_THROW(zorv_host::run(other.add_chunks({make_chunk("e", "ok"), nullptr})), zorv_host::TypeError);
  // Only "a" survives: "b" fell with its failing call.
  EXPECT_EQ(other.size(), 1u);
  EXPECT_EQ(retrieve(other.vector(), Kwargs{}).size(), 1u);
  // The query's 2-long embedding does not fit the 3-long rows, so the search raises ValueError.
  EXPECT_THROW(retrieve(other.vector(), Kwargs{{"query", "short"}}), zorv_host::ValueError);
}

// The first add waits 30 ms in its batch call and the second not at all; with calls taking turns,
// the second still commits last.
TEST_F(VectorStoreTest, OfTwoConcurrentAddsOfOneIdTheLaterWins) {
  // The first call's embedding takes longer, so it would finish last if calls did not take turns.
  invoker->batch_delays = {std::chrono::milliseconds(30), std::chrono::milliseconds(0)};
  // The store is passed as a parameter, so the coroutine frame owns its own shared_ptr instead of
  // borrowing from the temporary lambda.
  zorv_host::run([](std::shared_ptr<InMemoryDataStore> s) -> Task<void> {
    std::vector<Task<void>> adds;
    adds.push_back(s->add_chunks({make_chunk("x", "east", Json{{"call", 1}})}));
    adds.push_back(s->add_chunks({make_chunk("x", "north", Json{{"call", 2}})}));
    co_await zorv_host::gather(std::move(adds));
  }(store));
  auto stored = retrieve(store->vector(), Kwargs{{"filters", F::eq("id", "x")}});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]->content, "north");
  EXPECT_EQ(stored[0]->metadata, (Json{{"call", 2}}));
  // The vector and the index follow the winner too.
  EXPECT_EQ(ids(retrieve(store->vector(), Kwargs{{"query", "north"}, {"options", limit(3)}})),
            (std::vector<std::string>{"n", "n2", "x"}));
}

// Each query embedding sleeps 5 ms, so the four searches are all under way together.
TEST_F(VectorStoreTest, ConcurrentQueriesOnOneLoop) {
  invoker->delay = std::chrono::milliseconds(5);
  auto results =
      zorv_host::run([](std::shared_ptr<InMemoryDataStore> s) -> Task<std::vector<std::vector<ChunkPtr>>> {
        std::vector<Task<std::vector<ChunkPtr>>> tasks;
        tasks.push_back(s->vector().retrieve(Kwargs{{"query", "north"}, {"options", limit(1)}}));
        tasks.push_back(s->vector().retrieve(Kwargs{{"query", "south"}, {"options", limit(1)}}));
        // A hybrid search runs beside the vector ones and must return its own answer.
        tasks.push_back(s->hybrid().retrieve(Kwargs{{"query", "east"}, {"options", limit(1)}}));
        tasks.push_back(s->vector().retrieve(Kwargs{{"query", "north"}, {"options", limit(1)}}));
        co_return co_await zorv_host::gather(std::move(tasks));
      }(store));
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(ids(results[0]), std::vector<std::string>{"n"});
  EXPECT_EQ(ids(results[1]), std::vector<std::string>{"s"});
  EXPECT_EQ(ids(results[2]), std::vector<std::string>{"e"});
  EXPECT_EQ(ids(results[3]), std::vector<std::string>{"n"});
  // The same query run twice still yields distinct Chunk objects.
  EXPECT_NE(results[0][0], results[3][0]);
  // One single embedding per query: concurrent queries are not merged into a batch.
  EXPECT_EQ(invoker->single_calls, 4);
}

TEST(InMemoryDataStoreTest, Bm25RanksByHandComputedScores) {
  InMemoryDataStore store(std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>(16));
  zorv_host::run(store.add_chunks({
      make_chunk("d1", "Apple banana"),
      make_chunk("d2", "apple, APPLE cherry"),
      make_chunk("d3", "cherry date"),
      make_chunk("d4", "banana"),
  }));
  // N = 4, average length 2; "apple" and "cherry" are each in 2 documents: idf = ln(1 + 2.5 / 2.5).
  // d1: apple tf 1, length 2 -> 1 * 2.2 / (1 + 1.2 * 1) = 1.
  // d2: length 3, norm = 0.25 + 0.75 * 1.5 = 1.375; apple tf 2 -> 4.4 / 3.65; cherry tf 1 -> 2.2 / 2.65.
  // d3: cherry tf 1, length 2 -> 1. d4 holds neither and is left out. d1 and d3 tie: insertion order.
  const double idf = std::log(2.0);
  // "apple" appears twice in the query but counts once; d2's score is the sum of its apple and
  // cherry terms.
  auto result = retrieve(store.fulltext(), Kwargs{{"query", "apple cherry apple"}});
  ASSERT_EQ(ids(result), (std::vector<std::string>{"d2", "d1", "d3"}));
  EXPECT_NEAR(*result[0]->score, idf * (4.4 / 3.65 + 2.2 / 2.65), 1e-9);
  EXPECT_NEAR(*result[1]->score, idf, 1e-9);
  EXPECT_NEAR(*result[2]->score, idf, 1e-9);

  // "cherry" alone: once in each, the shorter d3 wins.
  EXPECT_EQ(ids(retrieve(store.fulltext(), Kwargs{{"query", "cherry"}, {"options", limit(1)}})),
            std::vector<std::string>{"d3"});
  // With d3 filtered out, d2 is the only other row holding "cherry".
  EXPECT_EQ(ids(retrieve(store.fulltext(), Kwargs{{"query", "cherry"}, {"filters", F::ne("id", "d3")}})),
            std::vector<std::string>{"d2"});
  // An empty string is still a query: it has no tokens, so it matches nothing rather than falling
  // back to a filter-only look-up.
  EXPECT_TRUE(retrieve(store.fulltext(), Kwargs{{"query", "kiwi"}}).empty());
  EXPECT_TRUE(retrieve(store.fulltext(), Kwargs{{"query", ""}}).empty());

  // A replaced chunk leaves the index: its old words no longer find it, its new ones do.
  zorv_host::run(store.add_chunks({make_chunk("d2", "kiwi")}));
  // After the replacement "apple" and "cherry" each occur in one row; d1 and d3 both have length 2
  // and the same idf, so they tie and keep insertion order.
  EXPECT_EQ(ids(retrieve(store.fulltext(), Kwargs{{"query", "apple cherry"}})),
            (std::vector<std::string>{"d1", "d3"}));
  EXPECT_EQ(ids(retrieve(store.fulltext(), Kwargs{{"query", "kiwi"}})), std::vector<std::string>{"d2"});
}

// A filter node of a kind the store does not know.
class UnknownFilter : public core::filters::FilterNode {
 public:
  // Only the type name is given: the store has no rule for this node and rejects it.
  std::string type_name() const override { return "UnknownFilter"; }
};

// The failing search must leave no partial scores behind in the store's reused score buffer, which
// must be zero between queries.
TEST(InMemoryDataStoreTest, FullTextFailureLeavesNoScoreBehind) {
  InMemoryDataStore store(std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>(16));
  zorv_host::run(
      store.add_chunks({make_chunk("a", "apple pie"), make_chunk("b", "apple"), make_chunk("c", "pie")}));
  // Scores before and after the failure must match exactly; leftovers in the buffer would raise
  // some of them.
  const auto before = retrieve(store.fulltext(), Kwargs{{"query", "apple pie"}});
  EXPECT_THROW(retrieve(store.fulltext(), Kwargs{{"query", "apple pie"},
                                                 {"filters", Value(std::make_shared<UnknownFilter>())}}),
               zorv_host::TypeError);
  const auto after = retrieve(store.fulltext(), Kwargs{{"query", "apple pie"}});
  ASSERT_EQ(ids(after), ids(before));
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(*after[i]->score, *before[i]->score) << i;
}

// Worked fusion with weights 0.5 and k 60: the vector ranks are a 1, b 2, z 3, and the full-text
// rank is z 1, so z = 0.5/63 + 0.5/61, a = 0.5/61 and b = 0.5/62.
TEST(InMemoryDataStoreTest, HybridFusesBothRankingsByWeightedReciprocalRank) {
  auto invoker = std::make_shared<TableEMInvoker>(std::map<std::string, std::vector<float>>{
      {"zebra", {1, 0}},
      {"alpha", {1, 0.1f}},       // vector rank 1
      {"beta", {1, 0.5f}},        // vector rank 2
      {"zebra stripes", {0, 1}},  // vector rank 3, the only full-text match
  });
  auto add = [&](InMemoryDataStore& store) {
    zorv_host::run(store.add_chunks(
        {make_chunk("a", "alpha"), make_chunk("b", "beta"), make_chunk("z", "zebra stripes")}));
  };
  InMemoryDataStore fused(invoker);
  add(fused);
  auto result = retrieve(fused.hybrid(), Kwargs{{"query", "zebra"}});
  ASSERT_EQ(ids(result), (std::vector<std::string>{"z", "a", "b"}));
  EXPECT_NEAR(*result[0]->score, 0.5 / 63 + 0.5 / 61, 1e-12);
  EXPECT_NEAR(*result[1]->score, 0.5 / 61, 1e-12);
  EXPECT_NEAR(*result[2]->score, 0.5 / 62, 1e-12);
  // With limit 1 only the fused top chunk, z, is returned.
  EXPECT_EQ(ids(retrieve(fused.hybrid(), Kwargs{{"query", "zebra"}, {"options", limit(1)}})),
            std::vector<std::string>{"z"});
  // Filtering z out before ranking leaves a and b in their fused order.
  EXPECT_EQ(ids(retrieve(fused.hybrid(), Kwargs{{"query", "zebra"}, {"filters", F::ne("id", "z")}})),
            (std::vector<std::string>{"a", "b"}));

  // The weights and the rank constant are the store's configuration.
  InMemoryDataStore vector_only(invoker,
                                {.vector_weight = 1.0, .fulltext_weight = 0.0, .rank_constant = 0.0});
  // With weight 1, weight 0 and k 0, fusion gives the vector ranks back: a 1/1, b 1/2, z 1/3, and
  // z's full-text rank adds 0.
  add(vector_only);
  result = retrieve(vector_only.hybrid(), Kwargs{{"query", "zebra"}});
  ASSERT_EQ(ids(result), (std::vector<std::string>{"a", "b", "z"}));
  EXPECT_NEAR(*result[0]->score, 1.0, 1e-12);
  EXPECT_NEAR(*result[2]->score, 1.0 / 3, 1e-12);
}

TEST(InMemoryDataStoreTest, CapabilitySubsetAndOptionChecks) {
  auto invoker = std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>();
  // Only vector and full text are registered here, so asking for hybrid throws RuntimeError.
  InMemoryDataStore store(invoker, {.capabilities = {CapabilityType::VECTOR, CapabilityType::FULLTEXT}});
  EXPECT_EQ(store.type_name(), "InMemoryDataStore");
  EXPECT_EQ(store.registered_capabilities().to_string(), "[vector, fulltext]");
  EXPECT_THROW(store.hybrid(), zorv_host::RuntimeError);

  const double inf = INFINITY;
  // Each entry breaks one rule: negative, both weights 0, NaN, infinite, or b above 1.
  const InMemoryDataStore::Options bad[] = {
      {.vector_weight = -0.1},  {.vector_weight = 0.0, .fulltext_weight = 0.0},
      {.fulltext_weight = NAN}, {.rank_constant = -1},
      {.bm25_k1 = -0.5},        {.bm25_b = 1.5},
      {.vector_weight = inf},   {.fulltext_weight = inf},
      {.rank_constant = inf},   {.rank_constant = NAN},
      {.bm25_k1 = inf},         {.bm25_k1 = NAN},
      {.bm25_b = NAN},
  };
  for (const auto& options : bad) EXPECT_THROW(InMemoryDataStore(invoker, options), zorv_host::ValueError);
  // The message is checked for one case, the infinite k1.
  try {
    InMemoryDataStore store_of_inf(invoker, {.bm25_k1 = inf});
    ADD_FAILURE() << "no error";
  } catch (const zorv_host::ValueError& e) {
    EXPECT_STREQ(e.what(), "`bm25_k1` must be finite and non-negative");
  }
  // A null invoker is rejected at construction.
  EXPECT_THROW(InMemoryDataStore(nullptr), zorv_host::ValueError);
}

// Words must split at curly quotes, an em dash and a no-break space, and case must fold beyond
// ASCII, so "École" is found by "école" and "ÉCOLE".
TEST(InMemoryDataStoreTest, FullTextFindsWordsBesideUnicodePunctuationAndFoldsCase) {
  InMemoryDataStore store(std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>(32));
  zorv_host::run(store.add_chunks({
      make_chunk("quote", "The \u201cwarranty\u201d ends after a year."),
      make_chunk("dash", "See the clause\u2014it is short."),
      make_chunk("nbsp", "The trail is 12\u00a0km long."),
      make_chunk("ecole", "\u00c9cole normale"),
      make_chunk("other", "Nothing to see here."),
  }));
  const std::pair<const char*, const char*> cases[] = {{"warranty", "quote"},
                                                       {"clause", "dash"},
                                                       {"km", "nbsp"},
                                                       {"\u00e9cole", "ecole"},
                                                       {"\u00c9COLE", "ecole"}};
  for (const auto& [query, id] : cases) {
    EXPECT_EQ(ids(retrieve(store.fulltext(), Kwargs{{"query", query}})), std::vector<std::string>{id})
        << query;
  }
}

// Each chunk is one distinct word of length 1 and equal idf, so all 20000 rows score the same and
// return in insertion order.
TEST(InMemoryDataStoreTest, QueryWithManyDistinctWords) {
  // One word per chunk; the query names every word, each twice. Each word counts once.
  constexpr int kWords = 20000;
  InMemoryDataStore store(std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>(8));
  std::vector<ChunkPtr> chunks;
  std::string query;
  for (int i = 0; i < kWords; ++i) {
    chunks.push_back(make_chunk("c" + std::to_string(i), "w" + std::to_string(i)));
    query += "w" + std::to_string(i) + " w" + std::to_string(i) + " ";
  }
  zorv_host::run(store.add_chunks(std::move(chunks)));
  // The limit equals the word count, so every row must come back despite each word appearing twice
  // in the query.
  auto result = retrieve(store.fulltext(), Kwargs{{"query", query}, {"options", limit(kWords)}});
  ASSERT_EQ(result.size(), static_cast<std::size_t>(kWords));
  // Equal scores: insertion order.
  EXPECT_EQ(result.front()->id, "c0");
  EXPECT_EQ(result.back()->id, "c" + std::to_string(kWords - 1));
  EXPECT_DOUBLE_EQ(*result.front()->score, *result.back()->score);
}

// Many chunks: enough work that the store must hand the loop turns while it adds them.
std::vector<ChunkPtr> many_chunks(std::size_t count) {
  std::vector<ChunkPtr> chunks;
  for (std::size_t i = 0; i < count; ++i) {
    // Every content contains "indexing", so a full-text search for it finds each committed chunk;
    // that is how the watcher counts what it can see.
    chunks.push_back(make_chunk("c" + std::to_string(i), "chunk number " + std::to_string(i) +
                                                             " about the slow and patient work of indexing"));
  }
  return chunks;
}

// Shared by pointer between the adding task and the watcher; it lives in add_while_watching's
// frame, which outlasts both.
struct AddWatch {
  bool done = false;
  int ticks = 0;         // turns the watcher got while the add ran
  std::size_t seen = 0;  // most chunks a search found meanwhile
};

// Marks the add finished, which ends the watcher's loop.
Task<int> add_all(std::shared_ptr<InMemoryDataStore> store, std::size_t count, AddWatch* watch) {
  co_await store->add_chunks(many_chunks(count));
  watch->done = true;
  co_return 0;
}

Kwargs watch_query() { return Kwargs{{"query", "indexing"}}; }

// Takes every turn the loop offers while the add runs.
Task<int> watch_add(std::shared_ptr<InMemoryDataStore> store, AddWatch* watch) {
  // Sleeping for zero yields one turn; done is checked again after waking, since the add may have
  // finished during that turn.
  while (!watch->done) {
    co_await zorv_host::sleep(zorv_host::Duration::zero());
    if (watch->done) break;
    ++watch->ticks;
    auto found = co_await store->fulltext().retrieve(watch_query());
    watch->seen = std::max(watch->seen, found.size());
  }
  co_return 0;
}

// Both tasks run together on the loop, each with a pointer to this frame's watch.
Task<AddWatch> add_while_watching(std::shared_ptr<InMemoryDataStore> store, std::size_t count) {
  AddWatch watch;
  co_await zorv_host::gather(add_all(store, count, &watch), watch_add(store, &watch));
  co_return watch;
}

TEST(InMemoryDataStoreTest, AddingManyChunksLetsOtherTasksRunAndHonoursDeadlines) {
  auto invoker = std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>(256);
  auto store = std::make_shared<InMemoryDataStore>(invoker);
  // A watcher runs beside the add: it gets turns while the add is under way, and searches made
  // meanwhile see none of the new chunks.
  const AddWatch watch = zorv_host::run(add_while_watching(store, 20000));
  // ticks > 0 shows the add yielded; seen == 0 shows that none of the new chunks were visible
  // before the add finished.
  const int ticks = watch.ticks;
  const std::size_t seen_during_add = watch.seen;
  EXPECT_GT(ticks, 0);
  EXPECT_EQ(seen_during_add, 0u);
  EXPECT_EQ(store->size(), 20000u);

  // A deadline cancels a long add, which then stores nothing. The deadline has passed when the add
  // first hands the loop a turn, so the add is cut at its next turn, whenever that comes.
  auto other = std::make_shared<InMemoryDataStore>(invoker);
  // A zero deadline has passed by the add's first turn, so wait_for cancels it there and raises
  // TimeoutError.
  EXPECT_THROW(
      zorv_host::run(zorv_host::wait_for(other->add_chunks(many_chunks(20000)), zorv_host::Duration::zero())),
      zorv_host::TimeoutError);
  EXPECT_EQ(other->size(), 0u);
  // The store is usable afterwards.
  zorv_host::run(other->add_chunks(many_chunks(3)));
  EXPECT_EQ(other->size(), 3u);

  // The hashing embedder's own batch form yields too.
  EXPECT_THROW(zorv_host::run(
                   zorv_host::wait_for(invoker->invoke(std::vector<std::string>(50000, "some text to embed")),
                                       zorv_host::Duration::zero())),
               zorv_host::TimeoutError);
}

// Twenty queries, more than the eight the vector capability scores in one pass, checked against
// single searches on both capabilities.
TEST(InMemoryDataStoreTest, BatchVectorSearchEqualsSingleSearches) {
  auto store =
      std::make_shared<InMemoryDataStore>(std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>(96));
  std::vector<ChunkPtr> chunks;
  const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon",
                         "zeta",  "eta",  "theta", "iota",  "kappa"};
  for (int i = 0; i < 400; ++i) {
    // Each content takes three words picked by i, 7i and 3i modulo 10, so rows share words in
    // varied mixes and many scores tie.
    chunks.push_back(make_chunk(
        "c" + std::to_string(i),
        std::string(words[i % 10]) + " " + words[(i * 7) % 10] + " " + words[(i * 3) % 10], Json{{"n", i}}));
  }
  zorv_host::run(store->add_chunks(std::move(chunks)));
  std::vector<std::string> queries;
  for (int i = 0; i < 19; ++i) queries.push_back(std::string(words[i % 10]) + " " + words[(i * 3 + 1) % 10]);
  queries.push_back("");  // no words: every score is 0
  // Every query is run once without a filter and once with one.
  for (const auto& filter : {Value(), Value(F::lt("n", 150))}) {
    for (auto* capability : {&store->vector(), &store->fulltext()}) {
      auto batch = zorv_host::run(
          capability->retrieve_batch(queries, Kwargs{{"filters", filter}, {"options", limit(7)}}));
      ASSERT_EQ(batch.size(), queries.size());
      for (std::size_t q = 0; q < queries.size(); ++q) {
        auto single =
            retrieve(*capability, Kwargs{{"query", queries[q]}, {"filters", filter}, {"options", limit(7)}});
        ASSERT_EQ(ids(batch[q]), ids(single)) << queries[q];
        // Batch scores must equal single scores exactly, not just nearly.
        for (std::size_t i = 0; i < single.size(); ++i) EXPECT_EQ(*batch[q][i]->score, *single[i]->score);
      }
    }
  }
  // retrieve_batch takes its queries separately, so a "query" keyword is a TypeError.
  EXPECT_THROW(zorv_host::run(store->vector().retrieve_batch(queries, Kwargs{{"query", "x"}})),
               zorv_host::TypeError);
  EXPECT_THROW(zorv_host::run(store->fulltext().retrieve_batch(queries, Kwargs{{"query", "x"}})),
               zorv_host::TypeError);
  // An empty batch gives an empty result.
  EXPECT_TRUE(zorv_host::run(store->vector().retrieve_batch({}, Kwargs{})).empty());
}

TEST(InMemoryDataStoreTest, EndToEndWithTheHashingEmbedder) {
  InMemoryDataStore store(std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>());
  zorv_host::run(store.add_chunks({
      make_chunk("pw", "To reset your password, open the account settings page."),
      make_chunk("rev", "Quarterly revenue grew by twelve percent in Europe."),
      make_chunk("cat", "The cat sat on the warm mat all afternoon."),
  }));
  for (auto* capability : {&store.vector(), &store.fulltext(), &store.hybrid()}) {
    // Each capability must rank the password chunk first for a question that shares "reset" and
    // "password" with it.
    auto result = retrieve(*capability, Kwargs{{"query", "How do I reset my password?"}});
    ASSERT_FALSE(result.empty());
    EXPECT_EQ(result[0]->id, "pw");
  }
}

}  // namespace
}  // namespace zorv_datastore::data_store
