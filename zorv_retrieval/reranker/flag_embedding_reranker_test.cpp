/*
 * Tests FlagEmbeddingReranker against a scripted model that returns preset scores and records each
 * batch of pairs it receives. The fixture builds a real reranker, and `script` then swaps the
 * public model field for the scripted one before each scenario. Together the tests cover loading,
 * ordering with ties, the no-call path for short inputs and error propagation.
 */
#include "zorv_retrieval/reranker/flag_embedding_reranker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "flag_embedding/flag_reranker.hpp"
#include "flag_embedding/testing/scripted_flag_reranker.hpp"
#include "zorv_core/utils/logger_manager.hpp"

namespace zorv_retrieval::reranker {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;
using zorv_core::schema::make_chunk;
using ScriptedFlagReranker = flag_embedding::testing::ScriptedFlagReranker;

class FlagEmbeddingRerankerTest : public ::testing::Test {
 protected:
  // A reranker whose model answers with `scores`.
  std::shared_ptr<ScriptedFlagReranker> script(std::vector<double> scores) {
    auto model = std::make_shared<ScriptedFlagReranker>(std::move(scores));
    // Replacing the public field lets each case choose its scores, and the returned handle reads
    // the calls the model recorded.
    reranker.reranker = model;
    return model;
  }

  FlagEmbeddingReranker reranker{"local-model", /*use_fp16=*/false};
  ChunkPtr a = make_chunk("a", "alpha"), b = make_chunk("b", "beta"), c = make_chunk("c", "gamma");
};

TEST_F(FlagEmbeddingRerankerTest, LoadsTheModelOnce) {
  ASSERT_NE(reranker.reranker, nullptr);
  EXPECT_EQ(reranker.reranker->model_path(), "local-model");
  EXPECT_FALSE(reranker.reranker->use_fp16());
  // An empty model path makes the model's loader throw, and the constructor lets that error
  // through as it is.
  EXPECT_THROW(FlagEmbeddingReranker(""), zorv_host::ValueError);  // the model's own error
}

TEST_F(FlagEmbeddingRerankerTest, SortsByScoreInOneModelCallKeepingTies) {
  struct Case {
    std::vector<double> scores;
    std::vector<ChunkPtr> expected;
  };
  // Worked case: scores 0.5, 0.5 and 0.9 for a, b and c put c first, then a before b, since equal
  // scores keep input order. Negative scores sort like any others.
  const Case cases[] = {
      {{0.1, 0.9, 0.5}, {b, c, a}},
      {{0.5, 0.5, 0.9}, {c, a, b}},
      {{0.2, 0.2, 0.2}, {a, b, c}},
      {{-3.0, 1.5, -0.5}, {b, c, a}},
  };
  for (const auto& cs : cases) {
    auto model = script(cs.scores);
    EXPECT_EQ(zorv_host::run(reranker.rerank({a, b, c}, " q ")), cs.expected);
    ASSERT_EQ(model->calls.size(), 1u);
    EXPECT_EQ(model->calls[0],
              (std::vector<flag_embedding::ScorePair>{{" q ", "alpha"}, {" q ", "beta"}, {" q ", "gamma"}}));
  }
}

TEST_F(FlagEmbeddingRerankerTest, FewerThanTwoChunksCostNoModelCall) {
  auto model = script({});
  std::vector<ChunkPtr> one = {a};
  const ChunkPtr* buffer = one.data();
  // The returned data pointer matches the input's, so the single-chunk vector comes back moved,
  // not copied.
  EXPECT_EQ(zorv_host::run(reranker.rerank(std::move(one), "q")).data(), buffer);
  EXPECT_TRUE(zorv_host::run(reranker.rerank({}, "q")).empty());
  EXPECT_TRUE(model->calls.empty());
}

TEST_F(FlagEmbeddingRerankerTest, AScoreCountMismatchOrAModelFailureReachesTheCaller) {
  // Two scores for three chunks are a mismatch, which surfaces as a ValueError. A thrown model
  // error passes through unchanged, and neither path writes a log record.
  script({0.1, 0.2});
  zorv_core::utils::LogCapture capture;
  EXPECT_THAT(
      [&] {
        zorv_host::run(reranker.rerank({a, b, c}, "q"));
      },
      ThrowsMessage<zorv_host::ValueError>(StrEq("zip() argument 2 is longer than argument 1")));
  auto model = script({});
  model->fail_with(std::make_exception_ptr(zorv_host::RuntimeError("out of memory")));
  EXPECT_THAT(
      [&] {
        zorv_host::run(reranker.rerank({a, b}, "q"));
      },
      ThrowsMessage<zorv_host::RuntimeError>(StrEq("out of memory")));
  EXPECT_TRUE(capture.records().empty());  // nothing logged
}

// No script here: the fixture's loaded model does the scoring, so this checks real relevance
// rather than preset scores.
TEST_F(FlagEmbeddingRerankerTest, TheBuiltInModelRanksTheMatchingChunkFirst) {
  auto passport = make_chunk("p", "Renew your passport at the passport office.");
  auto weather = make_chunk("w", "Rain is expected tomorrow.");
  auto office = make_chunk("o", "The office opens at nine.");
  EXPECT_EQ(zorv_host::run(reranker.rerank({weather, office, passport}, "passport renewal office")),
            (std::vector<ChunkPtr>{passport, office, weather}));
}

}  // namespace
}  // namespace zorv_retrieval::reranker
