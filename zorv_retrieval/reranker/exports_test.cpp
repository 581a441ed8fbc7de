// The reranker package names its five rerankers, in order, and each name is a reranker class.
#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>

#include "zorv_retrieval/reranker.hpp"

namespace zorv_retrieval::reranker {
namespace {

TEST(RerankerPackage, ExportsTheFiveRerankersInOrder) {
  EXPECT_EQ(exported_names,
            (std::array<std::string_view, 5>{"CohereBedrockReranker", "FlagEmbeddingReranker", "JinaReranker",
                                             "SimilarityBasedReranker", "TEIReranker"}));
  EXPECT_EQ(std::find(exported_names.begin(), exported_names.end(), "BaseReranker"), exported_names.end());
  static_assert(std::is_base_of_v<BaseReranker, CohereBedrockReranker>);
  static_assert(std::is_base_of_v<BaseReranker, FlagEmbeddingReranker>);
  static_assert(std::is_base_of_v<BaseReranker, JinaReranker>);
  static_assert(std::is_base_of_v<BaseReranker, SimilarityBasedReranker>);
  static_assert(std::is_base_of_v<BaseReranker, TEIReranker>);
  // Each exported name is the class's own name.
  EXPECT_EQ(TEIReranker("http://127.0.0.1:1").type_name(), exported_names[4]);
  EXPECT_EQ(FlagEmbeddingReranker("m").type_name(), exported_names[1]);
}

}  // namespace
}  // namespace zorv_retrieval::reranker
