#pragma once
// A scripted language model for tests: answers, errors and delays per call, and a record of what
// every call was given.

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorv_host/event_loop.hpp"
#include "zorv_host/value.hpp"
#include "zorv_inference/lm_invoker/lm_invoker.hpp"
#include "zorv_inference/request_processor/lm_request_processor.hpp"

namespace zorv_inference::testing {

// Calls take the scripted steps in call order. When the steps run out, the responder (if set)
// chooses the step from the request; without one the call fails with RuntimeError
// "no scripted answer for call N" (N counted from 1).
class ScriptedLMInvoker : public lm_invoker::BaseLMInvoker {
 public:
  // What one call does: wait `delay`, then answer `text` or raise `error`.
  struct Step {
    std::string text;
    std::exception_ptr error;
    zorv_host::Duration delay{};

    // The answer `text`, as the model's raw output.
    static Step answer(std::string text, zorv_host::Duration delay = {});
    // The answer whose text is the JSON form of `value`, for processors with a JSON output parser.
    static Step json(const zorv_host::Value& value, zorv_host::Duration delay = {});
    // A failure with `error`.
    template <class E>
    static Step fail(E error, zorv_host::Duration delay = {}) {
      return Step{{}, std::make_exception_ptr(std::move(error)), delay};
    }
  };
  using Responder = std::function<Step(const lm_invoker::LMRequest&)>;

  ScriptedLMInvoker() = default;
  explicit ScriptedLMInvoker(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  std::string type_name() const override { return "ScriptedLMInvoker"; }

  void push(Step step) { steps_.push_back(std::move(step)); }
  void set_responder(Responder responder) { responder_ = std::move(responder); }

  zorv_host::Task<std::string> invoke(lm_invoker::LMRequest request) override;

  // Every request received, in call order.
  const std::vector<lm_invoker::LMRequest>& requests() const noexcept { return requests_; }
  // The prompt variables of every request, in call order.
  std::vector<zorv_host::Kwargs> variables() const;
  // Call numbers (from 0, in call order) of the calls that answered or failed, in the order they
  // finished; cancelled calls are not among them.
  const std::vector<std::size_t>& finished() const noexcept { return finished_; }
  // Calls in flight now, and the most that were in flight at once.
  std::size_t in_flight() const noexcept { return in_flight_; }
  std::size_t max_in_flight() const noexcept { return max_in_flight_; }
  // Calls cancelled while they waited.
  std::size_t cancelled() const noexcept { return cancelled_; }

 private:
  std::deque<Step> steps_;
  Responder responder_;
  std::vector<lm_invoker::LMRequest> requests_;
  std::vector<std::size_t> finished_;
  std::size_t in_flight_ = 0;
  std::size_t max_in_flight_ = 0;
  std::size_t cancelled_ = 0;
};

// A request processor over `invoker` whose prompt uses no variables and whose answers are read as
// JSON (so `Step::json` answers come back as the values they were made from); `raw_text` keeps the
// model's text as the answer instead.
request_processor::LMRequestProcessorPtr scripted_processor(std::shared_ptr<ScriptedLMInvoker> invoker,
                                                            bool raw_text = false);

// A test's model: a scripted invoker and the request processor over it.
struct ScriptedModel {
  explicit ScriptedModel(std::vector<ScriptedLMInvoker::Step> steps = {}, bool raw_text = false)
      : invoker(std::make_shared<ScriptedLMInvoker>(std::move(steps))),
        processor(scripted_processor(invoker, raw_text)) {}
  std::shared_ptr<ScriptedLMInvoker> invoker;
  request_processor::LMRequestProcessorPtr processor;
};

}  // namespace zorv_inference::testing
