/*
 * Tests the hierarchical retriever and its two configuration types against fake level retrievers.
 * RecordingLevelRetriever records each query and keyword set a level receives and answers from a
 * per-query reply table, so tests can check both the chunks that come out and the filter and
 * keywords each level was handed. Helpers build levels that all use "parent_id" as filter_key and
 * wrap a level list in a shared configuration and retriever, which tests then edit or replace
 * between or during calls. Configuration tests compare exact error texts; retrieval tests run
 * calls to completion through zorv_host::run and also compare the info log lines.
 */
#include "zorv_retrieval/retriever/hierarchical_retriever.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <map>

#include "zorv_core/testing/chunks.hpp"
#include "zorv_datastore/core/filters.hpp"
#include "zorv_host/testing/errors.hpp"
#include "zorv_host/testing/values.hpp"
#include "zorv_retrieval/testing/child_process.hpp"

namespace zorv_retrieval::retriever {
namespace {

using testing::ElementsAre;
using zorv_core::schema::make_chunk;
using zorv_core::utils::LogCapture;
using zorv_core::utils::LogLevel;
using zorv_host::Kwargs;
using zorv_host::List;
using zorv_host::Task;
using zorv_host::Value;
namespace filters = zorv_datastore::core::filters;

// Used as a chunk score that has to sort like a missing score and fail every threshold.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A level retriever that records each call and answers from a table keyed by query (the entry ""
// answers every other query).
class RecordingLevelRetriever : public BaseRetriever<std::vector<ChunkPtr>> {
 public:
  // One recorded call: the query and the keywords exactly as the level received them, including
  // the top_k and query_filter the hierarchical retriever added.
  struct Seen {
    std::optional<std::string> query;
    Kwargs kwargs;
  };
  // The reply goes under the "" key, which is the fallback for any query that has no entry of its
  // own.
  explicit RecordingLevelRetriever(std::vector<ChunkPtr> reply = {}) { replies[""] = std::move(reply); }
  std::string type_name() const override { return "RecordingLevelRetriever"; }

  // Answers by query; tests add entries such as "cats" and "dogs" to give each query of a batch
  // its own chain.
  std::map<std::string, std::vector<ChunkPtr>> replies;
  std::vector<Seen> seen;
  // Left empty, it matches only an empty query, so by default no query fails.
  std::string fail_on;  // a query that raises at once
  std::string slow_on;  // a query answered after a pause
  // The leftover-query test waits for this pause by polling up to 1000 times, 10 ms apart.
  std::chrono::milliseconds pause{200};

 protected:
  // The call is recorded before it can fail or pause, so a failing query still appears in `seen`.
  // A null query (retrieval by filter alone) never matches fail_on or slow_on and gets the ""
  // reply.
  Task<std::vector<ChunkPtr>> _retrieve_single(std::optional<std::string> query, Kwargs kwargs) override {
    seen.push_back({query, kwargs});
    if (query && *query == fail_on) throw zorv_host::RuntimeError("level failed");
    if (query && *query == slow_on) co_await zorv_host::sleep(pause);
    auto found = query ? replies.find(*query) : replies.end();
    co_return found != replies.end() ? found->second : replies[""];
  }
};

// Only the id and score matter to ordering and thresholds; std::nullopt makes the chunk unscored.
ChunkPtr scored(std::string id, std::optional<double> score) {
  return make_chunk(std::move(id), "text", {}, score);
}

using zorv_core::testing::ids;

using zorv_host::testing::keys;

// Compared with the host's repr strings so a test checks the whole shape of the filter (clause
// versus AND group, key, value order) in one step.
std::string filter_repr(const Kwargs& kwargs) { return zorv_host::repr(kwargs.get("query_filter")); }

// Every test level filters on "parent_id", so constraint filters show as
// FilterClause(key='parent_id', ...). The default constrain_by, Value(), is None, which leaves the
// level unconstrained.
LevelConfig level(std::string name, std::shared_ptr<RecordingLevelRetriever> retriever, std::int64_t top_k,
                  LevelConfig::ConstrainByInput constrain_by = Value(),
                  std::optional<double> threshold = {}) {
  return LevelConfig({.name = std::move(name),
                      .retriever = std::move(retriever),
                      .top_k = top_k,
                      .filter_key = "parent_id",
                      .constrain_by = std::move(constrain_by),
                      .score_threshold = threshold});
}

using zorv_host::testing::error_of;

// ---- configuration ----

// Leaving out a required field does not compile.
template <class F>
concept BuildsWithoutRetriever = requires {
  F{.name = "doc", .top_k = 1, .filter_key = "id"};
};
template <class F>
concept BuildsWithoutLevels = requires {
  F{.output_level = "doc"};
};
template <class F>
concept BuildsWithEveryRequiredField = requires {
  F{.name = "doc", .retriever = nullptr, .top_k = 1, .filter_key = "id"};
};
// The third assertion uses the same expression with the retriever supplied, so these first two
// fail only because a required field is missing.
static_assert(!BuildsWithoutRetriever<LevelConfig::Fields>);
static_assert(!BuildsWithoutLevels<HierarchicalRetrieverConfig::Fields>);
static_assert(BuildsWithEveryRequiredField<LevelConfig::Fields>);

// Parsing is by exact value; the error shows the value's repr, so an integer 5 appears as 5.
TEST(ConstraintMode, ValuesParseAndFormat) {
  EXPECT_EQ(to_string(ConstraintMode::ALL), "all");
  EXPECT_EQ(to_string(ConstraintMode::PREVIOUS), "previous");
  EXPECT_EQ(parse_constraint_mode("previous"), ConstraintMode::PREVIOUS);
  EXPECT_EQ(fmt::format("{}", ConstraintMode::ALL), "all");
  EXPECT_EQ(error_of([] { parse_constraint_mode(5); }), "ValueError: 5 is not a valid ConstraintMode");
}

// Raw strings and members both convert to the same mode; a default Value and an explicit null both
// mean unconstrained.
TEST(LevelConfig, ConstrainByConvertsMembersAndTheirExactValues) {
  const std::pair<LevelConfig::ConstrainByInput, std::optional<ConstraintMode>> cases[] = {
      {Value(), std::nullopt},
      {Value(std::nullopt), std::nullopt},
      {Value("previous"), ConstraintMode::PREVIOUS},
      {Value("all"), ConstraintMode::ALL},
      {ConstraintMode::PREVIOUS, ConstraintMode::PREVIOUS},
      {ConstraintMode::ALL, ConstraintMode::ALL},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(level("doc", nullptr, 1, input).constrain_by, expected);
  EXPECT_EQ(LevelConfig::validate_constrain_by(Value("all")), ConstraintMode::ALL);
  EXPECT_EQ(LevelConfig::validate_constrain_by(Value()), std::nullopt);
}

// The near misses show the comparison is exact and case-sensitive. Through LevelConfig the same
// message gets the "LevelConfig.constrain_by: " prefix, and its cause keeps the failed lookup's
// own message.
TEST(LevelConfig, ConstrainByRefusesAnythingElseWithTheLookupAsCause) {
  const std::pair<Value, std::string> cases[] = {
      {Value("parent"), "parent"},
      {Value("Previous"), "Previous"},
      {Value("ALL"), "ALL"},
      {Value(""), ""},
      {Value(5), "5"},
      {Value(2.5), "2.5"},
  };
  for (const auto& [input, shown] : cases) {
    const std::string message =
        "Invalid constrain_by value: " + shown + ". Must be one of: ['all', 'previous'] or None";
    EXPECT_EQ(error_of([&value = input] { LevelConfig::validate_constrain_by(value); }),
              "ValueError: " + message);
    try {
      level("doc", nullptr, 1, input);
      ADD_FAILURE() << shown << " accepted";
    } catch (const zorv_host::ValidationError& e) {
      EXPECT_EQ(std::string(e.what()), "LevelConfig.constrain_by: " + message);
      EXPECT_EQ(zorv_host::error_message(e.cause()),
                zorv_host::repr(input) + " is not a valid ConstraintMode");
    }
  }
}

TEST(LevelConfig, TopKMustBePositiveAndTheRetrieverIsStoredAsItComes) {
  EXPECT_EQ(error_of([] { level("doc", nullptr, 0); }),
            "ValidationError: LevelConfig.top_k: Input should be greater than 0");
  EXPECT_EQ(error_of([] { level("doc", nullptr, -3); }),
            "ValidationError: LevelConfig.top_k: Input should be greater than 0");
  auto accepted = level("doc", nullptr, 1, Value(), 0.25);
  EXPECT_EQ(accepted.retriever, nullptr);
  EXPECT_EQ(accepted.top_k, 1);
  EXPECT_EQ(accepted.filter_key, "parent_id");
  EXPECT_EQ(accepted.score_threshold, 0.25);
}

// Each case breaks one rule, except that the third breaks two (a repeated "doc" and an unknown
// "summary"); getting the duplicate message there shows names are checked before output_level.
TEST(HierarchicalRetrieverConfig, ChecksFieldsThenNamesThenOutputLevel) {
  using Config = HierarchicalRetrieverConfig;
  auto doc = level("doc", nullptr, 1);
  auto chunk = level("chunk", nullptr, 1);
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { Config({.levels = std::vector<LevelConfig>{}}); },
       "HierarchicalRetrieverConfig.levels: List should have at least 1 item after validation, not 0"},
      {[&] { Config({.levels = {doc}, .final_top_k = 0}); },
       "HierarchicalRetrieverConfig.final_top_k: Input should be greater than 0"},
      {[&] {
         Config({.levels = {doc, chunk, doc}, .output_level = "summary"});
       },
       "HierarchicalRetrieverConfig.levels: Level names must be unique, got duplicates in: ['doc', 'chunk', "
       "'doc']"},
      {[&] {
         Config({.levels = {doc, chunk}, .output_level = "summary"});
       },
       "HierarchicalRetrieverConfig.output_level: output_level 'summary' not found in level names: ['doc', "
       "'chunk']"},
  };
  for (const auto& [make, message] : cases) EXPECT_EQ(error_of(make), "ValidationError: " + message);

  Config one({.levels = {doc}});
  EXPECT_EQ(one.levels.size(), 1u);
  EXPECT_EQ(one.output_level, std::nullopt);
  EXPECT_EQ(one.final_top_k, std::nullopt);
  Config both({.levels = {doc, chunk}, .output_level = "doc", .final_top_k = 7});
  // validate_config returns the object itself, so it can be chained.
  EXPECT_EQ(&both.validate_config(), &both);
  EXPECT_EQ(both.final_top_k, 7);
}

// ---- retrieval ----

std::shared_ptr<HierarchicalRetriever> retriever_over(std::vector<LevelConfig> levels,
                                                      std::optional<std::string> output_level = {},
                                                      std::optional<std::int64_t> final_top_k = {}) {
  // Config and retriever are both shared pointers, so tests can edit or swap retriever->config
  // after construction.
  return std::make_shared<HierarchicalRetriever>(
      std::make_shared<HierarchicalRetrieverConfig>(HierarchicalRetrieverConfig::Fields{
          .levels = std::move(levels), .output_level = std::move(output_level), .final_top_k = final_top_k}));
}

// The null check happens in the constructor, before any call.
TEST(HierarchicalRetriever, NullConfigurationIsATypeError) {
  EXPECT_EQ(error_of([] { HierarchicalRetriever retriever(nullptr); }),
            "TypeError: config must be a HierarchicalRetrieverConfig instance, got NoneType");
}

// Expected order: d (0.9); then a and b, tied at 0.5 and broken by id; then the unscored c. The
// caller's top_k 1 and threshold 0.99 would have cut this to one or none, so their absence from
// the result proves they were dropped.
TEST(HierarchicalRetriever, OneLevelSortsByScoreThenIdWithUnscoredLast) {
  auto chunks = std::make_shared<RecordingLevelRetriever>(
      std::vector<ChunkPtr>{scored("b", 0.5), scored("d", 0.9), scored("c", std::nullopt), scored("a", 0.5)});
  auto retriever = retriever_over({level("chunk", chunks, 10)});
  LogCapture logs;
  auto result =
      zorv_host::run(retriever->retrieve("q", Kwargs{{"top_k", 1}, {"threshold", 0.99}, {"lang", "en"}}));
  EXPECT_THAT(ids(result),
              ElementsAre("d", "a", "b", "c"));  // the caller's top_k and threshold change nothing
  ASSERT_EQ(chunks->seen.size(), 1u);
  EXPECT_EQ(chunks->seen[0].query, "q");
  // The level's own top_k is added after the caller's keywords, and with no base filter and no
  // constraint no query_filter key is added at all.
  EXPECT_THAT(keys(chunks->seen[0].kwargs), ElementsAre("lang", "top_k"));  // no query_filter key at all
  EXPECT_EQ(chunks->seen[0].kwargs.get("top_k"), Value(10));
  EXPECT_EQ(chunks->seen[0].kwargs.get("lang"), Value("en"));
  // Without a threshold the log line reports a single count instead of before and after counts.
  EXPECT_THAT(logs.messages(LogLevel::kInfo),
              ElementsAre("[Level 'chunk'] unconstrained, constraint_ids=N/A, count=4"));
  EXPECT_EQ(logs.records().at(0).logger, "HierarchicalRetriever");
}

TEST(HierarchicalRetriever, SortAndCutIsStableAndLeavesTheInputAlone) {
  // Subclassing exposes the protected static sort for direct calls.
  struct Probe : HierarchicalRetriever {
    using HierarchicalRetriever::_stable_sort_and_limit;
  };
  auto first_x = scored("x", 0.5);
  auto second_x = scored("x", 0.5);
  const std::vector<ChunkPtr> input{scored("b", 0.5), scored("d", 0.9), scored("c", std::nullopt),
                                    scored("a", 0.5), first_x,          second_x};
  // The two "x" chunks tie on score and id, so only stability decides their order: first_x must
  // stay ahead of second_x.
  auto sorted = Probe::_stable_sort_and_limit(input, 100);
  EXPECT_THAT(ids(sorted), ElementsAre("d", "a", "b", "x", "x", "c"));
  EXPECT_EQ(sorted[3], first_x);
  EXPECT_EQ(sorted[4], second_x);
  EXPECT_THAT(ids(input), ElementsAre("b", "d", "c", "a", "x", "x"));
  EXPECT_THAT(ids(Probe::_stable_sort_and_limit(input, 2)), ElementsAre("d", "a"));
  // With six inputs, a limit of -4 drops the last four and leaves the same two chunks as a limit
  // of 2.
  EXPECT_THAT(ids(Probe::_stable_sort_and_limit(input, -4)), ElementsAre("d", "a"));
}

// A NaN score sorts as a missing one, and every threshold drops it.
TEST(HierarchicalRetriever, NaNScoresSortAsMissingAndFailEveryThreshold) {
  // Scores cycle by i % 3: NaN, i / 40.0, or none. Ids repeat n0 to n9, so unscored chunks also
  // tie on id.
  std::vector<ChunkPtr> reply;
  for (int i = 0; i < 40; ++i) {
    reply.push_back(scored("n" + std::to_string(i % 10), i % 3 == 0   ? std::optional<double>(kNaN)
                                                         : i % 3 == 1 ? std::optional<double>(i / 40.0)
                                                                      : std::nullopt));
  }
  reply.push_back(scored("top", 2.0));
  reply.push_back(scored("a-nan", kNaN));
  reply.push_back(scored("z-none", std::nullopt));
  auto chunks = std::make_shared<RecordingLevelRetriever>(reply);

  auto result = zorv_host::run(retriever_over({level("chunk", chunks, 100)})->retrieve("q"));
  // With no threshold and top_k 100 against 43 chunks, nothing may be dropped.
  ASSERT_EQ(result.size(), reply.size());
  EXPECT_EQ(result.front()->id, "top");
  // Checks three rules in one pass: no scored chunk follows an unscored one; unscored chunks are
  // in nondecreasing id order; scored chunks are in nonincreasing score order.
  bool unscored_tail = false;
  for (std::size_t i = 0; i < result.size(); ++i) {
    const bool unscored = !result[i]->score || std::isnan(*result[i]->score);
    const bool after_unscored = unscored_tail;
    if (unscored) unscored_tail = true;
    EXPECT_EQ(unscored, unscored_tail) << "a scored chunk after an unscored one at " << i;
    if (after_unscored && unscored) {
      EXPECT_LE(result[i - 1]->id, result[i]->id) << "unscored chunks out of id order at " << i;
    }
    if (i > 0 && !unscored) {
      EXPECT_GE(*result[i - 1]->score, *result[i]->score);
    }
  }

  // A threshold of minus infinity passes every finite score. NaN and missing scores are still
  // dropped, leaving "top" plus the 13 finite ones, from i = 1, 4, ..., 37.
  auto thresholded = zorv_host::run(
      retriever_over({level("chunk", chunks, 100, Value(), -std::numeric_limits<double>::infinity())})
          ->retrieve("q"));
  for (const auto& chunk : thresholded) EXPECT_TRUE(chunk->score && !std::isnan(*chunk->score)) << chunk->id;
  EXPECT_EQ(thresholded.size(), 14u);  // "top" and the 13 finite scores
}

// Scores are 0.2, 0.5, none, 0.8 and 0.6 against a threshold of 0.5.
TEST(HierarchicalRetriever, ThresholdIsInclusiveAndTheCountsAreLogged) {
  auto chunks = std::make_shared<RecordingLevelRetriever>(
      std::vector<ChunkPtr>{scored("low", 0.2), scored("edge", 0.5), scored("none", std::nullopt),
                            scored("high", 0.8), scored("mid", 0.6)});
  LogCapture logs;
  auto result = zorv_host::run(retriever_over({level("chunk", chunks, 2, Value(), 0.5)})->retrieve("q"));
  EXPECT_THAT(ids(result), ElementsAre("high", "mid"));
  // Three chunks pass 0.5, yet with top_k 2 the log reads after_threshold=2, so the logged count
  // is taken after the cut to top_k.
  EXPECT_THAT(
      logs.messages(LogLevel::kInfo),
      ElementsAre(
          "[Level 'chunk'] unconstrained, constraint_ids=N/A, before_threshold=5, after_threshold=2"));
  // With top_k 5, "edge" at exactly 0.5 is kept, which shows the threshold is inclusive.
  auto all = zorv_host::run(retriever_over({level("chunk", chunks, 5, Value(), 0.5)})->retrieve("q"));
  EXPECT_THAT(ids(all), ElementsAre("high", "mid", "edge"));
}

// The doc level returns d1 twice. Under PREVIOUS both copies reach the section filter in sorted
// order (d2, d1, d1), and the log counts 3 IDs.
TEST(HierarchicalRetriever, PreviousPassesTheIdsInOrderWithDuplicatesAndJoinsTheBaseFilter) {
  auto docs = std::make_shared<RecordingLevelRetriever>(
      std::vector<ChunkPtr>{scored("d2", 0.9), scored("d1", 0.8), scored("d1", 0.7)});
  auto sections = std::make_shared<RecordingLevelRetriever>(std::vector<ChunkPtr>{scored("s1", 0.4)});
  // The first level's own constraint mode is ignored.
  auto retriever =
      retriever_over({level("doc", docs, 5, ConstraintMode::ALL), level("section", sections, 5, "previous")});
  LogCapture logs;
  auto base = filters::eq("metadata.lang", "en");
  auto result = zorv_host::run(retriever->retrieve("q", base, Kwargs{{"tenant", "t1"}}));
  EXPECT_THAT(ids(result), ElementsAre("s1"));

  ASSERT_EQ(docs->seen.size(), 1u);
  // The first level is never constrained, so it gets the caller's filter as it is.
  EXPECT_EQ(docs->seen[0].kwargs.get("query_filter"), Value(base));  // the caller's filter alone
  ASSERT_EQ(sections->seen.size(), 1u);
  // query_filter is added after the caller's keywords and the level's top_k.
  EXPECT_THAT(keys(sections->seen[0].kwargs), ElementsAre("tenant", "top_k", "query_filter"));
  EXPECT_EQ(filter_repr(sections->seen[0].kwargs),
            "QueryFilter(filters=[FilterClause(key='metadata.lang', value='en', op='eq'), "
            "FilterClause(key='parent_id', value=['d2', 'd1', 'd1'], op='in')], condition='and')");
  EXPECT_THAT(logs.messages(LogLevel::kInfo),
              ElementsAre("[Level 'doc'] unconstrained, constraint_ids=N/A, count=3",
                          "[Level 'section'] constrained, constraint_ids=3 IDs, count=1"));

  // Without a base filter the constraint goes alone.
  zorv_host::run(retriever->retrieve("q"));
  // This second call's record is at index 1; without a base filter the IN clause is passed by
  // itself, not wrapped in an AND group.
  EXPECT_EQ(filter_repr(sections->seen[1].kwargs),
            "FilterClause(key='parent_id', value=['d2', 'd1', 'd1'], op='in')");
}

// The doc level keeps a and b; the section level (under PREVIOUS) keeps b and s. The passage level
// under ALL must get each of a, b and s once, with b's duplicate removed, in an order the test
// leaves open.
TEST(HierarchicalRetriever, AllPassesEachIdOfEveryEarlierLevelOnce) {
  auto docs =
      std::make_shared<RecordingLevelRetriever>(std::vector<ChunkPtr>{scored("a", 0.9), scored("b", 0.8)});
  auto sections =
      std::make_shared<RecordingLevelRetriever>(std::vector<ChunkPtr>{scored("b", 0.9), scored("s", 0.5)});
  auto passages = std::make_shared<RecordingLevelRetriever>(std::vector<ChunkPtr>{scored("p", 0.3)});
  auto retriever =
      retriever_over({level("doc", docs, 5), level("section", sections, 5, ConstraintMode::PREVIOUS),
                      level("passage", passages, 5, ConstraintMode::ALL)});
  LogCapture logs;
  zorv_host::run(retriever->retrieve("q"));
  ASSERT_EQ(passages->seen.size(), 1u);
  const auto& constraint = passages->seen[0].kwargs.get("query_filter").as<filters::FilterClause>();
  std::vector<std::string> passed;
  for (const auto& id : constraint->value.as_list()) passed.push_back(id.as_str());
  EXPECT_THAT(passed, testing::UnorderedElementsAre("a", "b", "s"));
  EXPECT_EQ(logs.messages(LogLevel::kInfo).back(),
            "[Level 'passage'] constrained, constraint_ids=3 IDs, count=1");
}

// The doc level returns nothing, so the PREVIOUS chunk level has no ids and is skipped, not called
// with an empty IN list. The output level is "doc", so the result is empty as well.
TEST(HierarchicalRetriever, AnEmptyLevelShortCircuitsTheNextConstrainedOne) {
  auto docs = std::make_shared<RecordingLevelRetriever>();
  auto chunks = std::make_shared<RecordingLevelRetriever>(std::vector<ChunkPtr>{scored("c", 0.5)});
  LogCapture logs;
  auto result = zorv_host::run(
      retriever_over({level("doc", docs, 5), level("chunk", chunks, 5, ConstraintMode::PREVIOUS)}, "doc")
          ->retrieve("q"));
  EXPECT_TRUE(result.empty());
  EXPECT_TRUE(chunks->seen.empty());
  EXPECT_THAT(logs.messages(LogLevel::kInfo),
              ElementsAre("[Level 'doc'] unconstrained, constraint_ids=N/A, count=0",
                          "[Level 'doc'] No results after retrieval and filtering",
                          "[Level 'chunk'] Short-circuit: no constraint IDs available from prior levels"));

  // Under ALL a later level runs while some earlier level kept something.
  auto sections = std::make_shared<RecordingLevelRetriever>(std::vector<ChunkPtr>{scored("s", 0.5)});
  auto empty = std::make_shared<RecordingLevelRetriever>();
  auto all = zorv_host::run(retriever_over({level("section", sections, 5), level("empty", empty, 5),
                                            level("chunk", chunks, 5, ConstraintMode::ALL)})
                                ->retrieve("q"));
  EXPECT_THAT(ids(all), ElementsAre("c"));
  EXPECT_EQ(filter_repr(chunks->seen.back().kwargs), "FilterClause(key='parent_id', value=['s'], op='in')");
}

// Sorted, the docs are d2 (0.9), d3 (0.5), d1 (0.1).
TEST(HierarchicalRetriever, OutputLevelAndFinalTopK) {
  auto docs = std::make_shared<RecordingLevelRetriever>(
      std::vector<ChunkPtr>{scored("d1", 0.1), scored("d2", 0.9), scored("d3", 0.5)});
  auto chunks =
      std::make_shared<RecordingLevelRetriever>(std::vector<ChunkPtr>{scored("c1", 0.7), scored("c2", 0.6)});
  auto levels =
      std::vector<LevelConfig>{level("doc", docs, 5), level("chunk", chunks, 5, ConstraintMode::PREVIOUS)};

  // A middle output level returns its chunks after the later levels ran.
  EXPECT_THAT(ids(zorv_host::run(retriever_over(levels, "doc")->retrieve("q"))),
              ElementsAre("d2", "d3", "d1"));
  // The chunk level still ran, even though the output came from "doc".
  EXPECT_EQ(chunks->seen.size(), 1u);
  EXPECT_THAT(ids(zorv_host::run(retriever_over(levels, "doc", 2)->retrieve("q"))), ElementsAre("d2", "d3"));
  // A final_top_k larger than the output list leaves the list as it is.
  EXPECT_THAT(ids(zorv_host::run(retriever_over(levels, std::nullopt, 50)->retrieve("q"))),
              ElementsAre("c1", "c2"));
  // An output level emptied after construction means the last level.
  auto emptied = retriever_over(levels, "doc");
  // Set after construction, the empty name bypasses the output_level check and is treated as no
  // output level, so the last level answers.
  emptied->config->output_level = "";
  EXPECT_THAT(ids(zorv_host::run(emptied->retrieve("q"))), ElementsAre("c1", "c2"));
}

TEST(HierarchicalRetriever, ChangesToTheConfigurationApplyFromTheNextCall) {
  auto chunks =
      std::make_shared<RecordingLevelRetriever>(std::vector<ChunkPtr>{scored("a", 0.7), scored("b", 0.6)});
  auto retriever = retriever_over({level("chunk", chunks, 5)});
  EXPECT_EQ(zorv_host::run(retriever->retrieve("q")).size(), 2u);
  // Written through the shared config pointer; the first call has already ended, so only the
  // second call is cut to one chunk.
  retriever->config->final_top_k = 1;
  EXPECT_THAT(ids(zorv_host::run(retriever->retrieve("q"))), ElementsAre("a"));
}

// Each query runs its own chain: "cats" finds only d-cats and "dogs" only d-dogs, with no ids
// shared between the two queries' levels.
TEST(HierarchicalRetriever, BatchesRunEachQueryThroughEveryLevel) {
  auto docs = std::make_shared<RecordingLevelRetriever>();
  docs->replies["cats"] = {scored("d-cats", 0.9)};
  docs->replies["dogs"] = {scored("d-dogs", 0.9)};
  auto chunks = std::make_shared<RecordingLevelRetriever>(std::vector<ChunkPtr>{scored("c", 0.5)});
  auto retriever =
      retriever_over({level("doc", docs, 5), level("chunk", chunks, 5, ConstraintMode::PREVIOUS)}, "doc");
  auto results = zorv_host::run(retriever->retrieve(std::vector<std::string>{"cats", "dogs"}, nullptr));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_THAT(ids(results[0]), ElementsAre("d-cats"));
  EXPECT_THAT(ids(results[1]), ElementsAre("d-dogs"));
  // An empty batch returns an empty list of results.
  EXPECT_TRUE(zorv_host::run(retriever->retrieve(std::vector<std::string>{})).empty());

  // Through the framework: a blank query is retrieval by filter alone.
  Value framework = zorv_host::run(retriever->run(Kwargs{{"query", "   "}}));
  EXPECT_EQ(docs->seen.back().query, std::nullopt);
  EXPECT_TRUE(framework.is_list());
}

// The query of a batch that is still running when another one fails keeps the retriever, its
// configuration and its level retrievers alive after the caller let go of them.
TEST(HierarchicalRetriever, ALeftoverQueryOfAFailedBatchHoldsWhatItUses) {
  auto docs = std::make_shared<RecordingLevelRetriever>(std::vector<ChunkPtr>{scored("d", 0.5)});
  docs->fail_on = "bad";
  docs->slow_on = "slow";
  auto chunks = std::make_shared<RecordingLevelRetriever>(std::vector<ChunkPtr>{scored("c", 0.5)});
  auto retriever =
      retriever_over({level("doc", docs, 5), level("chunk", chunks, 5, ConstraintMode::PREVIOUS)});
  std::weak_ptr<HierarchicalRetriever> weak_retriever = retriever;
  // Dropping the test's own handle leaves the configuration as the only holder of the doc
  // retriever.
  docs.reset();

  std::string error;
  const std::vector<std::string> batch{"slow", "bad"};  // built outside the coroutine (a g++ 12 fault)
  // "bad" fails at once while "slow" is still paused for 200 ms, so the batch's error arrives
  // while a query is still running.
  zorv_host::run([&]() -> Task<void> {
    try {
      co_await retriever->retrieve(batch, nullptr);
    } catch (const zorv_host::RuntimeError& e) {
      error = e.what();
    }
    // After the caller lets go, the running "slow" query must be what keeps the retriever alive.
    retriever.reset();
    EXPECT_FALSE(weak_retriever.expired());
    // The leftover ends after its pause; waited for generously, as the machine may be busy.
    for (int i = 0; i < 1000 && !weak_retriever.expired(); ++i)
      co_await zorv_host::sleep(std::chrono::milliseconds(10));
  }());
  EXPECT_EQ(error, "level failed");
  EXPECT_TRUE(weak_retriever.expired());
  // Only "slow" reached the chunk level; "bad" failed at the doc level.
  ASSERT_EQ(chunks->seen.size(), 1u);  // the slow query ran through both levels
  EXPECT_EQ(chunks->seen[0].query, "slow");
}

TEST(HierarchicalRetriever, BadInputsFailTheCall) {
  auto chunks = std::make_shared<RecordingLevelRetriever>(std::vector<ChunkPtr>{scored("a", 0.7)});
  // The chunk level's retriever is null; it is only used once the doc level has produced ids.
  auto missing =
      retriever_over({level("doc", chunks, 5), level("chunk", nullptr, 5, ConstraintMode::PREVIOUS)});
  EXPECT_EQ(error_of([&] { zorv_host::run(missing->retrieve("q")); }),
            "AttributeError: 'NoneType' object has no attribute 'retrieve'");
  auto retriever = retriever_over({level("doc", chunks, 5)});
  EXPECT_EQ(error_of([&] {
              // A string is not a filter; the framework entry point rejects it with a TypeError.
              zorv_host::run(retriever->run(Kwargs{{"query", "q"}, {"query_filter", "lang=en"}}));
            }),
            "TypeError: `query_filter` must be a FilterClause, a QueryFilter or None, got str");
  EXPECT_EQ(error_of([&] {
              // query_filter given both as the parameter and as a keyword is refused.
              zorv_host::run(retriever->retrieve("q", nullptr, Kwargs{{"query_filter", Value()}}));
            }),
            "TypeError: got multiple values for keyword argument 'query_filter'");
}

// A null entry in a level's list is the host's AttributeError wherever it is first read: the
// level's threshold, the sort, or the ids that constrain the next level.
TEST(HierarchicalRetriever, NullChunkFromALevelIsAnAttributeError) {
  // Each case appends its mismatch text to `complaints`, and the lambda returns the whole text to
  // expect_clean.
  zorv_retrieval::child_process::expect_clean([] {
    const std::string score_error = "AttributeError: 'NoneType' object has no attribute 'score'";
    struct Case {
      const char* label;
      std::vector<ChunkPtr> reply;
      std::optional<double> threshold;
    };
    // A null entry alone or after a valid chunk, with and without a threshold; all four expect the
    // 'score' error, so the score is read before anything else looks at the entry.
    const Case cases[] = {
        {"alone, no threshold", {nullptr}, std::nullopt},
        {"after a chunk, no threshold", {scored("a", 0.5), nullptr}, std::nullopt},
        {"alone, threshold", {nullptr}, 0.1},
        {"after a chunk, threshold", {scored("a", 0.5), nullptr}, 0.1},
    };
    std::string complaints;
    for (const auto& c : cases) {
      auto docs = std::make_shared<RecordingLevelRetriever>(c.reply);
      auto chunks = std::make_shared<RecordingLevelRetriever>(std::vector<ChunkPtr>{scored("c", 0.5)});
      auto retriever = retriever_over(
          {level("doc", docs, 5, Value(), c.threshold), level("chunk", chunks, 5, ConstraintMode::PREVIOUS)});
      complaints += zorv_retrieval::child_process::mismatch(
          c.label, error_of([&] { zorv_host::run(retriever->retrieve("q")); }), score_error);
    }

    // The constraint ids, from results a subclass may have gathered itself.
    struct Probe : HierarchicalRetriever {
      using HierarchicalRetriever::_determine_constraint_ids;
      using HierarchicalRetriever::HierarchicalRetriever;
    };
    auto docs = std::make_shared<RecordingLevelRetriever>();
    // The probe shares another retriever's configuration; only the level passed below matters.
    Probe probe(retriever_over({level("doc", docs, 5)})->config);
    // Built by hand, so the null entry reaches the id step without first passing a threshold or
    // sort.
    const HierarchicalRetriever::ResultsByLevel results{{"doc", {scored("a", 0.5), nullptr}}};
    for (auto mode : {ConstraintMode::PREVIOUS, ConstraintMode::ALL}) {
      complaints += zorv_retrieval::child_process::mismatch(
          std::string(to_string(mode)),
          error_of([&] { probe._determine_constraint_ids(level("chunk", docs, 5, mode), 1, results); }),
          "AttributeError: 'NoneType' object has no attribute 'id'");
    }
    return complaints;
  });
}

// A level retriever that swaps the hierarchical retriever's configuration while it is awaited.
class ConfigSwappingRetriever : public RecordingLevelRetriever {
 public:
  using RecordingLevelRetriever::RecordingLevelRetriever;
  std::shared_ptr<HierarchicalRetriever> target;
  std::shared_ptr<HierarchicalRetrieverConfig> replacement;

 protected:
  Task<std::vector<ChunkPtr>> _retrieve_single(std::optional<std::string> query, Kwargs kwargs) override {
    co_await zorv_host::sleep(std::chrono::milliseconds(1));
    // Only replaces the pointer; the configuration the running call started with stays with that
    // call.
    if (target && replacement) target->config = replacement;
    co_return co_await RecordingLevelRetriever::_retrieve_single(std::move(query), std::move(kwargs));
  }
};

TEST(HierarchicalRetriever, ACallKeepsItsConfigurationWhenItIsReplacedMeanwhile) {
  auto docs = std::make_shared<ConfigSwappingRetriever>(std::vector<ChunkPtr>{scored("d1", 0.9)});
  auto chunks = std::make_shared<RecordingLevelRetriever>(std::vector<ChunkPtr>{scored("c1", 0.5)});
  auto retriever =
      retriever_over({level("doc", docs, 5), level("chunk", chunks, 5, ConstraintMode::PREVIOUS)});
  auto other = std::make_shared<RecordingLevelRetriever>(std::vector<ChunkPtr>{scored("x", 0.1)});
  auto replacement = retriever_over({level("corpus", other, 1), level("passage", other, 1)})->config;
  docs->target = retriever;
  docs->replacement = replacement;

  LogCapture logs;
  // The call keeps its original doc and chunk levels: the chunk level is filtered by d1 and
  // returns c1, and the replacement's retriever is never asked.
  EXPECT_THAT(ids(zorv_host::run(retriever->retrieve("q"))), ElementsAre("c1"));
  EXPECT_EQ(filter_repr(chunks->seen.at(0).kwargs), "FilterClause(key='parent_id', value=['d1'], op='in')");
  EXPECT_THAT(logs.messages(LogLevel::kInfo),
              ElementsAre("[Level 'doc'] unconstrained, constraint_ids=N/A, count=1",
                          "[Level 'chunk'] constrained, constraint_ids=1 IDs, count=1"));
  EXPECT_TRUE(other->seen.empty());
  // The next call runs the replacement.
  docs->target = nullptr;
  EXPECT_EQ(retriever->config, replacement);
  // The replacement's levels are both unconstrained and both return x, so the next call answers
  // with x.
  EXPECT_THAT(ids(zorv_host::run(retriever->retrieve("q"))), ElementsAre("x"));
}

}  // namespace
}  // namespace zorv_retrieval::retriever
