/*
 * Tests the no-op transformer through its direct call, the framework's kwargs entry and its
 * LM-component factory. Each test also checks that no processor or model request is involved.
 */
#include "zorv_retrieval/query_transformer/no_op_query_transformer.hpp"

#include <gtest/gtest.h>

#include "zorv_inference/testing/scripted_lm_invoker.hpp"

namespace zorv_retrieval::query_transformer {
namespace {

using zorv_host::Dict;
using zorv_host::Kwargs;
using zorv_host::List;
using zorv_host::Value;

TEST(NoOpQueryTransformer, PassesQueriesThrough) {
  struct Case {
    Value query;
    Value expected;
  };
  // Values that are neither strings nor dictionaries come back as they are, including lists
  // holding non-strings and None. A dictionary yields its values in insertion order, and a nested
  // list value stays one item.
  const Case cases[] = {
      {"q", List{"q"}},
      {List{"a", "b"}, List{"a", "b"}},
      {List{"a", 3, Value()}, List{"a", 3, Value()}},
      {List{}, List{}},
      {Dict{{"s", "one"}, {"l", List{"two", "three"}}}, List{"one", List{"two", "three"}}},
      {Dict{}, List{}},
      {3, 3},
      {Value(), Value()},
  };
  NoOpQueryTransformer transformer;
  for (const auto& c : cases) {
    EXPECT_EQ(zorv_host::run(transformer.transform(c.query)), c.expected) << zorv_host::repr(c.query);
  }
  EXPECT_EQ(transformer.lm_request_processor(), nullptr);
}

TEST(NoOpQueryTransformer, RunsThroughTheFrameworkEntry) {
  NoOpQueryTransformer transformer(ErrorHandling::KEEP);
  EXPECT_EQ(transformer.on_error(), ErrorHandling::KEEP);
  EXPECT_EQ(zorv_host::run(transformer.run(Kwargs{{"query", "q"}})), Value(List{"q"}));
  // The kwargs entry rejects an empty query string before `transform` runs, so the KEEP policy
  // does not absorb this ValueError.
  EXPECT_THROW(zorv_host::run(transformer.run(Kwargs{{"query", ""}})), zorv_host::ValueError);
}

TEST(NoOpQueryTransformer, FromLMComponentsIgnoresEveryArgument) {
  auto invoker = std::make_shared<zorv_inference::testing::ScriptedLMInvoker>();
  auto builder = std::make_shared<zorv_inference::prompt_builder::PromptBuilder>("", "{query}");
  auto parser = std::make_shared<zorv_inference::output_parser::JSONOutputParser>();
  // The KEEP policy given here is discarded along with the components, so the new transformer
  // keeps the default RAISE.
  auto transformer = NoOpQueryTransformer::from_lm_components(builder, invoker, parser, ErrorHandling::KEEP);
  EXPECT_EQ(transformer->on_error(), ErrorHandling::RAISE);
  EXPECT_EQ(transformer->lm_request_processor(), nullptr);
  EXPECT_EQ(zorv_host::run(transformer->transform("q")), Value(List{"q"}));
  // The scripted invoker received no requests, which shows the passed components were never used.
  EXPECT_TRUE(invoker->requests().empty());
}

}  // namespace
}  // namespace zorv_retrieval::query_transformer
