#include "zorv_retrieval/utils/rank_fusion.hpp"
#include "zorv_core/testing/chunks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <list>
#include <map>
#include <random>
#include <span>
#include <string>

namespace zorv_retrieval::utils {
namespace {

using zorv_core::schema::ChunkPtr;
using zorv_core::schema::make_chunk;

std::vector<ChunkPtr> chunks(std::initializer_list<const char*> ids) {
  std::vector<ChunkPtr> out;
  for (const char* id : ids) out.push_back(make_chunk(id, std::string("content of ") + id));
  return out;
}

using zorv_core::testing::ids;

TEST(WeightedReciprocalRank, WorkedExample) {
  auto first = chunks({"a", "b", "c"});
  auto second = chunks({"b", "a", "d"});
  auto fused = weighted_reciprocal_rank<ChunkPtr>({first, second}, {0.2, 0.8}, 60, true);
  EXPECT_EQ(ids(fused), (std::vector<std::string>{"b", "a", "d", "c"}));
  EXPECT_DOUBLE_EQ(*fused[0]->score, 0.2 / 62 + 0.8 / 61);
  EXPECT_DOUBLE_EQ(*fused[1]->score, 0.2 / 61 + 0.8 / 62);
  EXPECT_DOUBLE_EQ(*fused[2]->score, 0.8 / 63);
  EXPECT_DOUBLE_EQ(*fused[3]->score, 0.2 / 63);
  // The objects kept are those of the earliest list holding the id.
  EXPECT_EQ(fused[0], first[1]);
  EXPECT_EQ(fused[1], first[0]);
  EXPECT_EQ(fused[2], second[2]);
  EXPECT_FALSE(second[0]->score.has_value());  // dropped duplicates are not written
}

TEST(WeightedReciprocalRank, ScoresAreLeftAloneUnlessAsked) {
  auto list = chunks({"a", "b"});
  list[0]->score = 0.9;
  auto fused = weighted_reciprocal_rank<ChunkPtr>({list}, {1.0});
  EXPECT_EQ(ids(fused), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fused[0]->score, 0.9);
  EXPECT_FALSE(fused[1]->score.has_value());
}

TEST(WeightedReciprocalRank, EmptyInputsAndCountMismatch) {
  EXPECT_TRUE(weighted_reciprocal_rank<ChunkPtr>({}, {0.5, 0.5}).empty());
  EXPECT_TRUE(weighted_reciprocal_rank<ChunkPtr>({{}}, {1.0}).empty());
  try {
    weighted_reciprocal_rank<ChunkPtr>({chunks({"a"}), chunks({"b"})}, {1.0});
    FAIL();
  } catch (const zorv_host::ValueError& e) {
    EXPECT_STREQ(e.what(), "Number of rank lists (2) must equal number of weights (1).");
  }
}

TEST(WeightedReciprocalRank, RepeatedIdInOneListSumsEveryOccurrence) {
  auto list = chunks({"x", "y", "x"});
  auto fused = weighted_reciprocal_rank<ChunkPtr>({list}, {0.5}, 10, true);
  ASSERT_EQ(ids(fused), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(fused[0], list[0]);
  EXPECT_DOUBLE_EQ(*fused[0]->score, 0.5 / 11 + 0.5 / 13);
}

TEST(WeightedReciprocalRank, TiesKeepOrderOfFirstAppearance) {
  auto a = chunks({"a"});
  auto b = chunks({"b"});
  EXPECT_EQ(ids(weighted_reciprocal_rank<ChunkPtr>({a, b}, {0.5, 0.5})),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(weighted_reciprocal_rank<ChunkPtr>({b, a}, {0.5, 0.5})),
            (std::vector<std::string>{"b", "a"}));
}

TEST(WeightedReciprocalRank, WeightsAndRankConstantAreUsedAsGiven) {
  auto up = chunks({"a", "b"});
  auto down = chunks({"c"});
  // A negative weight lowers the score but keeps the item.
  auto fused = weighted_reciprocal_rank<ChunkPtr>({up, down}, {1.0, -1.0}, 60, true);
  EXPECT_EQ(ids(fused), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_LT(*fused[2]->score, 0.0);
  // With rank constant 0 the first item scores its list's whole weight.
  auto zero = weighted_reciprocal_rank<ChunkPtr>({chunks({"a", "b"})}, {0.75}, 0, true);
  EXPECT_DOUBLE_EQ(*zero[0]->score, 0.75);
}

TEST(WeightedReciprocalRank, RankPlusConstantOfZeroRaisesBeforeWritingScores) {
  auto list = chunks({"a", "b"});
  EXPECT_THROW(weighted_reciprocal_rank<ChunkPtr>({list}, {1.0}, -2, true), zorv_host::ZeroDivisionError);
  EXPECT_FALSE(list[0]->score.has_value());
}

TEST(WeightedReciprocalRank, ItemsAreCheckedInOrderUpToTheZeroDenominator) {
  // Rank 2 with constant -2 divides by zero: a null item before it or at it fails first as a null
  // item; one after it is never reached.
  const ChunkPtr a = make_chunk("a", "");
  EXPECT_THROW(weighted_reciprocal_rank<ChunkPtr>({{nullptr, a}}, {1.0}, -2), zorv_host::AttributeError);
  EXPECT_THROW(weighted_reciprocal_rank<ChunkPtr>({{a, nullptr}}, {1.0}, -2), zorv_host::AttributeError);
  EXPECT_THROW(weighted_reciprocal_rank<ChunkPtr>({{a, a, nullptr}}, {1.0}, -2),
               zorv_host::ZeroDivisionError);
  // The zero may lie in a later list only.
  EXPECT_THROW(weighted_reciprocal_rank<ChunkPtr>({{a}, {a, a}}, {1.0, 1.0}, -2),
               zorv_host::ZeroDivisionError);
}

TEST(WeightedReciprocalRank, ExtremeRankConstantsDivideInFloatingPoint) {
  // rank + constant beyond 64-bit range: the sum is taken exactly, then divided as a float.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  auto high = weighted_reciprocal_rank<ChunkPtr>({chunks({"a", "b"})}, {1.0}, kMax, true);
  EXPECT_EQ(ids(high), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*high[0]->score, 1.0 / 9223372036854775808.0);
  auto low = weighted_reciprocal_rank<ChunkPtr>({chunks({"a", "b"})}, {1.0}, kMin, true);
  EXPECT_EQ(*low[0]->score, 1.0 / -9223372036854775807.0);
  // Only an exact zero divides by zero: rank 2 with constant -2.
  EXPECT_THROW(weighted_reciprocal_rank<ChunkPtr>({chunks({"a", "b"})}, {1.0}, -2),
               zorv_host::ZeroDivisionError);
  EXPECT_NO_THROW(weighted_reciprocal_rank<ChunkPtr>({chunks({"a", "b"})}, {1.0}, -3));
}

// The rule as stated, written plainly: a map of sums in list and item order, then a stable sort of
// the first objects by score.
std::vector<std::pair<ChunkPtr, double>> plain_fusion(const std::vector<std::vector<ChunkPtr>>& lists,
                                                      const std::vector<double>& weights, std::int64_t k) {
  std::map<std::string, double> scores;
  std::vector<ChunkPtr> firsts;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    for (std::size_t r = 0; r < lists[i].size(); ++r) {
      const auto& item = lists[i][r];
      auto [it, added] = scores.try_emplace(item->id, 0.0);
      if (added) firsts.push_back(item);
      it->second += weights[i] / static_cast<double>(static_cast<std::int64_t>(r + 1) + k);
    }
  }
  std::stable_sort(firsts.begin(), firsts.end(),
                   [&](const ChunkPtr& a, const ChunkPtr& b) { return scores[a->id] > scores[b->id]; });
  std::vector<std::pair<ChunkPtr, double>> out;
  for (const auto& item : firsts) out.emplace_back(item, scores[item->id]);
  return out;
}

TEST(WeightedReciprocalRank, EqualsAPlainReferenceOnRandomInputs) {
  std::mt19937 rng(11);
  const std::string long_prefix(37, 'L');  // ids of several words, beyond the room reserved per item
  for (int round = 0; round < 300; ++round) {
    // Most rounds are small; every tenth is long enough that the ranking is sorted over several
    // digits of the score.
    const bool large = round % 10 == 9;
    const std::size_t list_count = 1 + rng() % 6;
    const std::size_t pool = 1 + rng() % (large ? 3000 : 60);  // ids recur across and within lists
    std::vector<std::vector<ChunkPtr>> lists(list_count);
    for (auto& list : lists) {
      const std::size_t length = rng() % (large ? 2000 : 40);
      for (std::size_t j = 0; j < length; ++j) {
        const auto n = std::to_string(rng() % pool);
        switch (round % 4) {
          case 0:
            list.push_back(make_chunk(std::string(rng() % 3, 'x') + n, ""));
            break;  // "" and "x" among them
          case 1:
            list.push_back(make_chunk((rng() % 2 ? long_prefix : "") + n, ""));
            break;
          default:
            list.push_back(make_chunk("id" + n, ""));
        }
      }
    }
    // Equal weights make exact ties common; some rounds mix signs and zero, and some weigh every
    // list zero so that all scores tie.
    std::vector<double> weights(list_count, 0.5);
    if (round % 2) {
      for (auto& w : weights) w = static_cast<double>(static_cast<int>(rng() % 7) - 2) / 4.0;
    }
    if (round % 7 == 3) std::fill(weights.begin(), weights.end(), round % 2 ? -0.0 : 0.0);
    const std::int64_t k = round % 5 == 0 ? 0 : 60;
    auto expected = plain_fusion(lists, weights, k);
    auto fused = weighted_reciprocal_rank(lists, weights, k, true);
    ASSERT_EQ(fused.size(), expected.size()) << "round " << round;
    for (std::size_t i = 0; i < fused.size(); ++i) {
      ASSERT_EQ(fused[i], expected[i].first) << "round " << round << " position " << i;
      ASSERT_EQ(*fused[i]->score, expected[i].second) << "round " << round << " position " << i;
      ASSERT_FALSE(std::signbit(*fused[i]->score) && *fused[i]->score == 0.0)
          << "a sum from 0.0 is never -0.0";
    }
  }
}

TEST(WeightedReciprocalRank, NestedFusionsOnOneThreadDoNotShareWorkingMemory) {
  // An item type whose score assignment runs another fusion, as a caller's code might.
  struct Nested {
    std::string id;
    struct Score {
      Score& operator=(double value) {
        fused = value;
        auto inner = weighted_reciprocal_rank<ChunkPtr>({chunks({"p", "q", "p"})}, {1.0}, 60, true);
        inner_ids = ids(inner);
        return *this;
      }
      double fused = 0.0;
      std::vector<std::string> inner_ids;
    } score;
  };
  std::vector<std::vector<Nested>> lists{{{"a", {}}, {"b", {}}}, {{"b", {}}}};
  auto fused = weighted_reciprocal_rank(lists, {1.0, 1.0}, 60, true);
  ASSERT_EQ(fused.size(), 2u);
  EXPECT_EQ(fused[0].id, "b");
  EXPECT_DOUBLE_EQ(fused[0].score.fused, 1.0 / 62 + 1.0 / 61);
  EXPECT_EQ(fused[1].id, "a");
  EXPECT_EQ(fused[1].score.inner_ids, (std::vector<std::string>{"p", "q"}));
}

TEST(WeightedReciprocalRank, NullItemIsAnAttributeError) {
  std::vector<ChunkPtr> list{make_chunk("a", ""), nullptr};
  EXPECT_THROW(weighted_reciprocal_rank<ChunkPtr>({list}, {1.0}), zorv_host::AttributeError);
}

TEST(WeightedReciprocalRank, NanScoresSortLastWithoutBreakingTheOrder) {
  std::vector<std::vector<ChunkPtr>> lists{chunks({"n1", "n2"}), chunks({"a", "b", "c"})};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto fused = weighted_reciprocal_rank<ChunkPtr>(lists, {nan, 1.0}, 60, true);
  EXPECT_EQ(ids(fused), (std::vector<std::string>{"a", "b", "c", "n1", "n2"}));
}

struct PlainItem {
  std::string id;
  std::optional<double> score;
};

TEST(WeightedReciprocalRank, AnyTypeWithIdAndScoreQualifies) {
  static_assert(Fuseable<PlainItem>);
  static_assert(Fuseable<std::shared_ptr<PlainItem>>);
  static_assert(!Fuseable<std::string>);
  std::vector<std::vector<PlainItem>> lists{{{"p", std::nullopt}, {"q", std::nullopt}},
                                            {{"q", std::nullopt}}};
  auto fused = weighted_reciprocal_rank(lists, {0.5, 0.5}, 60, true);
  ASSERT_EQ(fused.size(), 2u);
  EXPECT_EQ(fused[0].id, "q");
  EXPECT_DOUBLE_EQ(*fused[0].score, 0.5 / 62 + 0.5 / 61);
}

TEST(UniqueByKey, KeepsFirstOfEachKeyLazilyWithAFreshSeenSetPerIteration) {
  std::vector<int> values{3, 1, 4, 1, 5, 9, 2, 6, 5, 3};
  int key_calls = 0;
  // A span rather than the vector itself: clang 14 with libstdc++ 12 does not take ref_view as a view.
  auto view = unique_by_key(std::span<const int>(values), [&](int v) {
    ++key_calls;
    return v % 4;
  });
  EXPECT_EQ(key_calls, 0);  // nothing runs until iteration starts
  std::vector<int> first, again;
  for (int v : view) first.push_back(v);
  EXPECT_EQ(first, (std::vector<int>{3, 1, 4, 2}));
  for (int v : view) again.push_back(v);
  EXPECT_EQ(again, first);
}

}  // namespace
}  // namespace zorv_retrieval::utils
