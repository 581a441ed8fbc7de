/*
 * Adapts a local cross-scoring model to the reranker interface. The constructor checks that the
 * optional package is present and loads the model. `_rerank` pairs the query with each chunk's
 * content, scores all pairs in one model call and orders the chunks by those scores.
 */
#include "zorv_retrieval/reranker/flag_embedding_reranker.hpp"

#include <utility>

#include "flag_embedding/flag_reranker.hpp"
#include "zorv_core/utils/imports.hpp"

namespace zorv_retrieval::reranker {

FlagEmbeddingReranker::FlagEmbeddingReranker(std::string model_path, bool use_fp16) {
  zorv_core::utils::check_optional_packages("FlagEmbedding", "flag_embedding");
  reranker = std::make_shared<flag_embedding::FlagReranker>(std::move(model_path), use_fp16);
}

FlagEmbeddingReranker::~FlagEmbeddingReranker() = default;

zorv_host::Task<std::vector<ChunkPtr>> FlagEmbeddingReranker::_rerank(std::vector<ChunkPtr> chunks,
                                                                      std::optional<std::string> query) {
  if (chunks.size() <= 1) co_return chunks;
  // A missing query is scored as the empty string; it is not skipped.
  const std::string query_text = query.value_or(std::string());
  std::vector<flag_embedding::ScorePair> pairs;
  pairs.reserve(chunks.size());
  for (const auto& chunk : chunks) pairs.emplace_back(query_text, chunk->content);
  const std::vector<double> scores = reranker->compute_score(pairs);
  co_return detail::sort_by_score_descending(chunks, scores);
}

}  // namespace zorv_retrieval::reranker
