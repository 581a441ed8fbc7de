/*
 * Tests the reranker base through a probe subclass. The probe records what reaches `_rerank` and
 * answers with the chunks reversed, so the result order shows that the hook's answer, not the
 * input order, comes back. The tests drive both roads, the framework `run` with keyword input and
 * a direct `rerank`, checking which error each bad input raises and that the hook then never runs.
 * Further tests cover the start and finish event texts, through the formatters alone and through
 * an emitter attached to a real run, and the ordering helpers in `detail`.
 */
#include "zorv_retrieval/reranker/reranker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <type_traits>

#include "zorv_core/testing/capturing_event_emitter.hpp"
#include "zorv_core/utils/chunk_message.hpp"

namespace zorv_retrieval::reranker {
namespace {

using testing::StrEq;
using testing::ThrowsMessage;
using zorv_core::schema::Chunk;
using zorv_core::schema::make_chunk;
using zorv_host::Kwargs;
using zorv_host::List;
using zorv_host::Task;
using zorv_host::Value;

// The expected messages are compared whole with StrEq, so any change of wording in the base must
// be repeated here.
constexpr const char* kRunChunksMessage =
    "The input kwargs for reranker must include a `chunks` key with a `list` of chunks.";
constexpr const char* kRunQueryMessage =
    "The input kwargs for reranker must include a non-empty `query` key of type `str`.";
constexpr const char* kChunksMessage = "The chunks for reranker must be a `list` of chunks.";
constexpr const char* kQueryMessage = "The query for reranker must be a non-empty `str`.";

// Records what reaches `_rerank` and answers with the chunks reversed.
class ProbeReranker : public BaseReranker {
 public:
  std::string type_name() const override { return "ProbeReranker"; }

  // Counts entries into `_rerank`; tests read it to prove a refused input never reached the hook.
  int calls = 0;
  std::vector<ChunkPtr> received_chunks;
  // The address of the vector's buffer on entry; matching the caller's buffer shows the list was
  // moved through, not copied.
  const ChunkPtr* received_buffer = nullptr;
  std::optional<std::string> received_query;
  // Makes `_validate_input` throw a KeyError, used to test the order of the checks.
  bool refuse_input = false;
  // Makes `_rerank` call up to the base hook, which throws NotImplementedError.
  bool call_up = false;

  // Exposes the protected flag so tests can switch off the query demand.
  void require_query(bool on) { _require_query = on; }
  using BaseReranker::_contains_invalid_element;
  using BaseReranker::_format_input_event;
  using BaseReranker::_format_output_event;

 protected:
  Task<std::vector<ChunkPtr>> _rerank(std::vector<ChunkPtr> chunks,
                                      std::optional<std::string> query) override {
    ++calls;
    // Taken before the copy on the next line, since that copy has a buffer of its own.
    received_buffer = chunks.data();
    received_chunks = chunks;
    received_query = query;
    // The recorded values stay set even though this path throws.
    if (call_up) co_return co_await BaseReranker::_rerank(std::move(chunks), std::move(query));
    // Reversing makes the output differ from the input, so a test can tell that the hook's result
    // came back unchanged.
    std::reverse(chunks.begin(), chunks.end());
    co_return chunks;
  }
  void _validate_input(const Kwargs&) const override {
    if (refuse_input) throw zorv_host::KeyError("'refused'");
  }
};

// The base cannot be instantiated without an override of `_rerank`.
static_assert(std::is_abstract_v<BaseReranker>, "a reranker must supply _rerank");

// Drives the framework road through the component's public `run` and blocks until the task
// finishes.
Value run(ProbeReranker& reranker, Kwargs kwargs) { return zorv_host::run(reranker.run(std::move(kwargs))); }

// Two distinct chunks, so a reversal is visible.
std::vector<ChunkPtr> sample_chunks() { return {make_chunk("a", "alpha"), make_chunk("b", "beta")}; }

TEST(BaseRerankerRun, HandsTheChunksAndTheUnstrippedQueryToRerank) {
  ProbeReranker probe;
  auto chunks = sample_chunks();
  // The extra "ignored" key passes without effect, and the query keeps its padding all the way to
  // the hook.
  Value result =
      run(probe, {{"chunks", Value(zorv_host::to_value(chunks))}, {"query", "  padded \n"}, {"ignored", 3}});
  EXPECT_EQ(probe.received_chunks, chunks);
  EXPECT_EQ(probe.received_query, "  padded \n");
  const List& out = result.as_list();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].as<Chunk>(), chunks[1]);  // the very objects, in `_rerank`'s order
  EXPECT_EQ(out[1].as<Chunk>(), chunks[0]);
}

TEST(BaseRerankerRun, AnEmptyListReachesRerank) {
  ProbeReranker probe;
  // An empty list is a valid list of chunks, so the hook still runs once.
  Value result = run(probe, {{"chunks", List{}}, {"query", "q"}});
  EXPECT_EQ(probe.calls, 1);
  EXPECT_TRUE(probe.received_chunks.empty());
  EXPECT_TRUE(result.as_list().empty());
}

TEST(BaseRerankerRun, RefusesBadChunksBeforeLookingAtTheQuery) {
  const Value chunk(make_chunk("a", "alpha"));
  // The last case also lacks a query, yet the chunks message appears, showing the chunk check runs
  // first.
  const std::vector<Kwargs> cases = {
      {{"query", "q"}},                                    // no chunks
      {{"chunks", Value()}, {"query", "q"}},               // None
      {{"chunks", "a, b"}, {"query", "q"}},                // a string
      {{"chunks", chunk}, {"query", "q"}},                 // one chunk, not a list
      {{"chunks", List{chunk, "b"}}, {"query", "q"}},      // a non-chunk among chunks
      {{"chunks", List{chunk, Value()}}, {"query", "q"}},  // None among chunks
      {{"chunks", List{chunk, 1}}},                        // bad chunks and no query
  };
  for (const auto& kwargs : cases) {
    // A fresh probe per case keeps `calls` at zero unless this very case reached the hook.
    ProbeReranker probe;
    EXPECT_THAT([&] { run(probe, kwargs); }, ThrowsMessage<zorv_host::ValueError>(StrEq(kRunChunksMessage)));
    EXPECT_EQ(probe.calls, 0);
  }
}

TEST(BaseRerankerRun, RefusesAMissingNonStringOrBlankQuery) {
  const Value chunks = List{Value(make_chunk("a", "alpha"))};
  // While the demand holds, none, a number and a list fail with the same message as a missing or
  // blank query.
  const std::vector<Kwargs> cases = {
      {{"chunks", chunks}},
      {{"chunks", chunks}, {"query", Value()}},
      {{"chunks", chunks}, {"query", 42}},
      {{"chunks", chunks}, {"query", List{"q"}}},
      {{"chunks", chunks}, {"query", ""}},
      {{"chunks", chunks}, {"query", " \t\n"}},
      {{"chunks", chunks}, {"query", "\u3000\u00a0"}},  // the host's Unicode white space
  };
  for (const auto& kwargs : cases) {
    ProbeReranker probe;
    EXPECT_THAT([&] { run(probe, kwargs); }, ThrowsMessage<zorv_host::ValueError>(StrEq(kRunQueryMessage)));
    EXPECT_EQ(probe.calls, 0);
  }
}

TEST(BaseRerankerRun, ValidateInputRunsFirst) {
  ProbeReranker probe;
  probe.refuse_input = true;
  // Empty kwargs would otherwise fail the chunk check with a ValueError, so a KeyError proves
  // `_validate_input` ran first.
  EXPECT_THROW(run(probe, {}), zorv_host::KeyError);  // before the chunk check
  EXPECT_EQ(probe.calls, 0);
}

TEST(BaseRerankerRun, WithoutTheQueryDemandAnyStringOrNoQueryPasses) {
  ProbeReranker probe;
  probe.require_query(false);
  // With no query key, the hook receives nullopt.
  run(probe, {{"chunks", List{}}});
  EXPECT_EQ(probe.received_query, std::nullopt);
  // Once the demand is off, a blank query passes.
  run(probe, {{"chunks", List{}}, {"query", " "}});
  EXPECT_EQ(probe.received_query, " ");
  // A query that is neither a string nor None has no typed form.
  EXPECT_THAT(
      [&] {
        run(probe, {{"chunks", List{}}, {"query", 42}});
      },
      ThrowsMessage<zorv_host::TypeError>(
          StrEq("The `query` for reranker must be a `str` or None, got int")));
  // Only two calls counted: the third run threw inside `_run` before reaching `rerank`.
  EXPECT_EQ(probe.calls, 2);
}

TEST(BaseRerankerRerank, ChecksItsArgumentsAgain) {
  ProbeReranker probe;
  // With no query argument the default is nullopt, which is refused while the demand holds.
  EXPECT_THAT([&] { zorv_host::run(probe.rerank(sample_chunks())); },
              ThrowsMessage<zorv_host::ValueError>(StrEq(kQueryMessage)));
  EXPECT_THAT([&] { zorv_host::run(probe.rerank(sample_chunks(), "\n ")); },
              ThrowsMessage<zorv_host::ValueError>(StrEq(kQueryMessage)));
  EXPECT_THAT(
      [&] {
        // A single null among the chunks fails even with a valid query.
        zorv_host::run(probe.rerank({make_chunk("a", ""), nullptr}, "q"));
      },
      ThrowsMessage<zorv_host::ValueError>(StrEq(kChunksMessage)));
  EXPECT_THAT([&] { zorv_host::run(probe.rerank({nullptr})); },  // the chunk check comes first
              ThrowsMessage<zorv_host::ValueError>(StrEq(kChunksMessage)));
  EXPECT_EQ(probe.calls, 0);

  probe.require_query(false);
  // With the demand off, a call without a query reaches the hook.
  zorv_host::run(probe.rerank(sample_chunks()));
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(probe.received_query, std::nullopt);
}

TEST(BaseRerankerRerank, PassesTheCallersListWithoutCopyingIt) {
  ProbeReranker probe;
  auto chunks = sample_chunks();
  const auto expected = chunks;
  const ChunkPtr* buffer = chunks.data();
  // Moving the vector in keeps its buffer, which `_rerank` then sees at the same address.
  auto result = zorv_host::run(probe.rerank(std::move(chunks), " q "));
  EXPECT_EQ(probe.received_buffer, buffer);
  EXPECT_EQ(probe.received_query, " q ");
  EXPECT_EQ(result, (std::vector<ChunkPtr>{expected[1], expected[0]}));
}

TEST(BaseRerankerRerank, FailuresOfTheHookPassUnchanged) {
  ProbeReranker probe;
  probe.call_up = true;
  // Both roads pass the hook's NotImplementedError through unchanged.
  EXPECT_THROW(zorv_host::run(probe.rerank(sample_chunks(), "q")), zorv_host::NotImplementedError);
  EXPECT_THROW(run(probe, {{"chunks", List{}}, {"query", "q"}}), zorv_host::NotImplementedError);
}

TEST(BaseRerankerEvents, StartTextQuotesTheQueryAndListsOnlyAllChunkLists) {
  ProbeReranker probe;
  const auto a = make_chunk("a", "alpha", zorv_host::Json::object(), 0.5);
  const auto b = make_chunk("b", "beta");
  const std::string headline = "[Start 'ProbeReranker'] Reranking chunks using query: ";
  const std::string entries =
      zorv_core::utils::format_chunk_message(*a, 1) + zorv_core::utils::format_chunk_message(*b, 2);

  struct Case {
    Kwargs input;
    std::string expected;
  };
  // The repr follows host string quoting: double quotes when the text holds a single quote, an
  // escape for a tab. A missing query shows as None and a number shows as is.
  const std::vector<Case> cases = {
      {{{"query", "what's new"}, {"chunks", List{Value(a), Value(b)}}},
       headline + "\"what's new\"" + entries},
      {{{"chunks", List{Value(a)}}}, headline + "None" + zorv_core::utils::format_chunk_message(*a, 1)},
      {{{"query", "tab\there"}}, headline + "'tab\\there'"},
      {{{"query", 7}, {"chunks", List{}}}, headline + "7"},
      {{{"query", "q"}, {"chunks", "a"}}, headline + "'q'"},
      {{{"query", "q"}, {"chunks", List{Value(a), "b"}}}, headline + "'q'"},  // never a part of the list
  };
  for (const auto& c : cases) EXPECT_EQ(probe._format_input_event(c.input), c.expected);
}

TEST(BaseRerankerEvents, FinishTextCountsInThePluralAndListsTheChunks) {
  ProbeReranker probe;
  const auto a = make_chunk("a", "alpha");
  // Zero chunks and one chunk both take the plural "chunks".
  EXPECT_EQ(probe._format_output_event(List{}), "[Finished 'ProbeReranker'] Successfully reranked 0 chunks.");
  EXPECT_EQ(probe._format_output_event(List{Value(a)}),
            "[Finished 'ProbeReranker'] Successfully reranked 1 chunks." +
                zorv_core::utils::format_chunk_message(*a, 1));
  // A none output raises the host's len() TypeError.
  EXPECT_THAT([&] { probe._format_output_event(Value()); },
              ThrowsMessage<zorv_host::TypeError>(StrEq("object of type 'NoneType' has no len()")));
}

TEST(BaseRerankerEvents, TheFrameworkRunEmitsBothTexts) {
  ProbeReranker probe;
  auto events = std::make_shared<zorv_core::testing::CapturingEventEmitter>();
  probe.set_event_emitter(events);
  const auto a = make_chunk("a", "alpha");
  const auto b = make_chunk("b", "beta");
  // The finish text lists b before a, ranked 1 and 2, because the probe reversed them.
  run(probe, {{"chunks", List{Value(a), Value(b)}}, {"query", "q"}});
  ASSERT_EQ(events->messages().size(), 2u);
  EXPECT_EQ(events->messages()[0], "[Start 'ProbeReranker'] Reranking chunks using query: 'q'" +
                                       zorv_core::utils::format_chunk_message(*a, 1) +
                                       zorv_core::utils::format_chunk_message(*b, 2));
  EXPECT_EQ(events->messages()[1], "[Finished 'ProbeReranker'] Successfully reranked 2 chunks." +
                                       zorv_core::utils::format_chunk_message(*b, 1) +
                                       zorv_core::utils::format_chunk_message(*a, 2));
}

TEST(BaseRerankerEvents, ContainsInvalidElementStopsAtTheFirstNonChunk) {
  EXPECT_FALSE(ProbeReranker::_contains_invalid_element(List{}));
  EXPECT_FALSE(ProbeReranker::_contains_invalid_element(List{Value(make_chunk("a", ""))}));
  // A plain integer among the chunks counts as invalid.
  EXPECT_TRUE(ProbeReranker::_contains_invalid_element(List{Value(make_chunk("a", "")), 1}));
  EXPECT_TRUE(ProbeReranker::_contains_invalid_element(std::vector<ChunkPtr>{nullptr}));
}

TEST(RerankerOrdering, SortByScoreIsStableAndDescending) {
  const auto a = make_chunk("a", ""), b = make_chunk("b", ""), c = make_chunk("c", "");
  // Scores 0.1, 0.9, 0.5 order the chunks b (0.9), c (0.5), a (0.1).
  EXPECT_EQ(detail::sort_by_score_descending({a, b, c}, {0.1, 0.9, 0.5}), (std::vector<ChunkPtr>{b, c, a}));
  EXPECT_EQ(detail::sort_by_score_descending({a, b, c}, {0.5, 0.5, 0.9}), (std::vector<ChunkPtr>{c, a, b}));
  // Negative scores sort like any others: 2.0, -0.5, -1.0 gives b, c, a.
  EXPECT_EQ(detail::sort_by_score_descending({a, b, c}, {-1.0, 2.0, -0.5}), (std::vector<ChunkPtr>{b, c, a}));
  EXPECT_THAT(
      [&] {
        // Two scores for three chunks; the chunks are argument 2, so they are the longer one.
        detail::sort_by_score_descending({a, b, c}, {0.1, 0.2});
      },
      ThrowsMessage<zorv_host::ValueError>(StrEq("zip() argument 2 is longer than argument 1")));
}

TEST(RerankerOrdering, PickByIndexRefusesPositionsOutsideTheList) {
  const auto a = make_chunk("a", ""), b = make_chunk("b", "");
  // Positions 1, 0, 0 give b, a, a, so a repeated position yields the same pointer twice.
  EXPECT_EQ(detail::pick_by_index({a, b}, {1, 0, 0}), (std::vector<ChunkPtr>{b, a, a}));
  EXPECT_TRUE(detail::pick_by_index({a, b}, {}).empty());
  // 2 is one past the end and -1 is negative; both are refused even after the valid position 0.
  for (std::int64_t bad : {std::int64_t{2}, std::int64_t{-1}}) {
    EXPECT_THAT(
        [&] {
          detail::pick_by_index({a, b}, {0, bad});
        },
        ThrowsMessage<zorv_host::IndexError>(StrEq("list index out of range")));
  }
}

}  // namespace
}  // namespace zorv_retrieval::reranker
