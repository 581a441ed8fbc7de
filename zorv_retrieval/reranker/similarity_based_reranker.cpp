#include "zorv_retrieval/reranker/similarity_based_reranker.hpp"

#include <cmath>
#include <utility>

namespace zorv_retrieval::reranker {

double cosine_similarity(std::span<const float> x, std::span<const float> y) {
  if (x.size() != y.size()) {
    throw zorv_host::ValueError("embeddings of different lengths: " + std::to_string(x.size()) + " and " +
                                std::to_string(y.size()));
  }
  // One pass over both vectors; independent accumulators per lane let the compiler keep them in
  // vector registers.
  constexpr std::size_t kLanes = 8;
  double dot[kLanes] = {}, xx[kLanes] = {}, yy[kLanes] = {};
  const std::size_t n = x.size();
  const std::size_t whole = n - n % kLanes;
  for (std::size_t i = 0; i < whole; i += kLanes) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const double a = x[i + lane];
      const double b = y[i + lane];
      dot[lane] += a * b;
      xx[lane] += a * a;
      yy[lane] += b * b;
    }
  }
  for (std::size_t i = whole; i < n; ++i) {
    const double a = x[i];
    const double b = y[i];
    dot[0] += a * b;
    xx[0] += a * a;
    yy[0] += b * b;
  }
  double d = 0, nx = 0, ny = 0;
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    d += dot[lane];
    nx += xx[lane];
    ny += yy[lane];
  }
  // A zero vector has no direction: it is as similar to anything as unrelated texts are.
  if (nx == 0.0 || ny == 0.0) return 0.0;
  return d / (std::sqrt(nx) * std::sqrt(ny));
}

SimilarityFunc SimilarityBasedReranker::cosine_similarity_func() {
  return [](const Embedding& query, const Embedding& chunk) { return cosine_similarity(query, chunk); };
}

SimilarityBasedReranker::SimilarityBasedReranker(
    std::shared_ptr<zorv_inference::em_invoker::BaseEMInvoker> embeddings_, SimilarityFunc similarity_func_) {
  if (!similarity_func_) throw zorv_host::ValueError("similarity_func must be a callable");
  if (!embeddings_)
    throw zorv_host::TypeError("`embeddings` must be an instance of BaseEMInvoker, got NoneType");
  similarity_func = std::move(similarity_func_);
  embeddings = std::move(embeddings_);
}

zorv_host::Task<std::vector<ChunkPtr>> SimilarityBasedReranker::_rerank(std::vector<ChunkPtr> chunks,
                                                                        std::optional<std::string> query) {
  std::vector<double> scores;
  scores.reserve(chunks.size());
  const std::string query_text = query.value_or(std::string());
  for (const auto& chunk : chunks) scores.push_back(co_await _calculate_score(chunk, query_text));
  co_return detail::sort_by_score_descending(chunks, scores);
}

zorv_host::Task<double> SimilarityBasedReranker::_calculate_score(ChunkPtr chunk, std::string query) {
  // The query's embedding is taken before the chunk's is awaited, so another rerank that replaces
  // the cache meanwhile does not change what this chunk is compared with.
  std::shared_ptr<const Embedding> query_vector = _query_embedding;
  if (_query != query) {
    query_vector = std::make_shared<const Embedding>(co_await embeddings->invoke(query));
    _query_embedding = query_vector;
    _query = query;
  }
  const Embedding chunk_vector = co_await embeddings->invoke(chunk->content);
  co_return similarity_func(*query_vector, chunk_vector);
}

}  // namespace zorv_retrieval::reranker
