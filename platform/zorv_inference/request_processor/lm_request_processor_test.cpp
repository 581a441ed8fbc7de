/*
 * Tests the request processor against a scripted model invoker: rendering, calling and parsing,
 * the raw-text path, how errors propagate, and null-argument checks. Through the same processor it
 * also checks the invoker's overlap, finishing-order and cancellation records, and building a
 * component with `UsesLM::from_lm_components`.
 */
#include "zorv_inference/request_processor/lm_request_processor.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "zorv_host/testing/timing.hpp"
#include "zorv_inference/request_processor/uses_lm_mixin.hpp"
#include "zorv_inference/testing/scripted_lm_invoker.hpp"

namespace zorv_inference::request_processor {
namespace {

using namespace std::chrono_literals;
using lm_invoker::Message;
using testing::ScriptedLMInvoker;
using Step = ScriptedLMInvoker::Step;
using zorv_host::Dict;
using zorv_host::Kwargs;
using zorv_host::List;
using zorv_host::Task;
using zorv_host::Value;

// Gives a fresh builder with a system template and a single `{query}` placeholder, so a call
// without `query` cannot render.
std::shared_ptr<const prompt_builder::PromptBuilder> builder() {
  return std::make_shared<const prompt_builder::PromptBuilder>("Be brief.", "Rewrite: {query}");
}

TEST(LMRequestProcessor, RendersThePromptCallsTheModelAndParsesTheAnswer) {
  auto invoker =
      std::make_shared<ScriptedLMInvoker>(std::vector<Step>{Step::answer("```json\n[\"a\", \"b\"]\n```")});
  LMRequestProcessor processor(builder(), invoker, std::make_shared<output_parser::JSONOutputParser>());
  // No placeholder names `extra`, so it is absent from the messages but still reaches the invoker
  // in the request's variables.
  Value answer = zorv_host::run(processor.process(Kwargs{{"query", "cats"}, {"extra", List{"x"}}}));
  EXPECT_EQ(answer, (List{"a", "b"}));
  ASSERT_EQ(invoker->requests().size(), 1u);
  EXPECT_EQ(invoker->requests()[0].messages,
            (std::vector<Message>{{"system", "Be brief."}, {"user", "Rewrite: cats"}}));
  EXPECT_EQ(invoker->variables(), (std::vector<Kwargs>{Kwargs{{"query", "cats"}, {"extra", List{"x"}}}}));
}

TEST(LMRequestProcessor, WithoutParserTheTextIsTheAnswer) {
  auto invoker = std::make_shared<ScriptedLMInvoker>(std::vector<Step>{Step::answer("  raw text ")});
  LMRequestProcessor processor(builder(), invoker);
  // Without a parser the reply is not stripped, so its surrounding spaces remain.
  EXPECT_EQ(zorv_host::run(processor.process(Kwargs{{"query", "q"}})), Value("  raw text "));
}

TEST(LMRequestProcessor, ErrorsOfRenderingCallAndParsingReachTheCaller) {
  auto invoker = std::make_shared<ScriptedLMInvoker>(
      std::vector<Step>{Step::fail(zorv_host::TimeoutError("model timed out")), Step::answer("not json")});
  LMRequestProcessor processor(builder(), invoker, std::make_shared<output_parser::JSONOutputParser>());
  // Rendering fails before the invoker is asked, so this call uses no scripted step and the
  // failing step is still first.
  EXPECT_THROW(zorv_host::run(processor.process(Kwargs{})), zorv_host::KeyError);  // no "query"
  EXPECT_TRUE(invoker->requests().empty());
  EXPECT_THROW(zorv_host::run(processor.process(Kwargs{{"query", "q"}})), zorv_host::TimeoutError);
  // The second step answers "not json", which fails all three of the parser's readings.
  EXPECT_THROW(zorv_host::run(processor.process(Kwargs{{"query", "q"}})), zorv_host::ValueError);
  // Both scripted steps are used up by this call.
  EXPECT_THROW(zorv_host::run(processor.process(Kwargs{{"query", "q"}})),
               zorv_host::RuntimeError);  // unscripted
}

TEST(LMRequestProcessor, NullCollaboratorsAreTypeErrors) {
  EXPECT_THROW(LMRequestProcessor(nullptr, std::make_shared<ScriptedLMInvoker>()), zorv_host::TypeError);
  EXPECT_THROW(LMRequestProcessor(builder(), nullptr), zorv_host::TypeError);
}

// The calls start in order. The third (the responder's) answers without waiting, so it finishes
// first; of the other two the first started has the earlier deadline, whatever the time between
// the starts.
TEST(ScriptedLMInvoker, DelaysOverlapAndTheResponderAnswersAfterTheScript) {
  // Only two steps are scripted, so the third call falls to the responder set below.
  auto invoker = std::make_shared<ScriptedLMInvoker>(
      std::vector<Step>{Step::json("first", 1ms), Step::json(Dict{{"k", 1}}, 2ms)});
  invoker->set_responder([](const lm_invoker::LMRequest& request) {
    return Step::json("echo " + request.variables.at("query").as_str());
  });
  auto processor = testing::scripted_processor(invoker);
  auto both = [&]() -> Task<std::vector<Value>> {
    std::vector<Task<Value>> calls;
    for (const char* q : {"1", "2", "3"}) calls.push_back(processor->process(Kwargs{{"query", q}}));
    // The expected results come in call order, while `finished` is expected as 2, 0, 1.
    co_return co_await zorv_host::gather(std::move(calls));
  };
  EXPECT_EQ(zorv_host::run(both()), (std::vector<Value>{"first", Dict{{"k", 1}}, "echo 3"}));
  EXPECT_EQ(invoker->max_in_flight(), 3u);
  EXPECT_EQ(invoker->finished(), (std::vector<std::size_t>{2, 0, 1}));
}

TEST(ScriptedLMInvoker, CancelledCallsAreCounted) {
  auto invoker = std::make_shared<ScriptedLMInvoker>(
      std::vector<Step>{Step::json("late", zorv_host::testing::kOutOfReach)});
  auto processor = testing::scripted_processor(invoker);
  // The step's delay is out of reach, so `wait_for` times out after 5 ms. The invoker is then
  // expected to show the call cancelled, not in flight and never finished.
  EXPECT_THROW(zorv_host::run(zorv_host::wait_for(processor->process(Kwargs{{"query", "q"}}), 5ms)),
               zorv_host::TimeoutError);
  EXPECT_EQ(invoker->cancelled(), 1u);
  EXPECT_EQ(invoker->in_flight(), 0u);
  EXPECT_TRUE(invoker->finished().empty());
}

// A component that calls a model: built by `from_lm_components` with its extra arguments.
class Summariser : public UsesLM {
 public:
  // The processor comes first, matching the `Self(processor, extra...)` shape that
  // `from_lm_components` requires.
  Summariser(LMRequestProcessorPtr processor, int max_words)
      : processor(std::move(processor)), max_words(max_words) {}
  LMRequestProcessorPtr processor;
  int max_words;
};

TEST(UsesLM, FromLMComponentsBuildsTheProcessorAndPassesExtraArguments) {
  auto invoker = std::make_shared<ScriptedLMInvoker>(std::vector<Step>{Step::answer("short")});
  auto parser = std::make_shared<output_parser::JSONOutputParser>();
  // The null parser passes through to the processor, so "short" comes back as raw text, and 12 is
  // forwarded as `max_words`.
  auto summariser = UsesLM::from_lm_components<Summariser>(builder(), invoker, nullptr, 12);
  EXPECT_EQ(summariser->max_words, 12);
  EXPECT_EQ(summariser->processor->lm_invoker(), invoker);
  EXPECT_EQ(summariser->processor->output_parser(), nullptr);
  EXPECT_EQ(zorv_host::run(summariser->processor->process(Kwargs{{"query", "q"}})), Value("short"));
  // The static template is inherited, so naming it through `Summariser` builds the same way, here
  // sharing the JSON parser by pointer.
  auto parsed = Summariser::from_lm_components<Summariser>(builder(), invoker, parser, 3);
  EXPECT_EQ(parsed->processor->output_parser(), parser);
}

}  // namespace
}  // namespace zorv_inference::request_processor
