/*
 * Runs the transformer against a scripted model whose invoker records each request and its
 * variables. The tests cover the variables built from each query kind, the absence of any request
 * for unsupported types, and how extracted values become results. They also cover the default and
 * custom combine functions and how the RAISE, EMPTY and KEEP policies treat combine and model
 * failures. ExposedManyToOne only makes the protected static combine function callable and
 * inherits the constructors.
 */
#include "zorv_retrieval/query_transformer/many_to_one_query_transformer.hpp"

#include <gtest/gtest.h>

#include "zorv_host/testing/errors.hpp"
#include "zorv_inference/testing/scripted_lm_invoker.hpp"

namespace zorv_retrieval::query_transformer {
namespace {

using zorv_host::Dict;
using zorv_host::Kwargs;
using zorv_host::List;
using zorv_host::Task;
using zorv_host::Value;
using zorv_inference::testing::ScriptedLMInvoker;
using Step = ScriptedLMInvoker::Step;

using Model = zorv_inference::testing::ScriptedModel;

class ExposedManyToOne : public ManyToOneQueryTransformer {
 public:
  using ManyToOneQueryTransformer::_default_combine_func;
  using ManyToOneQueryTransformer::ManyToOneQueryTransformer;
};

using zorv_host::testing::message_of;

TEST(ManyToOneQueryTransformer, OneRequestWithCombinedVariables) {
  struct Case {
    Value query;
    Kwargs variables;
  };
  // An empty list still sends query "" because the default combine returns "" for no items. An
  // empty dictionary sends no variables at all.
  const Case cases[] = {
      {"  as is ", Kwargs{{"query", "  as is "}}},
      {List{"first turn", "second turn"}, Kwargs{{"query", "first turn\n\nsecond turn"}}},
      {List{"only"}, Kwargs{{"query", "only"}}},
      {List{}, Kwargs{{"query", ""}}},
      {Dict{{"history", List{"a", "b", "c"}}, {"question", "q"}, {"n", 2}},
       Kwargs{{"history", "a\n\nb\n\nc"}, {"question", "q"}, {"n", 2}}},
      {Dict{}, Kwargs{}},
  };
  for (const auto& c : cases) {
    // Every case's model answers the string "condensed", so each result is that single item.
    Model model({Step::json("condensed")});
    ManyToOneQueryTransformer transformer(model.processor);
    EXPECT_EQ(zorv_host::run(transformer.transform(c.query)), Value(List{"condensed"}))
        << zorv_host::repr(c.query);
    EXPECT_EQ(model.invoker->variables(), std::vector<Kwargs>{c.variables}) << zorv_host::repr(c.query);
  }
}

TEST(ManyToOneQueryTransformer, UnsupportedQueriesMakeNoRequest) {
  for (const auto& [query, message] :
       {std::pair<Value, const char*>{3, "Unsupported query type: <class 'int'>"},
        {Value(), "Unsupported query type: <class 'NoneType'>"},
        {2.5, "Unsupported query type: <class 'float'>"}}) {
    // The model has no scripted steps, and its empty request log confirms that the type check ran
    // first.
    Model model;
    ManyToOneQueryTransformer transformer(model.processor);
    EXPECT_EQ(message_of<zorv_host::ValueError>(transformer.transform(query)), message);
    EXPECT_TRUE(model.invoker->requests().empty());
  }
}

TEST(ManyToOneQueryTransformer, ResultFromTheDefaultExtractor) {
  struct Case {
    Value output;
    List expected;
  };
  // According to these expectations, a dictionary answer yields the first item of its "queries"
  // list, and a dictionary without that key yields an empty list.
  const Case cases[] = {
      {"one", List{"one"}},     {List{"first", "second"}, List{"first"}},
      {List{}, List{}},         {Dict{{"n", 1}, {"queries", List{"from dict", "more"}}}, List{"from dict"}},
      {Dict{{"n", 1}}, List{}},
  };
  for (const auto& c : cases) {
    Model model({Step::json(c.output)});
    ManyToOneQueryTransformer transformer(model.processor);
    EXPECT_EQ(zorv_host::run(transformer.transform(List{"a", "b"})), Value(c.expected))
        << zorv_host::repr(c.output);
  }
}

TEST(ManyToOneQueryTransformer, UnusableExtractedValues) {
  struct Case {
    Value extracted;
    const char* message;
  };
  const Case cases[] = {
      {List{"fine", 3}, "Expected list of strings, but found non-string items in: ['fine', 3]"},
      {Value(), "Expected string or list but got <class 'NoneType'>: None"},
      {Dict{{"a", "b"}}, "Expected string or list but got <class 'dict'>: {'a': 'b'}"},
  };
  for (const auto& c : cases) {
    Model model({Step::json("x")});
    // The custom extractor ignores the model output and returns the case's value directly, so each
    // unusable shape is tested.
    ManyToOneQueryTransformer transformer(model.processor, [&](const Value&) { return c.extracted; });
    EXPECT_EQ(message_of<zorv_host::ValueError>(transformer.transform("q")), c.message);
  }
}

TEST(ManyToOneQueryTransformer, CombineFunctions) {
  EXPECT_EQ(ExposedManyToOne::_default_combine_func(List{}), "");
  EXPECT_EQ(ExposedManyToOne::_default_combine_func(List{"a", "", "c"}), "a\n\n\n\nc");

  // A non-string item fails before any request; under EMPTY the caller gets an empty list.
  Model failing;
  ExposedManyToOne raise(failing.processor);
  EXPECT_EQ(message_of<zorv_host::TypeError>(raise.transform(List{"a", 1})),
            "sequence item 1: expected str instance, int found");
  // Here the None inside the dictionary's list makes the default combine throw. Under EMPTY the
  // caller receives [].
  ExposedManyToOne empty(failing.processor, {}, {}, ErrorHandling::EMPTY);
  EXPECT_EQ(zorv_host::run(empty.transform(Dict{{"h", List{"a", Value()}}})), Value(List{}));
  ExposedManyToOne keep(failing.processor, {}, {}, ErrorHandling::KEEP);
  // Under KEEP the expected result is the input list with its items as strings: ["a", 1] becomes
  // ["a", "1"].
  EXPECT_EQ(zorv_host::run(keep.transform(List{"a", 1})), Value(List{"a", "1"}));
  // None of the three transformers reached the model, because each combine failure happened first.
  EXPECT_TRUE(failing.invoker->requests().empty());

  // A custom result that is not a string reaches the processor as it is.
  Model model({Step::json("x")});
  ExposedManyToOne custom(model.processor, {},
                          [](const List& queries) { return Value(static_cast<int>(queries.size())); });
  zorv_host::run(custom.transform(List{"a", "b", "c"}));
  EXPECT_EQ(model.invoker->variables(), (std::vector<Kwargs>{Kwargs{{"query", 3}}}));
}

TEST(ManyToOneQueryTransformer, ModelFailuresFallUnderThePolicy) {
  // Two scripted failures: the RAISE transformer consumes the first, and the KEEP transformer,
  // hitting the second, returns its input unchanged.
  Model model(
      {Step::fail(zorv_host::RuntimeError("model down")), Step::fail(zorv_host::RuntimeError("again"))});
  ManyToOneQueryTransformer raise(model.processor);
  EXPECT_EQ(message_of<zorv_host::RuntimeError>(raise.transform("q")), "model down");
  ManyToOneQueryTransformer keep(model.processor, {}, {}, ErrorHandling::KEEP);
  EXPECT_EQ(zorv_host::run(keep.transform(List{"a", "b"})), Value(List{"a", "b"}));
  // Built with nullptr as processor, so the request fails with an AttributeError.
  ManyToOneQueryTransformer without_model(nullptr);
  EXPECT_EQ(message_of<zorv_host::AttributeError>(without_model.transform("q")),
            "'NoneType' object has no attribute 'process'");
}

}  // namespace
}  // namespace zorv_retrieval::query_transformer
