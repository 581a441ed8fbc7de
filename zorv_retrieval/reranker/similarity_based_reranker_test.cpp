/*
 * Checks `cosine_similarity` against textbook cases and a plain reference sum, then drives the
 * reranker through a scripted invoker that maps each text to a fixed two-dimensional vector. The
 * invoker's `calls` list, which the expectations read as the texts embedded in order, shows when
 * the query is embedded again and when the cached embedding is reused. Later tests cover custom
 * score functions, the order of the constructor's checks, how failures leave the cache, and two
 * reranks that interleave under `gather`.
 */
#include "zorv_retrieval/reranker/similarity_based_reranker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <tuple>

#include "zorv_inference/testing/scripted_em_invoker.hpp"

namespace zorv_retrieval::reranker {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using zorv_core::schema::make_chunk;
using zorv_inference::testing::ScriptedEMInvoker;

TEST(CosineSimilarity, MatchesTheTextbookFormula) {
  EXPECT_DOUBLE_EQ(cosine_similarity(std::vector<float>{1, 0}, std::vector<float>{1, 0}), 1.0);
  EXPECT_DOUBLE_EQ(cosine_similarity(std::vector<float>{1, 0}, std::vector<float>{-2, 0}), -1.0);
  EXPECT_DOUBLE_EQ(cosine_similarity(std::vector<float>{1, 0}, std::vector<float>{0, 3}), 0.0);
  // Lengths that do not fill the accumulator lanes, against a plain reference.
  for (std::size_t n : {1u, 7u, 8u, 9u, 17u, 768u}) {
    std::vector<float> x(n), y(n);
    double dot = 0, nx = 0, ny = 0;
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = static_cast<float>(std::sin(static_cast<double>(i) + 1.0));
      y[i] = static_cast<float>(std::cos(static_cast<double>(i) * 0.5));
      dot += double{x[i]} * y[i];
      nx += double{x[i]} * x[i];
      ny += double{y[i]} * y[i];
    }
    // The reference sums in a different order and uses sqrt(nx*ny), not sqrt(nx)*sqrt(ny), so the
    // results are compared within a tolerance rather than exactly.
    EXPECT_NEAR(cosine_similarity(x, y), dot / std::sqrt(nx * ny), 1e-12) << n;
  }
}

TEST(CosineSimilarity, ZeroVectorsScoreZeroAndLengthsMustMatch) {
  const std::vector<float> zero(4, 0.0f), one = {1, 2, 3, 4};
  EXPECT_EQ(cosine_similarity(zero, one), 0.0);
  EXPECT_EQ(cosine_similarity(one, zero), 0.0);
  // Two empty spans have equal lengths and zero norms, so the result is 0.0 rather than an
  // exception.
  EXPECT_EQ(cosine_similarity({}, {}), 0.0);
  EXPECT_THAT(
      [&] {
        cosine_similarity(one, std::vector<float>{1, 2});
      },
      ThrowsMessage<zorv_host::ValueError>(StrEq("embeddings of different lengths: 4 and 2")));
}

class SimilarityBasedRerankerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    invoker->set("q", {1, 0});
    invoker->set("other", {0, 1});
    // Cosines to "q" (1,0): beta 1/√1.01 ≈ 0.995, gamma 1/√2 ≈ 0.707, alpha 0.2/√1.04 ≈ 0.196,
    // blank 0. Cosines to "other" (0,1): alpha ≈ 0.981, gamma ≈ 0.707, beta ≈ 0.0995.
    invoker->set("alpha", {0.2f, 1});  // leans to "other"
    invoker->set("beta", {1, 0.1f});   // close to "q"
    invoker->set("gamma", {1, 1});     // in between
    invoker->set("blank", {0, 0});     // no direction
  }

  std::shared_ptr<ScriptedEMInvoker> invoker = std::make_shared<ScriptedEMInvoker>();
  ChunkPtr a = make_chunk("a", "alpha"), b = make_chunk("b", "beta"), c = make_chunk("c", "gamma");
};

TEST_F(SimilarityBasedRerankerTest, OrdersByCosineSimilarityToTheQuery) {
  auto reranker = std::make_shared<SimilarityBasedReranker>(invoker);
  auto zero = make_chunk("z", "blank");
  // The blank chunk scores 0.0 through the zero-norm branch, below every positive score, so it
  // comes last.
  EXPECT_EQ(zorv_host::run(reranker->rerank({a, zero, b, c}, "q")), (std::vector<ChunkPtr>{b, c, a, zero}));
  EXPECT_EQ(zorv_host::run(reranker->rerank({a, b, c}, "other")), (std::vector<ChunkPtr>{a, c, b}));
  EXPECT_FALSE(b->score.has_value());  // nothing is written into the chunks
}

TEST_F(SimilarityBasedRerankerTest, TheQueryIsEmbeddedOncePerChangeOfQuery) {
  auto reranker = std::make_shared<SimilarityBasedReranker>(invoker);
  // With no chunks, `_calculate_score` never runs, so neither `_query` nor `_query_embedding` is
  // set.
  EXPECT_TRUE(zorv_host::run(reranker->rerank({}, "q")).empty());
  EXPECT_TRUE(invoker->calls.empty());  // nothing embedded, nothing cached

  zorv_host::run(reranker->rerank({a, b, c}, "q"));
  EXPECT_THAT(invoker->calls, ElementsAre("q", "alpha", "beta", "gamma"));
  invoker->calls.clear();
  // Here `_query` already equals "q", so only the chunks are embedded again.
  zorv_host::run(reranker->rerank({a, b, c}, "q"));
  EXPECT_THAT(invoker->calls, ElementsAre("alpha", "beta", "gamma"));
  invoker->calls.clear();
  zorv_host::run(reranker->rerank({a}, "other"));
  EXPECT_THAT(invoker->calls, ElementsAre("other", "alpha"));
}

TEST_F(SimilarityBasedRerankerTest, ACustomFunctionGetsTheQueryFirstAndItsScoresDecide) {
  std::vector<std::pair<Embedding, Embedding>> seen;
  auto reranker =
      std::make_shared<SimilarityBasedReranker>(invoker, [&](const Embedding& query, const Embedding& chunk) {
        seen.emplace_back(query, chunk);
        // Fixed scores of alpha 0.2, beta 0.9 and gamma 0.5 give b, c, a. The first recorded pair
        // is alpha's, because chunks are scored in input order.
        return chunk == Embedding{0.2f, 1} ? 0.2 : chunk == Embedding{1, 0.1f} ? 0.9 : 0.5;
      });
  EXPECT_EQ(zorv_host::run(reranker->rerank({a, b, c}, "q")), (std::vector<ChunkPtr>{b, c, a}));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, (Embedding{1, 0}));
  EXPECT_EQ(seen[0].second, (Embedding{0.2f, 1}));

  // Equal scores keep the input order.
  auto flat = std::make_shared<SimilarityBasedReranker>(
      invoker, [](const Embedding&, const Embedding&) { return 1.0; });
  // Every score ties at 1.0, so the output must equal the input order {c, a, b}.
  EXPECT_EQ(zorv_host::run(flat->rerank({c, a, b}, "q")), (std::vector<ChunkPtr>{c, a, b}));
}

TEST_F(SimilarityBasedRerankerTest, ConstructionChecksTheFunctionThenTheInvoker) {
  EXPECT_THAT([&] { SimilarityBasedReranker(invoker, SimilarityFunc()); },
              ThrowsMessage<zorv_host::ValueError>(StrEq("similarity_func must be a callable")));
  // The function is checked first, so a null invoker together with an empty function still gives
  // ValueError.
  EXPECT_THAT([&] { SimilarityBasedReranker(nullptr, SimilarityFunc()); },
              ThrowsMessage<zorv_host::ValueError>(StrEq("similarity_func must be a callable")));
  // The default argument is the non-empty cosine function, so this call reaches the invoker check.
  EXPECT_THAT([&] { SimilarityBasedReranker(nullptr); },
              ThrowsMessage<zorv_host::TypeError>(
                  StrEq("`embeddings` must be an instance of BaseEMInvoker, got NoneType")));
}

TEST_F(SimilarityBasedRerankerTest, InvokerFailuresEndTheRerankAndLeaveTheCacheAsTheyFoundIt) {
  auto reranker = std::make_shared<SimilarityBasedReranker>(invoker);
  zorv_host::run(reranker->rerank({a}, "q"));

  // The query's embedding fails: the cache keeps "q".
  invoker->fail_on("other", std::make_exception_ptr(zorv_host::RuntimeError("quota")));
  // The throw happens inside `co_await embeddings->invoke(query)`, before `_query` and
  // `_query_embedding` are assigned, so the cache still holds "q".
  EXPECT_THAT([&] { zorv_host::run(reranker->rerank({a}, "other")); },
              ThrowsMessage<zorv_host::RuntimeError>(StrEq("quota")));
  invoker->calls.clear();
  zorv_host::run(reranker->rerank({a}, "q"));
  EXPECT_THAT(invoker->calls, ElementsAre("alpha"));

  // A chunk's embedding fails after a new query was embedded: the cache holds the new query.
  invoker->fail_on("gamma", std::make_exception_ptr(zorv_host::RuntimeError("timeout")));
  invoker->set("new", {1, 1});
  EXPECT_THAT(
      [&] {
        // "new" is embedded and cached before the chunk loop begins; gamma is the second chunk, so
        // alpha has already been embedded when the failure comes.
        zorv_host::run(reranker->rerank({a, c, b}, "new"));
      },
      ThrowsMessage<zorv_host::RuntimeError>(StrEq("timeout")));
  invoker->calls.clear();
  zorv_host::run(reranker->rerank({a, b}, "new"));
  // Only chunk texts are embedded here, which shows that "new" stayed cached after the failed
  // rerank.
  EXPECT_THAT(invoker->calls, ElementsAre("alpha", "beta"));
}

TEST_F(SimilarityBasedRerankerTest, OverlappingReranksEachUseTheirOwnQuery) {
  // Chunk embeddings take a while, so the two reranks interleave and each replaces the cached query
  // while the other waits for a chunk.
  invoker->delay("alpha", 2ms);
  invoker->delay("beta", 2ms);
  auto reranker = std::make_shared<SimilarityBasedReranker>(invoker);
  auto [for_q, for_other] =
      zorv_host::run(zorv_host::gather(reranker->rerank({a, b}, "q"), reranker->rerank({b, a}, "other")));
  EXPECT_EQ(for_q, (std::vector<ChunkPtr>{b, a}));
  EXPECT_EQ(for_other, (std::vector<ChunkPtr>{a, b}));
}

}  // namespace
}  // namespace zorv_retrieval::reranker
