/*
 * Exercises EnsembleRetriever over chunk pointers using scripted sub-retrievers that record every
 * call and reply with a fixed list or raise. Construction tests cover the argument checks, the
 * order they run in, and weight normalisation. Retrieval tests trace several things: how top_k
 * becomes per-member candidate counts, how ranks fuse into scores with rank constant 60, where the
 * threshold and the cut apply, and which failures collapse to an empty list with one logged error.
 * Results are driven synchronously through zorv_host::run, and LogCapture gathers the log records
 * each test checks.
 */
#include "zorv_retrieval/retriever/ensemble_retriever_v2.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "zorv_core/testing/chunks.hpp"
#include "zorv_datastore/core/filters.hpp"
#include "zorv_host/testing/errors.hpp"
#include "zorv_host/testing/timing.hpp"

namespace zorv_retrieval::retriever {
namespace {

using testing::ElementsAre;
using zorv_core::schema::Chunk;
using zorv_core::schema::ChunkPtr;
using zorv_core::schema::make_chunk;
using zorv_core::utils::LogCapture;
using zorv_core::utils::LogLevel;
using zorv_host::Kwargs;
using zorv_host::List;
using zorv_host::Task;
using zorv_host::Value;
using Ensemble = EnsembleRetriever<ChunkPtr>;

// A sub-retriever that records its calls and replies with a fixed list or an error.
class ScriptedRetriever : public BaseRetriever<std::vector<ChunkPtr>> {
 public:
  // One recorded call: the query, which is empty when the ensemble ran without one, and the
  // keywords the ensemble forwarded.
  struct Seen {
    std::optional<std::string> query;
    Kwargs kwargs;
  };
  explicit ScriptedRetriever(std::vector<ChunkPtr> reply = {}) : reply(std::move(reply)) {}
  std::string type_name() const override { return "ScriptedRetriever"; }

  std::vector<ChunkPtr> reply;
  // Empty by default, and only compared against a present query, so a call without a query never
  // raises.
  std::string fail_on;  // a query that raises
  std::vector<Seen> seen;

 protected:
  Task<std::vector<ChunkPtr>> _retrieve_single(std::optional<std::string> query, Kwargs kwargs) override {
    // Recorded before the failure check, so a call that raises still shows up in seen.
    seen.push_back({query, kwargs});
    if (query && *query == fail_on) throw zorv_host::RuntimeError("index unavailable");
    co_return reply;
  }
};

// Builds one chunk per string, in the given order, using the string as both make_chunk arguments;
// position in the list becomes rank, the first being rank 1.
std::vector<ChunkPtr> chunks(std::initializer_list<const char*> ids) {
  std::vector<ChunkPtr> out;
  for (const char* id : ids) out.push_back(make_chunk(id, id));
  return out;
}

using zorv_core::testing::ids;

// Holds two scripted members by shared pointer so a test can read their seen calls after the
// ensemble used them; both() passes them as the ensemble's member type, first then second.
struct Fixture {
  explicit Fixture(std::vector<ChunkPtr> a = {}, std::vector<ChunkPtr> b = {})
      : first(std::make_shared<ScriptedRetriever>(std::move(a))),
        second(std::make_shared<ScriptedRetriever>(std::move(b))) {}
  std::vector<std::shared_ptr<Ensemble::SubRetriever>> both() const { return {first, second}; }
  std::shared_ptr<ScriptedRetriever> first, second;
};

// Returns the ValueError message the call raised, or "no error"; any other exception type
// propagates and fails the test.
std::string construction_error(std::function<void()> make) {
  try {
    make();
  } catch (const zorv_host::ValueError& e) {
    return e.what();
  }
  return "no error";
}

// The cases fix the check order. Too few retrievers is reported even when weights and
// min_candidate are also bad. Length comes before sign, and sign comes before min_candidate. Zero,
// NaN and infinity all fail the positive-number check.
TEST(EnsembleConstruction, ChecksRunInOrderWithTheirMessages) {
  Fixture f;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string few = "At least two retrievers must be provided.";
  const std::string length = "Length of weights must match the number of retrievers.";
  const std::string positive = "All weights must be positive numbers.";
  const std::string candidate = "`min_candidate` must be a positive integer when provided.";
  struct Case {
    std::vector<std::shared_ptr<Ensemble::SubRetriever>> retrievers;
    std::optional<std::vector<double>> weights;
    std::optional<std::int64_t> min_candidate;
    std::string expected;
  };
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt, few},
      {{f.first}, std::vector<double>{-1.0, 2.0, 3.0}, 0, few},
      {f.both(), std::vector<double>{0.5, -0.2, 0.7}, std::nullopt, length},
      {f.both(), std::vector<double>{0.5, 0.0}, std::nullopt, positive},
      {f.both(), std::vector<double>{nan, 0.5}, std::nullopt, positive},
      {f.both(), std::vector<double>{inf, 0.5}, std::nullopt, positive},
      {f.both(), std::vector<double>{-0.5, 1.5}, 0, positive},
      {f.both(), std::nullopt, 0, candidate},
      {f.both(), std::nullopt, -1, candidate},
  };
  // Every case uses rank constant 60; the temporary exists only to run its constructor's checks.
  for (const auto& c : cases) {
    EXPECT_EQ(construction_error([&] { Ensemble(c.retrievers, c.weights, 60, c.min_candidate); }),
              c.expected);
  }
}

TEST(EnsembleConstruction, WeightsDefaultEqualAndAreNormalisedWithAWarningOnlyWhenNeeded) {
  Fixture f;
  auto third = std::make_shared<ScriptedRetriever>();
  LogCapture capture;
  // With no weights, each of n members gets 1/n.
  EXPECT_THAT(Ensemble(f.both()).weights, ElementsAre(0.5, 0.5));
  EXPECT_THAT(Ensemble({f.first, f.second, third}).weights, ElementsAre(1.0 / 3, 1.0 / 3, 1.0 / 3));
  EXPECT_THAT(Ensemble(f.both(), std::vector<double>{0.7, 0.3}).weights, ElementsAre(0.7, 0.3));
  // A sum of 1.0000000001 is kept as given with no warning, so the sum check tolerates at least
  // that much.
  EXPECT_THAT(Ensemble(f.both(), std::vector<double>{0.5, 0.5000000001}).weights,
              ElementsAre(0.5, 0.5000000001));
  EXPECT_TRUE(capture.records().empty());

  // Weights 2 and 2 sum to 4, each is divided by 4 to give 0.5, and one warning reports the sum
  // with six decimals.
  Ensemble normalised(f.both(), std::vector<double>{2, 2});
  EXPECT_THAT(normalised.weights, ElementsAre(0.5, 0.5));
  EXPECT_THAT(capture.messages(LogLevel::kWarning),
              ElementsAre("Weights sum to 4.000000 (not 1.0); normalizing to sum to 1.0."));
  EXPECT_EQ(capture.records().at(0).logger, "EnsembleRetriever");

  // The third argument is the rank constant; min_candidate is left out here.
  Ensemble defaults(f.both(), std::nullopt, -7);
  EXPECT_EQ(defaults.rank_constant, -7);  // any rank constant is accepted
  // The default minimum candidate count when none is given.
  EXPECT_EQ(defaults.min_candidate, 1);
}

TEST(EnsembleRetrieve, SplitsTopKEvenlyAndCutsTheFusedList) {
  auto a = std::make_shared<ScriptedRetriever>(chunks({"a1", "a2", "a3", "a4"}));
  auto b = std::make_shared<ScriptedRetriever>(chunks({"b1", "b2", "b3", "b4"}));
  auto c = std::make_shared<ScriptedRetriever>(chunks({"c1", "c2", "c3", "c4"}));
  Ensemble ensemble({a, b, c});
  // top_k 10 over three members asks each for ceil(10/3) = 4, giving twelve candidates; the fused
  // list is then cut back to 10, which drops b4 and c4.
  auto result = zorv_host::run(ensemble.retrieve("q", Kwargs{{"top_k", 10}}));
  EXPECT_EQ(result.size(), 10u);
  for (const auto& sub : {a, b, c}) EXPECT_EQ(sub->seen.at(0).kwargs.at("top_k"), Value(4));
  // Ranks interleave: every first item, then every second item, ... in sub-retriever order.
  EXPECT_EQ(ids(result),
            (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "c2", "a3", "b3", "c3", "a4"}));
}

// The count sent to each member is the larger of ceil(top_k / 2) and min_candidate, while the
// fused list is cut to top_k. For top_k 10 with min_candidate 8, ceil gives 5, so 8 is sent, and
// all six distinct ids fit under the cut.
TEST(EnsembleRetrieve, CandidateCountsAndTheCut) {
  struct Case {
    Value top_k;  // None: left out
    std::optional<std::int64_t> min_candidate;
    std::int64_t sent;
    std::size_t returned;
  };
  // top_k 0 with min_candidate 3 still asks each member for 3 yet keeps none; top_k -4 gives
  // ceil(-2) = -2, raised to the default minimum of 1.
  const Case cases[] = {
      {Value(), std::nullopt, 5, 6},  // DEFAULT_TOP_K 10 over two
      {Value(10), 8, 8, 6},          {Value(1), std::nullopt, 1, 1},
      {Value(0), 3, 3, 0},           {Value(-4), std::nullopt, 1, 0},  // a negative count keeps nothing
  };
  for (const auto& c : cases) {
    Fixture f(chunks({"a", "b", "c"}), chunks({"d", "e", "f"}));
    Ensemble ensemble(f.both(), std::nullopt, 60, c.min_candidate);
    Kwargs kwargs;
    // A Value() case leaves top_k out of the keywords entirely; sending None instead fails the
    // query.
    if (!c.top_k.is_none()) kwargs.set("top_k", c.top_k);
    auto result = zorv_host::run(ensemble.retrieve("q", kwargs));
    EXPECT_EQ(f.first->seen.at(0).kwargs.at("top_k"), Value(c.sent)) << zorv_host::repr(c.top_k);
    EXPECT_EQ(result.size(), c.returned) << zorv_host::repr(c.top_k);
  }
}

TEST(EnsembleRetrieve, SharedIdsAppearOnceAsTheFirstRetrieversObjectWithTheFusedScore) {
  auto shared_first = chunks({"x", "y", "z", "u", "v"});
  auto shared_second = chunks({"x", "y", "z", "u", "v"});
  // Only the first retriever's x carries a score of 0.99, so the check below shows it is
  // overwritten rather than kept or added to.
  shared_first[0]->score = 0.99;
  Fixture f(shared_first, shared_second);
  Ensemble ensemble(f.both());
  auto result = zorv_host::run(ensemble.retrieve("q", Kwargs{{"top_k", 10}}));
  ASSERT_EQ(result.size(), 5u);
  EXPECT_EQ(result[0], shared_first[0]);
  // Both members have x at rank 1 with weight 0.5 and rank constant 60, so each contributes
  // 0.5/(60+1) and the two are summed.
  EXPECT_DOUBLE_EQ(*result[0]->score, 0.5 / 61 + 0.5 / 61);
  // The second retriever's copy of x is never written to.
  EXPECT_FALSE(shared_second[0]->score.has_value());
}

TEST(EnsembleRetrieve, ThresholdAppliesToFusedScoresAfterTheCutAndIsNeverSent) {
  Fixture f(chunks({"a", "b"}), chunks({"c"}));
  Ensemble ensemble(f.both());
  // The best fused score here is 0.5/61, about 0.0082, so a 0.5 threshold drops everything; the
  // threshold is taken out of the keywords before any member is called.
  EXPECT_TRUE(zorv_host::run(ensemble.retrieve("q", Kwargs{{"threshold", 0.5}})).empty());
  EXPECT_FALSE(f.first->seen.at(0).kwargs.contains("threshold"));

  // A threshold equal to an item's fused score keeps it.
  auto kept = zorv_host::run(ensemble.retrieve("q", Kwargs{{"threshold", 0.5 / 61}}));
  // a and c sit at rank 1 and score exactly 0.5/61, while b at rank 2 scores 0.5/62 and falls
  // below.
  EXPECT_EQ(ids(kept), (std::vector<std::string>{"a", "c"}));
}

TEST(EnsembleRetrieve, KeywordsReachEverySubRetrieverAndTheFilterOnlyWhenGiven) {
  Fixture f(chunks({"a"}), chunks({"b"}));
  Ensemble ensemble(f.both());
  auto filter = zorv_datastore::core::filters::eq("metadata.lang", "en");
  // run() without a query reaches the members with no query at all; top_k 4 over two becomes 2
  // each, and query_filter is forwarded under the same name.
  zorv_host::run(ensemble.run(Kwargs{{"query_filter", filter}, {"top_k", 4}, {"ef", 32}}));
  zorv_host::run(ensemble.retrieve("q", Kwargs{{"ef", 16}}));
  for (const auto& sub : {f.first, f.second}) {
    ASSERT_EQ(sub->seen.size(), 2u);
    EXPECT_FALSE(sub->seen[0].query.has_value());
    EXPECT_EQ(sub->seen[0].kwargs, (Kwargs{{"ef", 32}, {"top_k", 2}, {"query_filter", filter}}));
    EXPECT_EQ(sub->seen[1].query, "q");
    // With no top_k, the default 10 over two sends 5, and no query_filter key is added.
    EXPECT_EQ(sub->seen[1].kwargs, (Kwargs{{"ef", 16}, {"top_k", 5}}));
  }
}

TEST(EnsembleRetrieve, EmptyListsAreSkippedAndAllEmptyGivesEmptyWithoutWarnings) {
  LogCapture capture;
  Fixture some({}, chunks({"b"}));
  // A member returning nothing contributes no ranks, so b is fused alone.
  EXPECT_EQ(ids(zorv_host::run(Ensemble(some.both()).retrieve("q"))), (std::vector<std::string>{"b"}));
  Fixture none;
  EXPECT_TRUE(zorv_host::run(Ensemble(none.both()).retrieve("q")).empty());
  // Fusing only empty lists gives an empty result with no error or warning records.
  EXPECT_TRUE(capture.records().empty());
}

TEST(EnsembleRetrieve, ANonFuseableItemIsLoggedThroughRetrieveAndRaisedThroughRankFusion) {
  // The second member, index 1, replies with a null pointer and fails the item check. retrieve
  // turns the TypeError into one logged error and an empty list, while rank_fusion lets it
  // propagate with the bare message.
  Fixture f(chunks({"a"}), std::vector<ChunkPtr>{nullptr});
  Ensemble ensemble(f.both());
  const std::string check =
      "Retriever 1 returned items that don't implement Fuseable protocol. Items must have 'id' (str) and "
      "'score' "
      "(float | None) attributes.";
  LogCapture capture;
  EXPECT_TRUE(zorv_host::run(ensemble.retrieve("q")).empty());
  EXPECT_THAT(capture.messages(LogLevel::kError),
              ElementsAre("Error when performing ensemble retrieval: " + check));
  try {
    zorv_host::run(ensemble.rank_fusion("q"));
    // Reached only if rank_fusion returned normally.
    FAIL();
  } catch (const zorv_host::TypeError& e) {
    EXPECT_EQ(e.what(), check);
  }
}

// A Chunk subtype that differs only in type_name, used to make the members' result types differ.
class WebChunk : public Chunk {
 public:
  using Chunk::Chunk;
  std::string type_name() const override { return "WebChunk"; }
};

TEST(EnsembleRetrieve, MixedItemTypesWarnAndStillFuse) {
  Fixture f(chunks({"a"}), std::vector<ChunkPtr>{std::make_shared<WebChunk>("w", "web")});
  LogCapture capture;
  auto result = zorv_host::run(Ensemble(f.both()).retrieve("q"));
  // The mismatch only warns: the warning names both types, and fusion still ranks a then w.
  EXPECT_EQ(ids(result), (std::vector<std::string>{"a", "w"}));
  EXPECT_THAT(
      capture.messages(LogLevel::kWarning),
      ElementsAre("Retrievers returned different types: ['Chunk', 'WebChunk']. Fusion will proceed but may "
                  "produce unexpected results."));
}

TEST(EnsembleRetrieve, FailuresBecomeAnEmptyListPerQuery) {
  struct Case {
    Kwargs kwargs;
    std::int64_t rank_constant;
    std::string logged;
  };
  // Rank constant -1 makes the rank-1 denominator -1 + 1 = 0, hence the division error. A top_k of
  // None fails the integer check rather than falling back to the default.
  const Case cases[] = {
      {Kwargs{}, 60, "Error when performing ensemble retrieval: index unavailable"},
      {Kwargs{{"top_k", Value()}}, 60,
       "Error when performing ensemble retrieval: `top_k` must be an integer, got NoneType"},
      {Kwargs{{"threshold", "high"}}, 60,
       "Error when performing ensemble retrieval: '>=' not supported between instances of 'float' and 'str'"},
      {Kwargs{}, -1, "Error when performing ensemble retrieval: float division by zero"},
  };
  for (const auto& c : cases) {
    Fixture f(chunks({"a"}), chunks({"b"}));
    // Only the member-failure case arms the second retriever to raise on "q".
    if (c.logged.ends_with("unavailable")) f.second->fail_on = "q";
    Ensemble ensemble(f.both(), std::nullopt, c.rank_constant);
    LogCapture capture;
    EXPECT_TRUE(zorv_host::run(ensemble.retrieve("q", c.kwargs)).empty()) << c.logged;
    EXPECT_THAT(capture.messages(LogLevel::kError), ElementsAre(c.logged));
  }
}

TEST(EnsembleRetrieve, AnyOrdinaryFailureOfASubRetrieverIsGuarded) {
  class ThrowsStd : public ScriptedRetriever {
   protected:
    Task<std::vector<ChunkPtr>> _retrieve_single(std::optional<std::string>, Kwargs) override {
      // A standard-library exception, not a host error type, is caught by the same guard, and its
      // what() text becomes the logged message.
      throw std::out_of_range("vector::_M_range_check");
      // Never reached; the co_return only makes the function a coroutine.
      co_return std::vector<ChunkPtr>{};
    }
  };
  Fixture f(chunks({"a"}));
  Ensemble ensemble({f.first, std::make_shared<ThrowsStd>()});
  LogCapture capture;
  auto results = zorv_host::run(ensemble.retrieve(std::vector<std::string>{"q1", "q2"}));
  // Each query of the batch fails on its own, giving two empty lists and two identical records.
  EXPECT_EQ(results, (std::vector<std::vector<ChunkPtr>>{{}, {}}));
  EXPECT_THAT(capture.messages(LogLevel::kError),
              ElementsAre("Error when performing ensemble retrieval: vector::_M_range_check",
                          "Error when performing ensemble retrieval: vector::_M_range_check"));
}

TEST(EnsembleRetrieve, ASubclassLogsUnderItsOwnNameAfterNormalisingItsWeights) {
  class Tuned : public Ensemble {
   public:
    using Ensemble::Ensemble;
    std::string type_name() const override { return "TunedEnsemble"; }
  };
  Fixture f(chunks({"a"}), chunks({"b"}));
  f.second->fail_on = "q";
  // The capture opens after construction, so the normalisation warning is not recorded and the
  // single record is the query's error.
  auto tuned = std::make_shared<Tuned>(f.both(), std::vector<double>{2, 2});
  LogCapture capture;
  EXPECT_TRUE(zorv_host::run(tuned->retrieve("q")).empty());
  ASSERT_EQ(capture.records().size(), 1u);
  // The error is logged under the subclass's type_name, not "EnsembleRetriever".
  EXPECT_EQ(capture.records()[0].logger, "TunedEnsemble");
}

TEST(EnsembleRetrieve, TheTypedOverloadPacksItsNamedParameters) {
  Fixture f(chunks({"a1", "a2"}), chunks({"b1"}));
  auto ensemble = std::make_shared<Ensemble>(f.both());
  auto filter = zorv_datastore::core::filters::eq("k", 1);
  // The arguments are query, filter, top_k, threshold and extra keywords. top_k 1 sends 1 to each
  // member and cuts the fused list to a1. Threshold 0.0 keeps every score and is not forwarded.
  auto fused = zorv_host::run(ensemble->retrieve(std::string("q"), filter, 1, 0.0, Kwargs{{"extra", 5}}));
  EXPECT_EQ(ids(fused), (std::vector<std::string>{"a1"}));
  ASSERT_EQ(f.first->seen.size(), 1u);
  EXPECT_EQ(f.first->seen[0].kwargs, (Kwargs{{"extra", 5}, {"top_k", 1}, {"query_filter", filter}}));
  // A null filter adds no query_filter key. top_k 3 over two sends ceil(1.5) = 2 each, and a1, b1
  // at rank 1 plus a2 at rank 2 are the first three.
  auto batch = zorv_host::run(ensemble->retrieve(std::vector<std::string>{"q", "r"}, nullptr, 3));
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(ids(batch[1]), (std::vector<std::string>{"a1", "b1", "a2"}));
}

TEST(EnsembleRetrieve, ANullItemAfterAValidOneIsAnErrorOfTheQuery) {
  // This null item does not trigger the Fuseable message seen above; it fails later with an
  // attribute error, which is still caught per query.
  Fixture f(chunks({"a"}), std::vector<ChunkPtr>{make_chunk("b", "b"), nullptr});
  Ensemble ensemble(f.both());
  LogCapture capture;
  EXPECT_TRUE(zorv_host::run(ensemble.retrieve("q")).empty());
  EXPECT_THAT(
      capture.messages(LogLevel::kError),
      ElementsAre("Error when performing ensemble retrieval: 'NoneType' object has no attribute 'id'"));
}

// The batch travels on as "queries": a caller's own keyword of that name is refused before any
// member is asked, on both roads; one query passes it on to the members like any other keyword.
TEST(EnsembleRetrieve, AQueriesKeywordIsATypeErrorForABatchBeforeAnyMemberIsAsked) {
  Fixture f(chunks({"a"}), chunks({"b"}));
  auto ensemble = std::make_shared<Ensemble>(f.both());
  const std::vector<std::string> batch{"q1", "q2"};
  EXPECT_EQ(
      zorv_host::testing::error_of([&] {
        zorv_host::run(ensemble->retrieve(batch, nullptr, 4, std::nullopt, Kwargs{{"queries", List{"x"}}}));
      }),
      "TypeError: got multiple values for keyword argument 'queries'");
  EXPECT_EQ(zorv_host::testing::error_of([&] {
              zorv_host::run(ensemble->run(Kwargs{{"query", List{"q1", "q2"}}, {"queries", List{"x"}}}));
            }),
            "TypeError: got multiple values for keyword argument 'queries'");
  EXPECT_TRUE(f.first->seen.empty());
  EXPECT_TRUE(f.second->seen.empty());

  zorv_host::run(ensemble->retrieve("q", nullptr, 4, std::nullopt, Kwargs{{"queries", 1}}));
  ASSERT_EQ(f.first->seen.size(), 1u);
  EXPECT_EQ(f.first->seen[0].kwargs.get("queries"), Value(1));
}

TEST(EnsembleRetrieve, AMissingSubRetrieverIsAnErrorOfTheQueryNotACrash) {
  Fixture f(chunks({"a"}));
  // A null member passes construction, since the count check counts entries, and fails only when
  // queried.
  Ensemble ensemble({f.first, nullptr});
  LogCapture capture;
  EXPECT_TRUE(zorv_host::run(ensemble.retrieve("q")).empty());
  EXPECT_THAT(
      capture.messages(LogLevel::kError),
      ElementsAre("Error when performing ensemble retrieval: 'NoneType' object has no attribute 'retrieve'"));
}

TEST(EnsembleRetrieve, EachQueryOfABatchIsGuardedOnItsOwn) {
  Fixture f(chunks({"a"}), chunks({"b"}));
  f.second->fail_on = "broken";
  Ensemble ensemble(f.both());
  // Only the second member fails, and only for "broken". "fine" fuses both members, while "broken"
  // gives an empty list instead of a alone.
  auto results = zorv_host::run(ensemble.retrieve(std::vector<std::string>{"fine", "broken"}));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(ids(results[0]), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(results[1].empty());

  Fixture idle;
  // An empty batch returns an empty vector and calls no member.
  EXPECT_TRUE(zorv_host::run(Ensemble(idle.both()).retrieve(std::vector<std::string>{})).empty());
  EXPECT_TRUE(idle.first->seen.empty());
}

TEST(EnsembleRetrieve, CancellationPassesThroughTheGuard) {
  class Stalled : public ScriptedRetriever {
   protected:
    Task<std::vector<ChunkPtr>> _retrieve_single(std::optional<std::string>, Kwargs) override {
      // Each member sleeps beyond reach, so the 5 ms wait_for times out while the members are
      // suspended.
      co_await zorv_host::sleep(zorv_host::testing::kOutOfReach);
      co_return std::vector<ChunkPtr>{};
    }
  };
  Ensemble ensemble({std::make_shared<Stalled>(), std::make_shared<Stalled>()});
  LogCapture capture;
  EXPECT_THROW(zorv_host::run(zorv_host::wait_for(ensemble.retrieve("q"), std::chrono::milliseconds(5))),
               zorv_host::TimeoutError);
  // The error guard does not swallow the timeout's cancellation: TimeoutError escapes and nothing
  // is logged at error level.
  EXPECT_TRUE(capture.messages(LogLevel::kError).empty());
}

}  // namespace
}  // namespace zorv_retrieval::retriever
