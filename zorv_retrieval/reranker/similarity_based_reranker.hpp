#pragma once
// A reranker by the similarity of embeddings.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zorv_inference/em_invoker/em_invoker.hpp"
#include "zorv_retrieval/reranker/reranker.hpp"

namespace zorv_retrieval::reranker {

// An embedding as the invoker gives it.
using Embedding = std::vector<float>;

// Scores a chunk: the query's embedding first, the chunk's second; larger means more similar.
using SimilarityFunc = std::function<double(const Embedding& query, const Embedding& chunk)>;

// The cosine similarity (x·y) / (‖x‖·‖y‖), from -1 to 1, computed in one pass. 0.0 when either
// vector is all zeros (or empty). ValueError when the lengths differ.
double cosine_similarity(std::span<const float> x, std::span<const float> y);

// Orders chunks by the similarity of their content's embedding to the query's, highest first,
// ties in input order. Chunks are embedded one after another, afresh at every rerank; the query's
// embedding is kept for the next rerank with an equal query. No fallback: a failure of the
// invoker or of the similarity function reaches the caller.
//
// Reranks that overlap on one instance stay apart: each chunk is scored against the embedding of
// its own rerank's query, taken before the chunk's embedding is awaited.
//
// REQUIRES: the reranker outlives its calls; the invoker is shared and kept alive by the reranker.
class SimilarityBasedReranker : public BaseReranker {
 public:
  // ValueError "similarity_func must be a callable" for an empty function; TypeError for a null
  // invoker.
  explicit SimilarityBasedReranker(std::shared_ptr<zorv_inference::em_invoker::BaseEMInvoker> embeddings,
                                   SimilarityFunc similarity_func = cosine_similarity_func());

  std::string type_name() const override { return "SimilarityBasedReranker"; }

  // The default similarity function: `cosine_similarity`.
  static SimilarityFunc cosine_similarity_func();

  SimilarityFunc similarity_func;
  std::shared_ptr<zorv_inference::em_invoker::BaseEMInvoker> embeddings;

 protected:
  // Every chunk, in a new list.
  zorv_host::Task<std::vector<ChunkPtr>> _rerank(std::vector<ChunkPtr> chunks,
                                                 std::optional<std::string> query) override;

  // The similarity of `chunk`'s embedding to `query`'s. Embeds the query only when it differs from
  // the cached one.
  zorv_host::Task<double> _calculate_score(ChunkPtr chunk, std::string query);

 private:
  std::optional<std::string> _query;
  std::shared_ptr<const Embedding> _query_embedding;
};

}  // namespace zorv_retrieval::reranker
