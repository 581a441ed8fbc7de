#pragma once
// The mixin of components that call a language model: building one from language-model components.

#include <concepts>
#include <memory>
#include <utility>

#include "zorv_inference/request_processor/lm_request_processor.hpp"

namespace zorv_inference::request_processor {

// A base of components whose first constructor argument is their request processor. It holds
// nothing and needs no construction of its own.
class UsesLM {
 public:
  // A new `Self` built from a request processor over the given components, followed by `extra`
  // constructor arguments: `Self(processor, extra...)`.
  template <class Self, class... Extra>
  requires std::derived_from<Self, UsesLM> && std::constructible_from<Self, LMRequestProcessorPtr, Extra...>
  static std::shared_ptr<Self> from_lm_components(
      std::shared_ptr<const prompt_builder::PromptBuilder> prompt_builder,
      std::shared_ptr<lm_invoker::BaseLMInvoker> lm_invoker,
      std::shared_ptr<const output_parser::BaseOutputParser> output_parser, Extra&&... extra) {
    auto processor = std::make_shared<LMRequestProcessor>(std::move(prompt_builder), std::move(lm_invoker),
                                                          std::move(output_parser));
    return std::make_shared<Self>(std::move(processor), std::forward<Extra>(extra)...);
  }

 protected:
  UsesLM() = default;
  ~UsesLM() = default;
};

}  // namespace zorv_inference::request_processor
