#pragma once
// A reranker over a local cross-scoring model.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorv_retrieval/reranker/reranker.hpp"

namespace flag_embedding {
class FlagReranker;
}

namespace zorv_retrieval::reranker {

// Scores every (query, chunk content) pair in one model call and returns the chunks by score,
// highest first, ties in input order. The model runs on the event loop's thread. No fallback, no
// logs: a failure of the model reaches the caller.
//
// REQUIRES: the reranker outlives its calls.
class FlagEmbeddingReranker : public BaseReranker {
 public:
  // Loads the model at `model_path`. ImportError when the "FlagEmbedding" package is not
  // available; the model's own error when it cannot be loaded.
  explicit FlagEmbeddingReranker(std::string model_path, bool use_fp16 = true);
  ~FlagEmbeddingReranker() override;

  std::string type_name() const override { return "FlagEmbeddingReranker"; }

  // The loaded model, kept for the reranker's lifetime.
  std::shared_ptr<flag_embedding::FlagReranker> reranker;

 protected:
  // Fewer than two chunks come back as they are, without a model call. ValueError when the model
  // gives a different number of scores than there are chunks.
  zorv_host::Task<std::vector<ChunkPtr>> _rerank(std::vector<ChunkPtr> chunks,
                                                 std::optional<std::string> query) override;
};

}  // namespace zorv_retrieval::reranker
