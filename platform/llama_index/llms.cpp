/*
 * Wraps language-model and embedding invokers. Each constructor rejects a null invoker with
 * TypeError. Each call hands its work straight to the held invoker and returns the invoker's task
 * as it is.
 */
#include "llama_index/llms.hpp"

namespace llama_index {

BaseLLM::BaseLLM(std::shared_ptr<zorv_inference::lm_invoker::BaseLMInvoker> invoker)
    : invoker_(std::move(invoker)) {
  if (!invoker_) throw zorv_host::TypeError("`invoker` must be a language-model invoker, got NoneType");
}

zorv_host::Task<std::string> BaseLLM::apredict(const zorv_inference::prompt_builder::PromptBuilder& prompt,
                                               zorv_host::Kwargs variables) const {
  // Braced initialization runs left to right, so format reads the variables before they are moved
  // into the request.
  zorv_inference::lm_invoker::LMRequest request{prompt.format(variables), std::move(variables)};
  return invoker_->invoke(std::move(request));
}

BaseEmbedding::BaseEmbedding(std::shared_ptr<zorv_inference::em_invoker::BaseEMInvoker> invoker)
    : invoker_(std::move(invoker)) {
  if (!invoker_) throw zorv_host::TypeError("`invoker` must be an embedding invoker, got NoneType");
}

zorv_host::Task<std::vector<float>> BaseEmbedding::aget_query_embedding(std::string query) const {
  return invoker_->invoke(std::move(query));
}

}  // namespace llama_index
