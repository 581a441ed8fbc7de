#pragma once
// The language model and the embedding model of the property-graph layer: adapters that put any
// zorv_inference invoker behind the calls the graph retrievers make.

#include <memory>
#include <string>
#include <vector>

#include "zorv_host/event_loop.hpp"
#include "zorv_host/value.hpp"
#include "zorv_inference/em_invoker/em_invoker.hpp"
#include "zorv_inference/lm_invoker/lm_invoker.hpp"
#include "zorv_inference/prompt_builder/prompt_builder.hpp"

namespace llama_index {

// A language model over an invoker. REQUIRES: nothing; it holds its invoker.
class BaseLLM : public zorv_host::Object {
 public:
  // TypeError when `invoker` is null.
  explicit BaseLLM(std::shared_ptr<zorv_inference::lm_invoker::BaseLMInvoker> invoker);

  std::string type_name() const override { return "BaseLLM"; }

  // Renders `prompt` with `variables` and returns the model's answer. The invoker receives the
  // rendered messages together with the variables.
  zorv_host::Task<std::string> apredict(const zorv_inference::prompt_builder::PromptBuilder& prompt,
                                        zorv_host::Kwargs variables) const;

  const std::shared_ptr<zorv_inference::lm_invoker::BaseLMInvoker>& invoker() const noexcept {
    return invoker_;
  }

 private:
  std::shared_ptr<zorv_inference::lm_invoker::BaseLMInvoker> invoker_;
};

// An embedding model over an invoker. REQUIRES: nothing; it holds its invoker.
class BaseEmbedding : public zorv_host::Object {
 public:
  // TypeError when `invoker` is null.
  explicit BaseEmbedding(std::shared_ptr<zorv_inference::em_invoker::BaseEMInvoker> invoker);

  std::string type_name() const override { return "BaseEmbedding"; }

  // The embedding of a query text.
  zorv_host::Task<std::vector<float>> aget_query_embedding(std::string query) const;

  const std::shared_ptr<zorv_inference::em_invoker::BaseEMInvoker>& invoker() const noexcept {
    return invoker_;
  }

 private:
  std::shared_ptr<zorv_inference::em_invoker::BaseEMInvoker> invoker_;
};

using BaseLLMPtr = std::shared_ptr<BaseLLM>;
using BaseEmbeddingPtr = std::shared_ptr<BaseEmbedding>;

}  // namespace llama_index
