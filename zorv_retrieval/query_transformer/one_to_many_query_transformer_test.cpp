/*
 * Tests the one-to-many transformer against a scripted model. It covers the request variables for
 * each input, concurrency and finishing order, and the flattening of string and list answers. It
 * also covers the default and given extractors, and how bad extracted values and failed requests
 * end the call under each policy.
 */
#include "zorv_retrieval/query_transformer/one_to_many_query_transformer.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "zorv_host/testing/errors.hpp"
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

// Makes the protected static default extractor reachable and inherits the constructors, so tests
// can call the extractor directly.
class ExposedOneToMany : public OneToManyQueryTransformer {
 public:
  using OneToManyQueryTransformer::_default_extract_func;
  using OneToManyQueryTransformer::OneToManyQueryTransformer;
};

using zorv_host::testing::message_of;

// The requests start in input order. The last answers without waiting, so it finishes first; of
// the other two the first started has the earlier deadline, whatever the time between the starts.
TEST(OneToManyQueryTransformer, OutputsAreFlattenedInInputOrder) {
  // The third answer is a dictionary. The default extractor flattens it to c1, c2 and c3, and the
  // integer entry z contributes nothing.
  Model model({Step::json(List{"a1", "a2"}, 1ms), Step::json("b", 2ms),
               Step::json(Dict{{"x", List{"c1", "c2"}}, {"y", "c3"}, {"z", 4}})});
  OneToManyQueryTransformer transformer(model.processor);
  Value result =
      zorv_host::run(transformer.transform(List{"a", "b", Dict{{"question", "c"}, {"context", List{"k"}}}}));
  EXPECT_EQ(result, Value(List{"a1", "a2", "b", "c1", "c2", "c3"}));
  EXPECT_EQ(model.invoker->variables(),
            (std::vector<Kwargs>{Kwargs{{"query", "a"}}, Kwargs{{"query", "b"}},
                                 Kwargs{{"question", "c"}, {"context", List{"k"}}}}));
  // All three requests were in flight together. `finished` lists input indices by completion: 2
  // first, then 0 at 1ms, then 1 at 2ms.
  EXPECT_EQ(model.invoker->max_in_flight(), 3u);
  EXPECT_EQ(model.invoker->finished(), (std::vector<std::size_t>{2, 0, 1}));
}

TEST(OneToManyQueryTransformer, SingleInputsAndEmptyResults) {
  {
    // Empty strings and duplicates in an answer pass through unchanged.
    Model model({Step::json(List{"", "dup", "dup"})});
    OneToManyQueryTransformer transformer(model.processor);
    EXPECT_EQ(zorv_host::run(transformer.transform("q")), Value(List{"", "dup", "dup"}));
    EXPECT_EQ(model.invoker->variables(), (std::vector<Kwargs>{Kwargs{{"query", "q"}}}));
  }
  {
    Model model({Step::json(List{}), Step::json("only")});
    OneToManyQueryTransformer transformer(model.processor);
    // Input a's empty-list answer adds nothing, so input b's single string is the whole result.
    EXPECT_EQ(zorv_host::run(transformer.transform(List{"a", "b"})), Value(List{"only"}));
  }
  {
    Model model;
    OneToManyQueryTransformer transformer(model.processor);
    // An empty list input has no inputs to send, so it gives an empty list without asking the
    // model.
    EXPECT_EQ(zorv_host::run(transformer.transform(List{})), Value(List{}));
    EXPECT_TRUE(model.invoker->requests().empty());
  }
}

TEST(OneToManyQueryTransformer, ItsOwnDefaultExtractorWrapsStrings) {
  EXPECT_EQ(ExposedOneToMany::_default_extract_func("s"), Value(List{"s"}));
  EXPECT_EQ(ExposedOneToMany::_default_extract_func(List{"a", 1}), Value(List{"a", 1}));
  EXPECT_EQ(ExposedOneToMany::_default_extract_func(Dict{{"a", "x"}}), Value(List{"x"}));
  // A float is not a string, list or dictionary, so the base extractor raises ValueError before
  // any wrapping.
  EXPECT_THROW(ExposedOneToMany::_default_extract_func(2.5), zorv_host::ValueError);
  // Construction accepts a null processor; only the extractor chosen by the constructor is checked
  // here.
  ExposedOneToMany transformer(nullptr);
  EXPECT_EQ(transformer.extract_func()("s"), Value(List{"s"}));
}

TEST(OneToManyQueryTransformer, AGivenExtractorIsCalledOncePerInputWithTheRawOutput) {
  Model model({Step::json(Dict{{"q", List{"x"}}}), Step::json(3)});
  std::vector<Value> seen;
  // The given extractor receives each raw model output, here a dictionary and an integer. Its list
  // result replaces the default handling entirely.
  OneToManyQueryTransformer transformer(model.processor, [&](const Value& output) {
    seen.push_back(output);
    return Value(List{"e"});
  });
  EXPECT_EQ(zorv_host::run(transformer.transform(List{"a", "b"})), Value(List{"e", "e"}));
  EXPECT_EQ(seen, (std::vector<Value>{Dict{{"q", List{"x"}}}, 3}));
}

TEST(OneToManyQueryTransformer, UnusableExtractedValuesFailTheWholeCall) {
  struct Case {
    Value extracted;
    const char* message;
  };
  const Case cases[] = {
      {List{"fine", 3}, "Expected list of strings, but found non-string items in: ['fine', 3]"},
      {Dict{{"a", 1}}, "Expected string or list but got <class 'dict'>: {'a': 1}"},
      {7, "Expected string or list but got <class 'int'>: 7"},
      {Value(), "Expected string or list but got <class 'NoneType'>: None"},
  };
  for (const auto& c : cases) {
    // Under RAISE the ValueError from input b propagates. EMPTY turns the whole call into an empty
    // list, discarding input a's good result too.
    for (ErrorHandling policy : {ErrorHandling::RAISE, ErrorHandling::EMPTY}) {
      Model model({Step::json("ok"), Step::json("bad")});
      OneToManyQueryTransformer transformer(
          model.processor,
          [&](const Value& output) { return output == Value("bad") ? c.extracted : Value(List{"good"}); },
          policy);
      if (policy == ErrorHandling::RAISE) {
        EXPECT_EQ(message_of<zorv_host::ValueError>(transformer.transform(List{"a", "b"})), c.message);
      } else {
        EXPECT_EQ(zorv_host::run(transformer.transform(List{"a", "b"})), Value(List{}));
      }
    }
  }
}

TEST(OneToManyQueryTransformer, AFailedRequestStopsBeforeAnyExtraction) {
  // Request b fails at 1ms while a is still due at 20ms. The gather raises that failure, so no
  // extraction runs at all.
  Model model({Step::json("A", 20ms), Step::fail(zorv_host::TimeoutError("model timed out"), 1ms)});
  int extractions = 0;
  OneToManyQueryTransformer transformer(model.processor, [&](const Value& output) {
    ++extractions;
    return output;
  });
  EXPECT_EQ(message_of<zorv_host::TimeoutError>(transformer.transform(List{"a", "b"}), 300ms),
            "model timed out");
  EXPECT_EQ(extractions, 0);
  // The request for input a, still running when b failed, was not cancelled.
  EXPECT_EQ(model.invoker->cancelled(), 0u);

  Model nested({Step::json("A")});
  OneToManyQueryTransformer keep(nested.processor, {}, ErrorHandling::KEEP);
  // The nested list item fails at request time with a TypeError. Under KEEP the query comes back
  // as strings, so ['x'] becomes the text "['x']".
  EXPECT_EQ(zorv_host::run(keep.transform(List{"a", List{"x"}})), Value(List{"a", "['x']"}));
  // Only input a reached the model, because the list item was refused before any request was sent.
  EXPECT_EQ(nested.invoker->requests().size(), 1u);
}

}  // namespace
}  // namespace zorv_retrieval::query_transformer
