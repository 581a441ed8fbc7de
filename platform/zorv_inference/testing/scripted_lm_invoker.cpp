/*
 * Implements the scripted invoker's call path and a helper that wraps an invoker in a request
 * processor. Each `invoke` records its request, then takes the next queued step, or asks the
 * responder, or builds a RuntimeError step. Around the optional sleep it keeps the in-flight, peak
 * and cancelled counters. `scripted_processor` pairs the invoker with a fixed prompt and, unless
 * `raw_text` is set, a JSON output parser.
 */
#include "zorv_inference/testing/scripted_lm_invoker.hpp"

#include <nlohmann/json.hpp>

#include "zorv_inference/output_parser/output_parser.hpp"
#include "zorv_inference/prompt_builder/prompt_builder.hpp"

namespace zorv_inference::testing {

ScriptedLMInvoker::Step ScriptedLMInvoker::Step::answer(std::string text, zorv_host::Duration delay) {
  return Step{std::move(text), nullptr, delay};
}

ScriptedLMInvoker::Step ScriptedLMInvoker::Step::json(const zorv_host::Value& value,
                                                      zorv_host::Duration delay) {
  return Step{value.to_json().dump(), nullptr, delay};
}

zorv_host::Task<std::string> ScriptedLMInvoker::invoke(lm_invoker::LMRequest request) {
  // Taken before the push, so the first call is 0; the error message adds 1, reading "call 1".
  const std::size_t call = requests_.size();
  requests_.push_back(std::move(request));
  Step step;
  if (!steps_.empty()) {
    step = std::move(steps_.front());
    steps_.pop_front();
  } else if (responder_) {
    // The responder gets the stored request, because `request` was moved into `requests_`.
    step = responder_(requests_.back());
  } else {
    step.error = std::make_exception_ptr(
        zorv_host::RuntimeError("no scripted answer for call " + std::to_string(call + 1)));
  }
  // Counted before the sleep, so calls that wait at the same time raise `max_in_flight_`.
  ++in_flight_;
  if (in_flight_ > max_in_flight_) max_in_flight_ = in_flight_;
  try {
    if (step.delay > zorv_host::Duration::zero()) co_await zorv_host::sleep(step.delay);
  } catch (const zorv_host::CancelledError&) {
    --in_flight_;
    ++cancelled_;
    throw;
  }
  --in_flight_;
  // Recorded before the rethrow, so failed steps count as finished too.
  finished_.push_back(call);
  if (step.error) std::rethrow_exception(step.error);
  co_return std::move(step.text);
}

std::vector<zorv_host::Kwargs> ScriptedLMInvoker::variables() const {
  std::vector<zorv_host::Kwargs> out;
  out.reserve(requests_.size());
  for (const auto& request : requests_) out.push_back(request.variables);
  return out;
}

request_processor::LMRequestProcessorPtr scripted_processor(std::shared_ptr<ScriptedLMInvoker> invoker,
                                                            bool raw_text) {
  auto builder = std::make_shared<const prompt_builder::PromptBuilder>("", "Answer the request.");
  std::shared_ptr<const output_parser::BaseOutputParser> parser;
  if (!raw_text) parser = std::make_shared<const output_parser::JSONOutputParser>();
  return std::make_shared<request_processor::LMRequestProcessor>(std::move(builder), std::move(invoker),
                                                                 std::move(parser));
}

}  // namespace zorv_inference::testing
