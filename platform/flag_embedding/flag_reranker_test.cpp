/*
 * Checks that unrelated passages score zero, that more and rarer query terms rank higher, that
 * repeated calls agree, how empty input and tokenisation behave, and that constructing the model
 * validates its name and registers the package.
 */
#include "flag_embedding/flag_reranker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zorv_core/utils/imports.hpp"
#include "zorv_host/errors.hpp"

namespace flag_embedding {
namespace {

TEST(FlagReranker, ScoresPassagesByTheQueryTermsTheyHold) {
  FlagReranker model("local-model", /*use_fp16=*/false);
  const std::string query = "How to RENEW a passport";
  const std::vector<ScorePair> pairs = {
      {query, "The weather is mild today."},
      {query, "Renew your passport: renew it before the passport expires."},
      {query, "Passport offices are closed."},
      {query, "You can renew library books."},
  };
  auto scores = model.compute_score(pairs);
  ASSERT_EQ(scores.size(), 4u);
  // The weather passage shares no term with the query, so its score is exactly zero, not merely
  // small.
  EXPECT_EQ(scores[0], 0.0);
  EXPECT_GT(scores[2], 0.0);
  // Passage 1 holds both "renew" and "passport", each twice, while passage 2 holds only
  // "passport".
  EXPECT_GT(scores[1], scores[2]);
  EXPECT_GT(scores[1], scores[3]);
  EXPECT_EQ(scores, model.compute_score(pairs));  // deterministic
}

TEST(FlagReranker, ARareTermWeighsMoreThanACommonOne) {
  FlagReranker model("m");
  auto scores = model.compute_score({{"passport renew", "passport office"},
                                     {"passport renew", "passport desk"},
                                     {"passport renew", "renew online"}});
  // "passport" is in 2 of 3 passages (weight log 1.6 ≈ 0.47) and "renew" in 1 (log 2.667 ≈ 0.98).
  // All lengths are 2, so the first two passages tie and the third wins.
  EXPECT_EQ(scores[0], scores[1]);
  EXPECT_GT(scores[2], scores[0]);
}

TEST(FlagReranker, EmptyInputAndTermSplitting) {
  FlagReranker model("m");
  EXPECT_TRUE(model.compute_score({}).empty());
  // Empty passages have no terms; the total length is 0, so the fallback average is used and every
  // score stays 0.
  EXPECT_EQ(model.compute_score({{"", ""}, {"q", ""}}), (std::vector<double>{0.0, 0.0}));
  // The comma, hyphen and "!" split terms, the UTF-8 bytes of "ü" and "ß" stay inside the term,
  // and "WORLD" is lowered.
  EXPECT_EQ(terms("Grüße, WORLD-42!"), (std::vector<std::string>{"grüße", "world", "42"}));
}

TEST(FlagReranker, NeedsAModelNameAndRegistersThePackage) {
  EXPECT_THROW(FlagReranker(""), zorv_host::ValueError);
  FlagReranker model("m", true);
  EXPECT_TRUE(model.use_fp16());
  EXPECT_EQ(model.model_path(), "m");
  // This passes only because linking the reranker ran its package registration.
  EXPECT_NO_THROW(zorv_core::utils::check_optional_packages("FlagEmbedding", "flag_embedding"));
}

}  // namespace
}  // namespace flag_embedding
