/*
 * Joins a prompt builder, a model invoker and an optional output parser into one call. It renders
 * the messages, sends them with the variables, then parses the reply text or returns it as it is.
 */
#include "zorv_inference/request_processor/lm_request_processor.hpp"

#include <utility>

namespace zorv_inference::request_processor {

LMRequestProcessor::LMRequestProcessor(std::shared_ptr<const prompt_builder::PromptBuilder> prompt_builder,
                                       std::shared_ptr<lm_invoker::BaseLMInvoker> lm_invoker,
                                       std::shared_ptr<const output_parser::BaseOutputParser> output_parser)
    : prompt_builder_(std::move(prompt_builder)),
      lm_invoker_(std::move(lm_invoker)),
      output_parser_(std::move(output_parser)) {
  // Only the builder and the invoker are required, because a null parser means the raw text is the
  // answer.
  if (!prompt_builder_) throw zorv_host::TypeError("`prompt_builder` must be a PromptBuilder, got None");
  if (!lm_invoker_) throw zorv_host::TypeError("`lm_invoker` must be a BaseLMInvoker, got None");
}

zorv_host::Task<zorv_host::Value> LMRequestProcessor::process(zorv_host::Kwargs variables) {
  // Local copies keep the collaborators alive for the call even if the processor is replaced meanwhile.
  auto invoker = lm_invoker_;
  auto parser = output_parser_;
  // Braced elements are evaluated left to right, so the prompt is rendered from `variables` before
  // they move into the request.
  lm_invoker::LMRequest request{prompt_builder_->format(variables), std::move(variables)};
  std::string text = co_await invoker->invoke(std::move(request));
  if (!parser) co_return zorv_host::Value(std::move(text));
  co_return parser->parse(text);
}

}  // namespace zorv_inference::request_processor
