/*
 * Tests the language-model extractor with a scripted model whose steps answer, fail or wait. Most
 * tests call the protected extraction directly, so they see its raw result before the base class
 * validates and wraps it. They check that the variables passed to the prompt, a dictionary answer,
 * silent empty results for anything else, and that cancellation propagates. They also cover
 * validation under the default rules, an end-to-end run through the framework, and construction
 * checks.
 */
#include "zorv_retrieval/retrieval_parameter_extractor/lm_based_retrieval_parameter_extractor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "zorv_core/utils/logger_manager.hpp"
#include "zorv_host/testing/timing.hpp"
#include "zorv_inference/testing/scripted_lm_invoker.hpp"
#include "zorv_retrieval/retrieval_parameter_extractor.hpp"
#include "zorv_retrieval/retrieval_parameter_extractor/validator/default_json_rules.hpp"
#include "zorv_retrieval/retrieval_parameter_extractor/validator/default_pydantic_rules.hpp"

namespace zorv_retrieval::retrieval_parameter_extractor {
namespace {

using namespace std::chrono_literals;
using zorv_host::Dict;
using zorv_host::Json;
using zorv_host::Kwargs;
using zorv_host::List;
using zorv_host::Task;
using zorv_host::Value;
using zorv_inference::testing::ScriptedLMInvoker;
using Step = ScriptedLMInvoker::Step;

// Makes the protected extraction callable, bypassing the base's validation and error wrapping.
class ExposedExtractor : public LMBasedRetrievalParameterExtractor {
 public:
  using LMBasedRetrievalParameterExtractor::_extract_parameters;
  using LMBasedRetrievalParameterExtractor::LMBasedRetrievalParameterExtractor;
};

using Model = zorv_inference::testing::ScriptedModel;

TEST(LMBasedRetrievalParameterExtractor, ReturnsTheModelsDictionaryAndPassesTheVariables) {
  const Dict params{{"query", "laptops"},
                    {"filters", List{Dict{{"field", "price"}, {"operator", "lt"}, {"value", 1000}}}},
                    {"sort", List{Dict{{"field", "price"}, {"order", "asc"}}}}};
  // One step that answers with the parameters as JSON.
  Model model({Step::json(params)});
  ExposedExtractor extractor(model.processor);
  Dict result = zorv_host::run(extractor._extract_parameters(
      " cheap laptops ", Kwargs{{"department", "sales"}, {"content_type", "pdf"}}));
  EXPECT_EQ(result, params);
  // The prompt variables are the query followed by the caller's keyword arguments.
  EXPECT_EQ(model.invoker->variables(),
            (std::vector<Kwargs>{
                Kwargs{{"query", " cheap laptops "}, {"department", "sales"}, {"content_type", "pdf"}}}));
}

TEST(LMBasedRetrievalParameterExtractor, AnythingButADictionaryOrAnyFailureIsAnEmptyDictionary) {
  std::vector<std::pair<Model, std::string>> cases;
  // A raw-text model hands back the text itself, not a parsed dictionary.
  cases.emplace_back(Model({Step::answer("raw model text")}, /*raw_text=*/true), "raw text");
  cases.emplace_back(Model({Step::json(List{Dict{{"query", "q"}}})}), "list of dictionaries");
  cases.emplace_back(Model({Step::json(Value())}), "null");
  cases.emplace_back(Model({Step::json(3)}), "number");
  cases.emplace_back(Model({Step::answer("not json at all")}), "unparseable");
  cases.emplace_back(Model({Step::fail(zorv_host::ValueError("bad prompt"))}), "ValueError");
  cases.emplace_back(Model({Step::fail(zorv_host::TimeoutError("model timed out"))}), "time-out");
  // One capture over every case, to show that the failures are silent.
  zorv_core::utils::LogCapture logs;
  for (auto& [model, name] : cases) {
    ExposedExtractor extractor(model.processor);
    EXPECT_EQ(zorv_host::run(extractor._extract_parameters("q", {})), Dict{}) << name;
  }
  // A null processor is accepted and gives the empty dictionary.
  ExposedExtractor without_processor(nullptr);
  EXPECT_EQ(zorv_host::run(without_processor._extract_parameters("q", {})), Dict{});
  EXPECT_TRUE(logs.records().empty());
}

TEST(LMBasedRetrievalParameterExtractor, CancellationPropagates) {
  // The answer is delayed out of reach, so only cancellation can end the call.
  Model model({Step::json(Dict{{"query", "late"}}, zorv_host::testing::kOutOfReach)});
  ExposedExtractor extractor(model.processor);
  bool cancelled = false;
  auto call = [&]() -> Task<Dict> {
    try {
      co_return co_await extractor._extract_parameters("q", {});
    } catch (const zorv_host::CancelledError&) {
      cancelled = true;
      throw;
    }
  };
  // The 5 ms wait cancels the call; the CancelledError must pass through the extraction to the
  // lambda.
  EXPECT_THROW(zorv_host::run(zorv_host::wait_for(call(), 5ms)), zorv_host::TimeoutError);
  EXPECT_TRUE(cancelled);
  // The invoker saw exactly one cancellation, the one that reached the model.
  EXPECT_EQ(model.invoker->cancelled(), 1u);
}

// Both forms of the default rules reject the empty dictionary that a failed model gives, so the
// public call raises a RuntimeError caused by a ValidationError.
TEST(LMBasedRetrievalParameterExtractor, WithTheDefaultRulesAFailedModelIsARuntimeError) {
  for (const Validator& rules : {Validator(validator::DEFAULT_RETRIEVAL_SCHEMA),
                                 Validator::model<validator::DefaultRetrievalSchema>()}) {
    Model model({Step::fail(zorv_host::RuntimeError("model down"))});
    LMBasedRetrievalParameterExtractor extractor(model.processor, rules);
    try {
      zorv_host::run(extractor.extract_parameters("q"));
      ADD_FAILURE() << "expected RuntimeError";
    } catch (const zorv_host::RuntimeError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Error during parameter extraction: ")) << e.what();
      EXPECT_THROW(std::rethrow_exception(e.cause()), zorv_host::ValidationError);
    }
  }
  // Without a validator the empty dictionary is the answer.
  Model model({Step::fail(zorv_host::RuntimeError("model down"))});
  LMBasedRetrievalParameterExtractor extractor(model.processor);
  // With no validator, the same failure comes back as the empty dictionary.
  EXPECT_EQ(zorv_host::run(extractor.extract_parameters("q")), Dict{});
}

TEST(LMBasedRetrievalParameterExtractor, RunsEndToEndThroughTheFrameworkWithTheDefaultRules) {
  // The answer is JSON inside a code fence, which the JSON parser reads as a dictionary.
  Model model(
      {Step::answer("```json\n{\"query\": \"red shoes\", \"filters\": [{\"field\": \"color\", \"operator\": "
                    "\"eq\", \"value\": \"red\"}]}\n```")});
  auto extractor = LMBasedRetrievalParameterExtractor::from_lm_components<LMBasedRetrievalParameterExtractor>(
      std::make_shared<zorv_inference::prompt_builder::PromptBuilder>("Extract search parameters as JSON.",
                                                                      "Query: {query}\nShop: {shop}"),
      model.invoker, std::make_shared<zorv_inference::output_parser::JSONOutputParser>(),
      Validator(validator::DEFAULT_RETRIEVAL_SCHEMA));
  // The entries of "retrieval_params" become prompt variables, so "shop" fills its placeholder.
  Value result = zorv_host::run(
      extractor->run(Kwargs{{"query", "red shoes please"}, {"retrieval_params", Dict{{"shop", "north"}}}}));
  EXPECT_EQ(result,
            Value(Dict{{"query", "red shoes"},
                       {"filters", List{Dict{{"field", "color"}, {"operator", "eq"}, {"value", "red"}}}}}));
  // The last message is the user template filled with the query and the shop.
  EXPECT_EQ(model.invoker->requests().at(0).messages.back().content, "Query: red shoes please\nShop: north");
}

TEST(LMBasedRetrievalParameterExtractor, ConstructionChecksOnlyTheValidator) {
  // A JSON array is neither a schema object nor a model class, so construction raises TypeError;
  // the null processor is not checked.
  EXPECT_THROW(LMBasedRetrievalParameterExtractor(nullptr, Validator(Json::array({"x"}))),
               zorv_host::TypeError);
  LMBasedRetrievalParameterExtractor extractor(nullptr);
  EXPECT_TRUE(extractor.validator().is_none());
  EXPECT_EQ(extractor.lm_request_processor(), nullptr);
  // The package exports the extractor's name alone.
  EXPECT_EQ(exported_names, (std::array<std::string_view, 1>{"LMBasedRetrievalParameterExtractor"}));
}

}  // namespace
}  // namespace zorv_retrieval::retrieval_parameter_extractor
