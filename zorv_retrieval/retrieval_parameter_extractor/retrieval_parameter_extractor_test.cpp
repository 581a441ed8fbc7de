#include "zorv_retrieval/retrieval_parameter_extractor/retrieval_parameter_extractor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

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

constexpr const char* kValidatorMessage =
    "Validator must be either a dictionary (JSON Schema) or a Pydantic model class";
constexpr const char* kWrappedValidatorMessage =
    "Error during parameter extraction: Validator must be either a dictionary (JSON Schema) or a Pydantic "
    "model "
    "class";

// An extractor whose hook records its arguments and answers as told.
class ProbeExtractor : public BaseRetrievalParameterExtractor {
 public:
  explicit ProbeExtractor(Validator validator = {}) : BaseRetrievalParameterExtractor(std::move(validator)) {}
  std::string type_name() const override { return "ProbeExtractor"; }

  struct Seen {
    std::string query;
    Kwargs kwargs;
  };
  std::vector<Seen> seen;
  Dict answer{{"query", "q"}};
  std::exception_ptr error;
  zorv_host::Duration delay{};
  bool call_up = false;

  using BaseRetrievalParameterExtractor::_validate_parameters;

 protected:
  Task<Dict> _extract_parameters(std::string query, Kwargs kwargs) override {
    if (call_up)
      return BaseRetrievalParameterExtractor::_extract_parameters(std::move(query), std::move(kwargs));
    return answer_with(std::move(query), std::move(kwargs));
  }

 private:
  Task<Dict> answer_with(std::string query, Kwargs kwargs) {
    seen.push_back({std::move(query), std::move(kwargs)});
    if (delay > zorv_host::Duration::zero()) co_await zorv_host::sleep(delay);
    if (error) std::rethrow_exception(error);
    co_return answer;
  }
};

// A data model with a defaulted field and a converted one.
struct Ranked {
  std::string query;
  std::int64_t top_k = 5;
  static Ranked model_validate(const Dict& data) {
    const Value* query = data.find("query");
    if (!query || !query->is_str()) throw zorv_host::ValidationError("query: Field required");
    Ranked r{query->as_str()};
    if (const Value* k = data.find("top_k")) r.top_k = k->as_int();
    return r;
  }
};

// Runs `task` and returns the RuntimeError it raises.
zorv_host::RuntimeError runtime_error_of(Task<Dict> task) {
  try {
    zorv_host::run(std::move(task));
  } catch (const zorv_host::RuntimeError& e) {
    return e;
  }
  ADD_FAILURE() << "expected RuntimeError";
  return zorv_host::RuntimeError("");
}

TEST(BaseRetrievalParameterExtractor, ValidatorsAcceptedAndRefusedAtConstruction) {
  for (const Validator& accepted :
       {Validator(), Validator(nullptr), Validator(Json(nullptr)), Validator(Json::object()),
        Validator(validator::DEFAULT_RETRIEVAL_SCHEMA), Validator::model<validator::DefaultRetrievalSchema>(),
        Validator(Json(0)), Validator(Json(false)), Validator(Json("")), Validator(Json::array())}) {
    EXPECT_NO_THROW(ProbeExtractor{accepted});
  }
  for (const Json& refused : {Json::array({"a"}), Json("schema"), Json(1), Json(true)}) {
    try {
      ProbeExtractor extractor{Validator(refused)};
      ADD_FAILURE() << refused.dump();
    } catch (const zorv_host::TypeError& e) {
      EXPECT_STREQ(e.what(), kValidatorMessage);
    }
  }
}

TEST(BaseRetrievalParameterExtractor, FalsyDocumentsFailEveryExtractionWithTheWrappedTypeError) {
  for (const Json& falsy : {Json(0), Json(false), Json(""), Json::array()}) {
    ProbeExtractor extractor{Validator(falsy)};
    auto error = runtime_error_of(extractor.extract_parameters("q"));
    EXPECT_STREQ(error.what(), kWrappedValidatorMessage);
    EXPECT_THROW(std::rethrow_exception(error.cause()), zorv_host::TypeError);
  }
}

TEST(BaseRetrievalParameterExtractor, EmptySchemaAcceptsEverythingAndNoValidatorChecksNothing) {
  ProbeExtractor empty_schema{Validator(Json::object())};
  empty_schema.answer = Dict{{"anything", List{1, 2}}};
  EXPECT_EQ(zorv_host::run(empty_schema.extract_parameters("q")), (Dict{{"anything", List{1, 2}}}));
  ProbeExtractor none;
  none.answer = Dict{};
  EXPECT_EQ(zorv_host::run(none.extract_parameters("q")), Dict{});
}

TEST(BaseRetrievalParameterExtractor, RunRefusesMissingNonStringOrBlankQueries) {
  for (const Kwargs& kwargs :
       {Kwargs{}, Kwargs{{"query", 5}}, Kwargs{{"query", "   "}}, Kwargs{{"query", "\u3000\n"}},
        Kwargs{{"query", Value()}}, Kwargs{{"query", List{"q"}}}}) {
    ProbeExtractor extractor;
    try {
      zorv_host::run(extractor.run(kwargs));
      ADD_FAILURE() << zorv_host::repr(Value(kwargs));
    } catch (const zorv_host::ValueError& e) {
      EXPECT_STREQ(e.what(), "`query` must be provided as a keyword argument.");
    }
    EXPECT_TRUE(extractor.seen.empty());
  }
}

TEST(BaseRetrievalParameterExtractor, RunPassesTheQueryAsItIsAndSpreadsRetrievalParams) {
  ProbeExtractor extractor;
  Value result = zorv_host::run(extractor.run(
      Kwargs{{"query", " padded "}, {"retrieval_params", Dict{{"top_k", 3}}}, {"event_emitter", Value()}}));
  EXPECT_EQ(result, Value(Dict{{"query", "q"}}));
  ASSERT_EQ(extractor.seen.size(), 1u);
  EXPECT_EQ(extractor.seen[0].query, " padded ");
  EXPECT_EQ(extractor.seen[0].kwargs, (Kwargs{{"top_k", 3}}));

  for (const Value& absent : {Value(), Value(Dict{}), Value(0), Value(List{})}) {
    ProbeExtractor plain;
    zorv_host::run(plain.run(Kwargs{{"query", "q"}, {"retrieval_params", absent}}));
    ASSERT_EQ(plain.seen.size(), 1u);
    EXPECT_TRUE(plain.seen[0].kwargs.empty()) << zorv_host::repr(absent);
  }
}

TEST(BaseRetrievalParameterExtractor, UnusableRetrievalParamsAreTypeErrorsBeforeExtraction) {
  struct Case {
    Value params;
    const char* message;
  };
  const Case cases[] = {
      {List{"a"},
       "BaseRetrievalParameterExtractor.extract_parameters() argument after ** must be a mapping, not list"},
      {"x",
       "BaseRetrievalParameterExtractor.extract_parameters() argument after ** must be a mapping, not str"},
      {Dict{{"query", "other"}},
       "BaseRetrievalParameterExtractor.extract_parameters() got multiple values for argument 'query'"},
  };
  for (const auto& c : cases) {
    ProbeExtractor extractor;
    try {
      zorv_host::run(extractor.run(Kwargs{{"query", "q"}, {"retrieval_params", c.params}}));
      ADD_FAILURE() << c.message;
    } catch (const zorv_host::TypeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_TRUE(extractor.seen.empty());
  }
}

TEST(BaseRetrievalParameterExtractor, HookFailuresAreWrappedWithTheirCause) {
  ProbeExtractor extractor;
  extractor.error = std::make_exception_ptr(zorv_host::RuntimeError("store offline"));
  auto error = runtime_error_of(extractor.extract_parameters("q", Kwargs{{"top_k", 1}}));
  EXPECT_STREQ(error.what(), "Error during parameter extraction: store offline");
  EXPECT_EQ(error.cause(), extractor.error);
  EXPECT_EQ(extractor.seen.at(0).kwargs, (Kwargs{{"top_k", 1}}));

  ProbeExtractor upcall;
  upcall.call_up = true;
  auto not_implemented = runtime_error_of(upcall.extract_parameters("q"));
  EXPECT_STREQ(not_implemented.what(), "Error during parameter extraction: ");
  EXPECT_THROW(std::rethrow_exception(not_implemented.cause()), zorv_host::NotImplementedError);
}

TEST(BaseRetrievalParameterExtractor, ValidationFailuresAreWrapped) {
  ProbeExtractor json{Validator(validator::DEFAULT_RETRIEVAL_SCHEMA)};
  json.answer = Dict{{"filters", List{}}};
  auto error = runtime_error_of(json.extract_parameters("q"));
  EXPECT_STREQ(error.what(), "Error during parameter extraction: <root>: Missing required property 'query'.");
  EXPECT_THROW(std::rethrow_exception(error.cause()), zorv_host::ValidationError);

  ProbeExtractor model{Validator::model<validator::DefaultRetrievalSchema>()};
  model.answer = Dict{{"query", 3}};
  auto model_error = runtime_error_of(model.extract_parameters("q"));
  EXPECT_STREQ(
      model_error.what(),
      "Error during parameter extraction: 1 validation error for DefaultRetrievalSchema: query: Input "
      "should be a valid string, got int");
  EXPECT_THROW(std::rethrow_exception(model_error.cause()), zorv_host::ValidationError);

  ProbeExtractor nested{Validator(validator::DEFAULT_RETRIEVAL_SCHEMA)};
  nested.answer =
      Dict{{"query", "q"}, {"filters", List{Dict{{"field", "a"}, {"operator", "EQ"}, {"value", 1}}}}};
  EXPECT_STREQ(
      runtime_error_of(nested.extract_parameters("q")).what(),
      "Error during parameter extraction: <root>[filters][0][operator]: Failed to match against any enum "
      "values.");

  ProbeExtractor bad_schema{Validator(Json{{"type", 12}})};
  auto schema_error = runtime_error_of(bad_schema.extract_parameters("q"));
  EXPECT_STREQ(schema_error.what(),
               "Error during parameter extraction: Invalid JSON Schema: JSON value is not a string.");
  EXPECT_THROW(std::rethrow_exception(schema_error.cause()), zorv_host::ValueError);
}

TEST(BaseRetrievalParameterExtractor, ReturnsTheHooksDictionaryWithoutModelDefaults) {
  ProbeExtractor extractor{Validator::model<Ranked>()};
  extractor.answer = Dict{{"query", "q"}, {"extra", "kept"}};
  EXPECT_EQ(zorv_host::run(extractor.extract_parameters("q")), (Dict{{"query", "q"}, {"extra", "kept"}}));
}

TEST(BaseRetrievalParameterExtractor, AValidatorSetLaterTakesEffectUnchecked) {
  ProbeExtractor extractor;
  extractor.answer = Dict{};
  extractor.set_validator(Validator(Json::array({"not a schema"})));
  auto error = runtime_error_of(extractor.extract_parameters("q"));
  EXPECT_STREQ(error.what(), kWrappedValidatorMessage);
  extractor.set_validator(nullptr);
  EXPECT_EQ(zorv_host::run(extractor.extract_parameters("q")), Dict{});
  // Called directly, validation raises the validator's own error.
  extractor.set_validator(Validator(validator::DEFAULT_RETRIEVAL_SCHEMA));
  EXPECT_THROW(extractor._validate_parameters(Dict{}), zorv_host::ValidationError);
}

TEST(BaseRetrievalParameterExtractor, CancellationIsNotWrapped) {
  ProbeExtractor extractor;
  extractor.delay = 10s;
  bool cancelled = false;
  auto call = [&]() -> Task<Dict> {
    try {
      co_return co_await extractor.extract_parameters("q");
    } catch (const zorv_host::CancelledError&) {
      cancelled = true;
      throw;
    }
  };
  EXPECT_THROW(zorv_host::run(zorv_host::wait_for(call(), 5ms)), zorv_host::TimeoutError);
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace zorv_retrieval::retrieval_parameter_extractor
