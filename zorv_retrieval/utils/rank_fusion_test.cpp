#include "zorv_retrieval/utils/rank_fusion.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <list>
#include <span>

namespace zorv_retrieval::utils {
namespace {

using zorv_core::schema::ChunkPtr;
using zorv_core::schema::make_chunk;

std::vector<ChunkPtr> chunks(std::initializer_list<const char*> ids) {
  std::vector<ChunkPtr> out;
  for (const char* id : ids) out.push_back(make_chunk(id, std::string("content of ") + id));
  return out;
}

std::vector<std::string> ids(const std::vector<ChunkPtr>& items) {
  std::vector<std::string> out;
  for (const auto& c : items) out.push_back(c->id);
  return out;
}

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
