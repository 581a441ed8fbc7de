/*
 * Tests the one-to-one transformer against a scripted model. It covers how each query shape
 * becomes request variables, concurrency and ordering, and the reduction of extracted lists. It
 * also covers error messages that match the host's, and how failures, cancellation and object
 * lifetimes interact with the error policies.
 */
#include "zorv_retrieval/query_transformer/one_to_one_query_transformer.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "zorv_host/testing/errors.hpp"
#include "zorv_host/testing/timing.hpp"
#include "zorv_inference/testing/scripted_lm_invoker.hpp"

namespace zorv_retrieval::query_transformer {
namespace {

using namespace std::chrono_literals;
using zorv_host::Dict;
using zorv_host::Kwargs;
using zorv_host::List;
using zorv_host::Task;
using zorv_host::Value;
using zorv_inference::testing::ScriptedLMInvoker;
using Step = ScriptedLMInvoker::Step;

using Model = zorv_inference::testing::ScriptedModel;

using zorv_host::testing::message_of;

TEST(OneToOneQueryTransformer, StringsAndDictionariesAreOneRequestEach) {
  struct Case {
    Value query;
    std::vector<Kwargs> variables;
  };
  // An empty string is still one request here; only the kwargs entry rejects it.
  const Case cases[] = {
      {"what is rag", {Kwargs{{"query", "what is rag"}}}},
      {"", {Kwargs{{"query", ""}}}},
      {Dict{{"question", "q"}, {"history", List{"a", "b"}}},
       {Kwargs{{"question", "q"}, {"history", List{"a", "b"}}}}},
  };
  for (const auto& c : cases) {
    Model model({Step::json("rewritten")});
    OneToOneQueryTransformer transformer(model.processor);
    EXPECT_EQ(zorv_host::run(transformer.transform(c.query)), Value(List{"rewritten"}));
    EXPECT_EQ(model.invoker->variables(), c.variables) << zorv_host::repr(c.query);
  }
}

TEST(OneToOneQueryTransformer, EmptyListMakesNoRequest) {
  // With no inputs there are no requests to gather, so the model is never asked.
  Model model;
  OneToOneQueryTransformer transformer(model.processor);
  EXPECT_EQ(zorv_host::run(transformer.transform(List{})), Value(List{}));
  EXPECT_TRUE(model.invoker->requests().empty());
}

// The requests start in input order. The last answers without waiting, so it finishes first; of
// the other two the first started has the earlier deadline, whatever the time between the starts.
TEST(OneToOneQueryTransformer, BatchRequestsRunTogetherAndKeepInputOrder) {
  // The requests finish as c, a, b, yet the output keeps input order A, B, C.
  Model model({Step::json("A", 1ms), Step::json("B", 2ms), Step::json("C")});
  OneToOneQueryTransformer transformer(model.processor);
  Value result =
      zorv_host::run(transformer.transform(List{"a", Dict{{"topic", "b"}, {"n", List{"1"}}}, "c"}));
  EXPECT_EQ(result, Value(List{"A", "B", "C"}));
  EXPECT_EQ(model.invoker->variables(),
            (std::vector<Kwargs>{Kwargs{{"query", "a"}}, Kwargs{{"topic", "b"}, {"n", List{"1"}}},
                                 Kwargs{{"query", "c"}}}));
  EXPECT_EQ(model.invoker->max_in_flight(), 3u);
  EXPECT_EQ(model.invoker->finished(), (std::vector<std::size_t>{2, 0, 1}));
}

TEST(OneToOneQueryTransformer, ExtractedListsGiveTheirFirstItemOrSkipTheInput) {
  // The model echoes its input; the extractor turns each echo into the scripted extracted value.
  Model model;
  // The responder answers each request with its own query text. This lets the extractor map each
  // input name to a scripted value.
  model.invoker->set_responder([](const auto& request) { return Step::json(request.variables.at("query")); });
  const Dict extracted{{"one", List{"first", "second"}}, {"two", List{}}, {"three", ""}, {"four", "plain"}};
  OneToOneQueryTransformer transformer(model.processor,
                                       [&](const Value& output) { return extracted.at(output.as_str()); });
  // Input one gives its first item and two is skipped. Three's empty string is still a string and
  // is kept, so four inputs yield three outputs.
  EXPECT_EQ(zorv_host::run(transformer.transform(List{"one", "two", "three", "four"})),
            Value(List{"first", "", "plain"}));
}

TEST(OneToOneQueryTransformer, DefaultExtractorOnListAndDictionaryAnswers) {
  Model model({Step::json(List{"x", "y"}), Step::json(List{}),
               Step::json(Dict{{"n", 1}, {"q", List{"from dict"}}}), Step::json(Dict{{"n", 1}})});
  OneToOneQueryTransformer transformer(model.processor);
  // A list answer gives its first item, and an empty list skips input 2. The third dictionary
  // flattens to ["from dict"]. The fourth flattens to an empty list, so its input is skipped.
  EXPECT_EQ(zorv_host::run(transformer.transform(List{"1", "2", "3", "4"})), Value(List{"x", "from dict"}));
}

TEST(OneToOneQueryTransformer, ExtractedValuesThatAreNoStringsAreValueErrors) {
  struct Case {
    Value extracted;
    const char* message;
  };
  const Case cases[] = {
      {List{3, "x"}, "Expected string but got <class 'int'>: 3"},
      {Dict{{"a", "b"}}, "Expected string but got <class 'dict'>: {'a': 'b'}"},
      {Value(), "Expected string but got <class 'NoneType'>: None"},
      {List{Value(List{"x"})}, "Expected string but got <class 'list'>: ['x']"},
  };
  for (const auto& c : cases) {
    Model model({Step::json("a")});
    OneToOneQueryTransformer transformer(model.processor, [&](const Value&) { return c.extracted; });
    EXPECT_EQ(message_of<zorv_host::ValueError>(transformer.transform("q")), c.message);
  }
  // An integer answer fails earlier, in the base default extractor, with that extractor's own
  // message.
  Model model({Step::json(3)});
  OneToOneQueryTransformer transformer(model.processor);
  EXPECT_EQ(message_of<zorv_host::ValueError>(transformer.transform("q")),
            "Unexpected LM output type: <class 'int'>");
}

TEST(OneToOneQueryTransformer, BadInputsFailAsTheHostWould) {
  Model model({Step::json("a"), Step::json("b")});
  OneToOneQueryTransformer transformer(model.processor);
  // The nested list item fails in its own request, while a and b still reach the model. Under
  // RAISE its TypeError ends the call.
  EXPECT_EQ(message_of<zorv_host::TypeError>(transformer.transform(List{"a", List{"nested"}, "b"})),
            "LMRequestProcessor.process() argument after ** must be a mapping, not list");
  EXPECT_EQ(model.invoker->variables(),
            (std::vector<Kwargs>{Kwargs{{"query", "a"}}, Kwargs{{"query", "b"}}}));

  // Non-iterable queries fail in `query_inputs` before any request is sent, so the request count
  // stays at two.
  EXPECT_EQ(message_of<zorv_host::TypeError>(transformer.transform(5)), "'int' object is not iterable");
  EXPECT_EQ(message_of<zorv_host::TypeError>(transformer.transform(Value())),
            "'NoneType' object is not iterable");
  EXPECT_EQ(model.invoker->requests().size(), 2u);

  // Without a processor, each request raises the AttributeError the host gives for a method called
  // on None.
  OneToOneQueryTransformer without_model(nullptr);
  EXPECT_EQ(message_of<zorv_host::AttributeError>(without_model.transform("q")),
            "'NoneType' object has no attribute 'process'");
}

TEST(OneToOneQueryTransformer, OneFailedRequestFailsTheWholeCallUnderEachPolicy) {
  // Each scenario gets its own script: b fails at 1ms while a and c are still running.
  auto steps = [] {
    return std::vector<Step>{Step::json("A", 20ms), Step::fail(zorv_host::RuntimeError("model down"), 1ms),
                             Step::json("C", 10ms)};
  };
  const List query{"a", "b", "c"};
  {
    Model model(steps());
    OneToOneQueryTransformer transformer(model.processor);
    EXPECT_EQ(message_of<zorv_host::RuntimeError>(transformer.transform(query), 300ms), "model down");
    // The other requests were not cancelled: they ran to their end.
    EXPECT_EQ(model.invoker->cancelled(), 0u);
    EXPECT_EQ(model.invoker->finished().size(), 3u);
  }
  {
    Model model(steps());
    OneToOneQueryTransformer transformer(model.processor, {}, ErrorHandling::EMPTY);
    // EMPTY discards A and C as well, because the policy applies to the whole call rather than to
    // each input.
    EXPECT_EQ(zorv_host::run(transformer.transform(query)), Value(List{}));
  }
  {
    Model model(steps());
    // The policy given as the text "keep" acts as KEEP and returns the original strings.
    OneToOneQueryTransformer transformer(model.processor, {}, "keep");
    EXPECT_EQ(zorv_host::run(transformer.transform(query)), Value(query));
  }
}

TEST(OneToOneQueryTransformer, CancellingTheCallCancelsItsRequests) {
  Model model(
      {Step::json("A", zorv_host::testing::kOutOfReach), Step::json("B", zorv_host::testing::kOutOfReach)});
  OneToOneQueryTransformer transformer(model.processor, {}, ErrorHandling::KEEP);
  // `wait_for` times out after 5ms and cancels the transform, and with it both pending requests.
  EXPECT_THROW(zorv_host::run(zorv_host::wait_for(transformer.transform(List{"a", "b"}), 5ms)),
               zorv_host::TimeoutError);
  EXPECT_EQ(model.invoker->cancelled(), 2u);
}

TEST(OneToOneQueryTransformer, RequestsLeftRunningOutliveTheTransformer) {
  Model model({Step::fail(zorv_host::ValueError("bad"), 1ms), Step::json("late", 20ms)});
  // Once the model's own pointer is reset, the transformer holds the only reference to the
  // processor that is not a request's.
  auto transformer = std::make_shared<OneToOneQueryTransformer>(model.processor);
  std::weak_ptr<zorv_inference::request_processor::LMRequestProcessor> processor = model.processor;
  model.processor.reset();
  bool failed = false;
  bool alive_after_reset = false;
  const List query{"a", "b"};
  auto scenario = [&]() -> Task<void> {
    try {
      co_await transformer->transform(query);
    } catch (const zorv_host::ValueError&) {
      failed = true;
    }
    transformer.reset();  // the second request is still running
    // After the failure the transformer is dropped, yet the processor stays alive, held by the
    // request for b that is still running.
    alive_after_reset = !processor.expired();
    // Sleeping past b's 20ms lets that request finish and release the processor.
    co_await zorv_host::sleep(40ms);
  };
  zorv_host::run(scenario());
  EXPECT_TRUE(failed);
  EXPECT_TRUE(alive_after_reset);
  EXPECT_EQ(model.invoker->finished(), (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(processor.expired());
}

}  // namespace
}  // namespace zorv_retrieval::query_transformer
