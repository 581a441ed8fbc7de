/*
 * Tests the first-generation ensemble against Sub, a scripted sub-retriever that records each
 * call's query, count, params and threshold, and can fail or pause. Construction tests check the
 * order of the errors and how weights default or are normalised. Retrieval tests run through
 * zorv_host::run and check the fusion order, which chunk object survives, the per-sub-retriever
 * counts, the top_k cut, the threshold, and the handling of failures and time limits. The helpers
 * chunks and construction_error build input lists and turn a constructor's ValueError into its
 * message.
 */
#include "zorv_retrieval/retriever/vector_retriever/ensemble_retriever.hpp"
#include "zorv_core/testing/chunks.hpp"
#include "zorv_host/testing/timing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>

// These tests exercise the deprecated class on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace zorv_retrieval::retriever::vector_retriever {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using zorv_core::schema::make_chunk;
using zorv_core::utils::LogCapture;
using zorv_core::utils::LogLevel;
using zorv_host::Dict;
using zorv_host::Json;
using zorv_host::Task;

// A sub-retriever with a fixed reply, an error or a long pause; records what it was asked.
class Sub : public BaseVectorRetriever {
 public:
  // A null store is enough here, because the reply is fixed and the store is never queried.
  explicit Sub(std::vector<ChunkPtr> reply = {}) : BaseVectorRetriever(nullptr), reply(std::move(reply)) {}
  std::string type_name() const override { return "Sub"; }

  std::vector<ChunkPtr> reply;
  // Set to make the call throw after it has been recorded.
  bool fail = false;
  // Set to make the call sleep past any time limit a test uses, so only cancellation ends it.
  bool pause = false;
  // Set when the call's coroutine frame is destroyed, whether it returned, threw or was cancelled.
  bool ended = false;
  struct Seen {
    std::string query;
    std::int64_t top_k;
    std::optional<Dict> retrieval_params;
    std::optional<double> threshold;
  };
  std::vector<Seen> seen;

 protected:
  Task<std::vector<ChunkPtr>> _retrieve(std::string query, std::int64_t top_k,
                                        std::optional<Dict> retrieval_params, EventEmitterPtr,
                                        std::optional<double> threshold) override {
    // The destructor runs when the frame is torn down, including a cancellation mid-pause, so
    // ended proves the paused call did not linger.
    struct EndMark {
      bool* ended;
      ~EndMark() { *ended = true; }
    } mark{&ended};
    // The call is recorded before the pause or the failure, so failed and cancelled calls still
    // appear in seen.
    seen.push_back({query, top_k, retrieval_params, threshold});
    if (pause) co_await zorv_host::sleep(zorv_host::testing::kOutOfReach);
    if (fail) throw zorv_host::RuntimeError("sub failed");
    // The reply holds shared pointers, so the caller receives the very chunk objects in reply,
    // which is what the identity checks compare.
    co_return reply;
  }
};

using Subs = std::vector<std::shared_ptr<BaseVectorRetriever>>;

std::vector<ChunkPtr> chunks(std::initializer_list<std::pair<const char*, std::optional<double>>> items) {
  std::vector<ChunkPtr> out;
  // Each id doubles as the chunk's text; a score may be absent.
  for (const auto& [id, score] : items) out.push_back(make_chunk(id, id, Json::object(), score));
  return out;
}

using zorv_core::testing::ids;
using zorv_core::testing::warnings_of;

// Returns "no error" when nothing throws; exceptions other than ValueError propagate and fail the
// test.
std::string construction_error(const std::function<void()>& make) {
  try {
    make();
  } catch (const zorv_host::ValueError& e) {
    return e.what();
  }
  return "no error";
}

TEST(FirstGenerationEnsembleConstruction, ChecksInOrder) {
  auto a = std::make_shared<Sub>(), b = std::make_shared<Sub>();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string few = "At least two retrievers must be provided.";
  const std::string length = "Length of weights must match the number of retrievers.";
  const std::string positive = "All weights must be positive numbers.";
  const std::string candidate = "min_candidate must be a positive integer when provided.";
  struct Case {
    Subs retrievers;
    std::optional<std::vector<double>> weights;
    std::optional<std::int64_t> min_candidate;
    std::string message;
  };
  // Cases with too few sub-retrievers fail on the count despite bad weights, and {0.5, 0.0} with
  // min_candidate 0 fails on the weights, which fixes the check order. NaN and infinite weights
  // count as non-positive. Only min_candidate 3 passes.
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::nullopt, few},
      {{a}, std::vector<double>{0.0}, 0, few},
      {{a, b}, std::vector<double>{0.3, 0.3, 0.4}, std::nullopt, length},
      {{a, b}, std::vector<double>{0.5, 0.0}, 0, positive},
      {{a, b}, std::vector<double>{-1.0, 2.0}, std::nullopt, positive},
      {{a, b}, std::vector<double>{nan, 0.5}, std::nullopt, positive},
      {{a, b}, std::vector<double>{inf, 0.5}, std::nullopt, positive},
      {{a, b}, std::nullopt, 0, candidate},
      {{a, b}, std::nullopt, -1, candidate},
      {{a, b}, std::nullopt, 3, "no error"},
  };
  for (const auto& c : cases) {
    // The temporary is built and discarded at once; only its constructor is under test.
    EXPECT_EQ(construction_error([&] { EnsembleRetriever(c.retrievers, c.weights, 60, c.min_candidate); }),
              c.message);
  }
}

TEST(FirstGenerationEnsembleConstruction, WeightsDefaultOrAreNormalised) {
  auto a = std::make_shared<Sub>(), b = std::make_shared<Sub>(), c = std::make_shared<Sub>(),
       d = std::make_shared<Sub>();
  LogCapture capture;
  // Four sub-retrievers without weights get 0.25 each.
  EXPECT_THAT(EnsembleRetriever(Subs{a, b, c, d}).weights, ElementsAre(0.25, 0.25, 0.25, 0.25));
  // The sum 1.0000000005 counts as close to 1.0, so the weights stay unchanged and no warning is
  // logged.
  EXPECT_THAT(EnsembleRetriever(Subs{a, b}, std::vector<double>{0.5, 0.5000000005}).weights,
              ElementsAre(0.5, 0.5000000005));
  EXPECT_TRUE(warnings_of(capture, "EnsembleRetriever").empty());
  capture.clear();
  // These weights sum to 4, so each is divided by 4.
  EnsembleRetriever normalised(Subs{a, b, c}, std::vector<double>{1, 1, 2});
  EXPECT_THAT(normalised.weights, ElementsAre(0.25, 0.25, 0.5));
  EXPECT_EQ(normalised.min_candidate, 1);
  EXPECT_EQ(warnings_of(capture, "EnsembleRetriever"),
            std::vector<std::string>{"Weights sum to 4.000000 (not 1.0); normalizing to sum to 1.0."});
  EXPECT_EQ(normalised.data_store, nullptr);
}

TEST(FirstGenerationEnsemble, FusesByFirstOccurrenceAndKeepsOwnScores) {
  auto first = std::make_shared<Sub>(chunks({{"a", 0.9}, {"b", 0.1}}));
  auto second = std::make_shared<Sub>(chunks({{"b", 0.8}, {"c", 0.7}}));
  EnsembleRetriever ensemble(Subs{first, second});
  auto result = zorv_host::run(ensemble.retrieve("q", 10, Dict{{"filters", 1}}));
  // "b" has a reciprocal-rank term from both lists and leads. "a", first in one list, beats "c",
  // second in the other.
  EXPECT_THAT(ids(result), ElementsAre("b", "a", "c"));
  // "b" occurs first in the first retriever's list, so that object is kept, not the second
  // retriever's.
  EXPECT_EQ(result[0], first->reply[1]);  // the first retriever's object wins
  EXPECT_EQ(result[0]->score, 0.1);       // and keeps its own score
  for (const auto& sub : {first, second}) {
    ASSERT_EQ(sub->seen.size(), 1u);
    // top_k 10 over two sub-retrievers gives ceil(10 / 2) = 5 each.
    EXPECT_EQ(sub->seen[0].top_k, 5);
    EXPECT_EQ(sub->seen[0].retrieval_params, (Dict{{"filters", 1}}));
    // The ensemble does not pass its threshold down.
    EXPECT_FALSE(sub->seen[0].threshold.has_value());
  }
}

TEST(FirstGenerationEnsemble, CutsToTopKAndBreaksTiesByFirstOccurrence) {
  auto first = std::make_shared<Sub>(chunks({{"a1", 1.0}, {"a2", 1.0}}));
  auto second = std::make_shared<Sub>(chunks({{"b1", 1.0}, {"b2", 1.0}}));
  EnsembleRetriever ensemble(Subs{first, second});
  // a1 and b1 tie at rank 1, and a2 and b2 tie at rank 2. Ties keep first-occurrence order, and
  // the cut to 3 drops b2.
  EXPECT_THAT(ids(zorv_host::run(ensemble.retrieve("q", 3))), ElementsAre("a1", "b1", "a2"));
  EXPECT_EQ(first->seen.at(0).top_k, 2);
  EXPECT_TRUE(zorv_host::run(ensemble.retrieve("q", 0)).empty());
  EXPECT_TRUE(zorv_host::run(ensemble.retrieve("q", -3)).empty());  // a negative count keeps nothing
  // Call 2 used top_k -3: ceil(-1.5) = -1, raised to min_candidate 1.
  EXPECT_EQ(first->seen.at(2).top_k, 1);                            // each still asked for min_candidate

  // min_candidate 20 exceeds ceil(1 / 2) = 1, so each sub-retriever is asked for 20.
  EnsembleRetriever wide(Subs{first, second}, std::nullopt, 60, 20);
  zorv_host::run(wide.retrieve("q", 1));
  EXPECT_EQ(first->seen.back().top_k, 20);
}

TEST(FirstGenerationEnsemble, ThresholdAfterTheCutOnOwnScores) {
  auto first = std::make_shared<Sub>(chunks({{"a", 0.9}, {"b", std::nullopt}}));
  auto second = std::make_shared<Sub>(chunks({{"c", 0.5}, {"d", 0.4}}));
  EnsembleRetriever ensemble(Subs{first, second});
  EXPECT_THAT(ids(zorv_host::run(ensemble.retrieve("q", 10, std::nullopt, nullptr, std::nullopt, 0.5))),
              ElementsAre("a", "c"));
  first->reply.clear();
  second->reply.clear();
  EXPECT_TRUE(zorv_host::run(ensemble.retrieve("q", 10, std::nullopt, nullptr, std::nullopt, 0.5)).empty());
}

// The failing sub-retriever's own retrieve logs and returns an empty list, so the fusion goes on
// with the second list alone and the ensemble logs nothing.
TEST(FirstGenerationEnsemble, ASubRetrieverThatFailsContributesNothing) {
  auto first = std::make_shared<Sub>(chunks({{"a", 0.9}}));
  first->fail = true;
  auto second = std::make_shared<Sub>(chunks({{"c", 0.5}, {"d", 0.4}}));
  EnsembleRetriever ensemble(Subs{first, second});
  LogCapture capture;
  EXPECT_THAT(ids(zorv_host::run(ensemble.retrieve("q", 10))), ElementsAre("c", "d"));
  EXPECT_EQ(capture.messages(LogLevel::kError),
            std::vector<std::string>{"Error when performing retrieval: sub failed"});  // the sub's own log
}

TEST(FirstGenerationEnsemble, TheSameRetrieverTwiceCountsTwice) {
  auto only = std::make_shared<Sub>(chunks({{"a", 0.1}, {"b", 0.2}}));
  auto other = std::make_shared<Sub>(chunks({{"b", 0.3}}));
  // The same object listed twice is asked twice, and its list counts twice at weight 0.25.
  EnsembleRetriever ensemble(Subs{only, only, other}, std::vector<double>{0.25, 0.25, 0.5});
  // "b" gets two second-place terms at 0.25 plus a first-place term at 0.5. "a" gets only two
  // first-place terms at 0.25, so "b" leads.
  EXPECT_THAT(ids(zorv_host::run(ensemble.retrieve("q", 10))), ElementsAre("b", "a"));
  EXPECT_EQ(only->seen.size(), 2u);
}

// Each case spoils a freshly built ensemble after construction, getting past the constructor's
// checks. The failure must surface inside the guarded retrieval as one error log and an empty
// result.
TEST(FirstGenerationEnsemble, RetrievalErrorsAreLoggedAndEmpty) {
  auto a = std::make_shared<Sub>(chunks({{"a", 0.9}}));
  auto b = std::make_shared<Sub>(chunks({{"b", 0.9}}));
  struct Case {
    std::function<void(EnsembleRetriever&)> spoil;
    std::string log;
  };
  const std::vector<Case> cases = {
      {[](EnsembleRetriever& e) { e.rank_constant = -1; },
       "Error when performing ensemble retrieval: float division by zero"},
      {[](EnsembleRetriever& e) { e.retrievers[1] = nullptr; },
       "Error when performing ensemble retrieval: 'NoneType' object has no attribute 'retrieve'"},
      {[](EnsembleRetriever& e) {
         // A sub-retriever passes its store's null entry on: the fusion cannot read it.
         std::static_pointer_cast<Sub>(e.retrievers[1])->reply.push_back(nullptr);
       },
       "Error when performing ensemble retrieval: 'NoneType' object has no attribute 'id'"},
      {[](EnsembleRetriever& e) { e.weights.pop_back(); },
       "Error when performing ensemble retrieval: Number of rank lists must be equal to the number of "
       "weights."},
  };
  for (const auto& c : cases) {
    // b is shared across cases and the third case appends a null to its reply, so the reply is
    // reset each time.
    b->reply = chunks({{"b", 0.9}});
    EnsembleRetriever ensemble(Subs{a, b});
    c.spoil(ensemble);
    LogCapture capture;
    EXPECT_TRUE(zorv_host::run(ensemble.retrieve("q", 10)).empty());
    EXPECT_EQ(capture.messages(LogLevel::kError), std::vector<std::string>{c.log});
  }
  EnsembleRetriever ensemble(Subs{a, b});
  // Called directly, the fusion has no guard: no lists against two weights throws.
  EXPECT_THROW(ensemble.weighted_reciprocal_rank({}), zorv_host::ValueError);
}

// Two time limits are tested. retrieve's own limit (0.02 s) is handled inside retrieve: it logs,
// answers empty and tears down the paused call. An outer wait_for cancels the whole task instead,
// so its TimeoutError reaches the caller past _retrieve's guard with nothing logged.
TEST(FirstGenerationEnsemble, CancellationAndTimeLimitPassThroughTheGuard) {
  auto slow = std::make_shared<Sub>(chunks({{"a", 0.9}}));
  slow->pause = true;
  auto fast = std::make_shared<Sub>(chunks({{"b", 0.9}}));
  auto ensemble = std::make_shared<EnsembleRetriever>(Subs{slow, fast});
  {
    LogCapture capture;
    EXPECT_TRUE(zorv_host::run(ensemble->retrieve("q", 10, std::nullopt, nullptr, 0.02)).empty());
    EXPECT_EQ(capture.messages(LogLevel::kError),
              std::vector<std::string>{"Retrieval operation timed out after 0.02 seconds."});
    EXPECT_TRUE(slow->ended);
  }
  {
    LogCapture capture;
    EXPECT_THROW(zorv_host::run(zorv_host::wait_for(ensemble->retrieve("q", 10), 20ms)),
                 zorv_host::TimeoutError);
    EXPECT_TRUE(capture.messages(LogLevel::kError).empty());
  }
}

}  // namespace
}  // namespace zorv_retrieval::retriever::vector_retriever

#pragma GCC diagnostic pop
