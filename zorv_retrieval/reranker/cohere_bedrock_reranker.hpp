#pragma once
// A reranker over the hosted rerank models of the cloud model service.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorv_retrieval/reranker/reranker.hpp"

namespace cohere {
class BedrockClientV2;
}

namespace zorv_retrieval::reranker {

// Orders chunks as the hosted model ranks their contents against the query. The call to the
// service blocks the event loop until it answers. When it fails, the reranker returns the input
// order after a warning (`fallback_to_original`, the default) or logs the error and raises it
// unchanged.
//
// REQUIRES: the reranker outlives its calls; the client's transport outlives the reranker.
class CohereBedrockReranker : public BaseReranker {
 public:
  // The key pair is the argument, or, when that is none or empty, the environment's
  // AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY. Raises ValueError (after an error log) when either
  // is missing or blank, then ImportError when the "cohere" package is not available.
  explicit CohereBedrockReranker(std::string model_name,
                                 std::optional<std::string> access_key_id = std::nullopt,
                                 std::optional<std::string> secret_access_key = std::nullopt,
                                 std::string region_name = "us-east-1", bool fallback_to_original = true);
  ~CohereBedrockReranker() override;

  std::string type_name() const override { return "CohereBedrockReranker"; }

  std::string model_name;  // sent as the model of every call
  bool fallback_to_original;
  std::optional<std::string> access_key_id;      // as given or read, not trimmed
  std::optional<std::string> secret_access_key;  // as given or read, not trimmed
  std::string region_name;
  std::shared_ptr<cohere::BedrockClientV2> client;

 protected:
  // Fewer than two chunks are returned without a call (none as a new empty list). Otherwise the
  // chunks named by the reply's results, in reply order.
  zorv_host::Task<std::vector<ChunkPtr>> _rerank(std::vector<ChunkPtr> chunks,
                                                 std::optional<std::string> query) override;
};

}  // namespace zorv_retrieval::reranker
