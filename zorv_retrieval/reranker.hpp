/*
 * Brings all five concrete reranker headers in through one include and names their classes in
 * exported_names.
 */
#pragma once
// The reranker package: the concrete rerankers. The base, `BaseReranker`, is reached through
// "zorv_retrieval/reranker/reranker.hpp".

#include <array>
#include <string_view>

#include "zorv_retrieval/reranker/cohere_bedrock_reranker.hpp"
#include "zorv_retrieval/reranker/flag_embedding_reranker.hpp"
#include "zorv_retrieval/reranker/jina_reranker.hpp"
#include "zorv_retrieval/reranker/similarity_based_reranker.hpp"
#include "zorv_retrieval/reranker/tei_reranker.hpp"

namespace zorv_retrieval::reranker {

// The array's size is fixed at 5, so adding a reranker means adding its name here and raising the
// count.
inline constexpr std::array<std::string_view, 5> exported_names{"CohereBedrockReranker",
                                                                "FlagEmbeddingReranker", "JinaReranker",
                                                                "SimilarityBasedReranker", "TEIReranker"};

}  // namespace zorv_retrieval::reranker
