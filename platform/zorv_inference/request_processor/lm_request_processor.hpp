#pragma once
// The request processor: prompt variables in, the model's parsed answer out.

#include <memory>

#include "zorv_host/event_loop.hpp"
#include "zorv_host/value.hpp"
#include "zorv_inference/lm_invoker/lm_invoker.hpp"
#include "zorv_inference/output_parser/output_parser.hpp"
#include "zorv_inference/prompt_builder/prompt_builder.hpp"

namespace zorv_inference::request_processor {

// Renders the prompt from the variables, calls the model once and parses its answer.
//
// REQUIRES: the processor outlives each `process` call it runs (callers that may leave a call
// running hold it through a `std::shared_ptr`). The builder, invoker and parser are shared with it.
class LMRequestProcessor : public zorv_host::Object {
 public:
  // TypeError when `prompt_builder` or `lm_invoker` is null. Without an output parser the model's
  // text is the answer.
  LMRequestProcessor(std::shared_ptr<const prompt_builder::PromptBuilder> prompt_builder,
                     std::shared_ptr<lm_invoker::BaseLMInvoker> lm_invoker,
                     std::shared_ptr<const output_parser::BaseOutputParser> output_parser = nullptr);

  std::string type_name() const override { return "LMRequestProcessor"; }

  // The model's answer to the prompt rendered from `variables`: a string without an output parser,
  // else whatever the parser makes of the text (a string, list, dictionary, number, bool or None).
  // Errors of rendering, of the call and of parsing reach the caller; so does cancellation.
  virtual zorv_host::Task<zorv_host::Value> process(zorv_host::Kwargs variables);

  const std::shared_ptr<const prompt_builder::PromptBuilder>& prompt_builder() const noexcept {
    return prompt_builder_;
  }
  const std::shared_ptr<lm_invoker::BaseLMInvoker>& lm_invoker() const noexcept { return lm_invoker_; }
  const std::shared_ptr<const output_parser::BaseOutputParser>& output_parser() const noexcept {
    return output_parser_;
  }

 private:
  std::shared_ptr<const prompt_builder::PromptBuilder> prompt_builder_;
  std::shared_ptr<lm_invoker::BaseLMInvoker> lm_invoker_;
  std::shared_ptr<const output_parser::BaseOutputParser> output_parser_;
};

using LMRequestProcessorPtr = std::shared_ptr<LMRequestProcessor>;

}  // namespace zorv_inference::request_processor
