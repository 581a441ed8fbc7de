/*
 * Tests the parameter-extractor base and its Validator through ProbeExtractor, a subclass whose
 * hook records each call and then returns a set answer, sleeps or throws as a test configures it.
 * Extractor tests drive either `run`, which reaches `_run` and so checks the query and spreads
 * "retrieval_params", or `extract_parameters` directly, which awaits the hook, validates its
 * answer and wraps failures in RuntimeError. Schema tests go through `verdict`, which builds a
 * fresh Validator per call and turns its outcome into text. Long inputs are checked in a child
 * process.
 */
#include "zorv_retrieval/retrieval_parameter_extractor/retrieval_parameter_extractor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "zorv_host/testing/timing.hpp"
#include "zorv_retrieval/retrieval_parameter_extractor/validator/default_json_rules.hpp"
#include "zorv_retrieval/retrieval_parameter_extractor/validator/default_pydantic_rules.hpp"

namespace zorv_retrieval::retrieval_parameter_extractor {
namespace {

using namespace std::chrono_literals;
using zorv_host::Dict;
using zorv_host::Json;
using zorv_host::Kwargs;
using zorv_host::List;
using zorv_host::parse_json;
using zorv_host::Task;
using zorv_host::Value;

// The constructor's TypeError text; validation raises the same text when a validator holds a JSON
// document that is no schema.
constexpr const char* kValidatorMessage =
    "Validator must be either a dictionary (JSON Schema) or a Pydantic model class";
// The same text behind the prefix that `extract_parameters` puts before the text of any failure it
// wraps.
constexpr const char* kWrappedValidatorMessage =
    "Error during parameter extraction: Validator must be either a dictionary (JSON Schema) or a Pydantic "
    "model "
    "class";

// An extractor whose hook records its arguments and answers as told.
class ProbeExtractor : public BaseRetrievalParameterExtractor {
 public:
  // The base constructor may throw TypeError, so building a ProbeExtractor is how a test checks
  // whether a validator is accepted.
  explicit ProbeExtractor(Validator validator = {}) : BaseRetrievalParameterExtractor(std::move(validator)) {}
  std::string type_name() const override { return "ProbeExtractor"; }

  // One record per hook call, so a test can check what `_run` passed on, or that an earlier error
  // kept the hook from running.
  struct Seen {
    std::string query;
    Kwargs kwargs;
  };
  std::vector<Seen> seen;
  // Returned unchanged when no validator is set; tests replace it to cause or avoid a validation
  // failure.
  Dict answer{{"query", "q"}};
  // When set, it is rethrown from inside the hook's task, after the call is recorded and after any
  // delay.
  std::exception_ptr error;
  // A positive delay makes the hook sleep on the event loop, which gives `wait_for` a point to
  // cancel it; zero skips the sleep.
  zorv_host::Duration delay{};
  // When true, the hook calls up to the base's pure virtual `_extract_parameters`, which raises
  // NotImplementedError.
  bool call_up = false;

  using BaseRetrievalParameterExtractor::_validate_parameters;

 protected:
  // Both branches return the task itself without awaiting it, so `extract_parameters` awaits
  // whichever task is chosen here.
  Task<Dict> _extract_parameters(std::string query, Kwargs kwargs) override {
    if (call_up)
      return BaseRetrievalParameterExtractor::_extract_parameters(std::move(query), std::move(kwargs));
    return answer_with(std::move(query), std::move(kwargs));
  }

 private:
  // The call is recorded before the delay and the error, so `seen` keeps it even when the hook
  // fails or is cancelled.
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
  // Meets DataModel: "query" must be a string or ValidationError is raised; "top_k" is read with
  // `as_int` only when present and is 5 otherwise.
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
  // Returns the caught error so callers can check its text and `cause()`; an exception of any
  // other kind leaves this function and fails the test.
  try {
    zorv_host::run(std::move(task));
  } catch (const zorv_host::RuntimeError& e) {
    return e;
  }
  // Reached when the task finishes without throwing: the failure is recorded and an empty-message
  // error is returned so the caller's checks still run.
  ADD_FAILURE() << "expected RuntimeError";
  return zorv_host::RuntimeError("");
}

TEST(BaseRetrievalParameterExtractor, ValidatorsAcceptedAndRefusedAtConstruction) {
  // Accepted: the three forms of no validator, an object, the default schema, a data model, and
  // the JSON documents that are false in a boolean test.
  for (const Validator& accepted :
       {Validator(), Validator(nullptr), Validator(Json(nullptr)), Validator(Json::object()),
        Validator(validator::DEFAULT_RETRIEVAL_SCHEMA), Validator::model<validator::DefaultRetrievalSchema>(),
        Validator(Json(0)), Validator(Json(false)), Validator(Json("")), Validator(Json::array())}) {
    EXPECT_NO_THROW(ProbeExtractor{accepted});
  }
  // Documents that are true in a boolean test but not objects: a non-empty array, a non-empty
  // string, 1 and true.
  for (const Json& refused : {Json::array({"a"}), Json("schema"), Json(1), Json(true)}) {
    try {
      ProbeExtractor extractor{Validator(refused)};
      ADD_FAILURE() << refused.dump();
    } catch (const zorv_host::TypeError& e) {
      EXPECT_STREQ(e.what(), kValidatorMessage);
    }
  }
}

// Documents let through at construction fail at the first extraction: validation raises the
// TypeError, which is wrapped like any other failure and kept as the cause.
TEST(BaseRetrievalParameterExtractor, FalsyDocumentsFailEveryExtractionWithTheWrappedTypeError) {
  for (const Json& falsy : {Json(0), Json(false), Json(""), Json::array()}) {
    ProbeExtractor extractor{Validator(falsy)};
    auto error = runtime_error_of(extractor.extract_parameters("q"));
    EXPECT_STREQ(error.what(), kWrappedValidatorMessage);
    EXPECT_THROW(std::rethrow_exception(error.cause()), zorv_host::TypeError);
  }
}

// An empty object schema has no rules, so any dictionary conforms; a default Validator skips
// validation, and both results equal the hook's answer.
TEST(BaseRetrievalParameterExtractor, EmptySchemaAcceptsEverythingAndNoValidatorChecksNothing) {
  ProbeExtractor empty_schema{Validator(Json::object())};
  empty_schema.answer = Dict{{"anything", List{1, 2}}};
  EXPECT_EQ(zorv_host::run(empty_schema.extract_parameters("q")), (Dict{{"anything", List{1, 2}}}));
  ProbeExtractor none;
  none.answer = Dict{};
  EXPECT_EQ(zorv_host::run(none.extract_parameters("q")), Dict{});
}

TEST(BaseRetrievalParameterExtractor, RunRefusesMissingNonStringOrBlankQueries) {
  // Missing, an int, ASCII spaces, an ideographic space with a newline (so the blank test covers
  // Unicode whitespace), None and a list are all refused.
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
    // The hook never ran, so the query is checked before extraction starts.
    EXPECT_TRUE(extractor.seen.empty());
  }
}

TEST(BaseRetrievalParameterExtractor, RunPassesTheQueryAsItIsAndSpreadsRetrievalParams) {
  ProbeExtractor extractor;
  // The query keeps its padding, the dictionary under "retrieval_params" becomes keyword
  // arguments, and the unrelated "event_emitter" key is dropped.
  Value result = zorv_host::run(extractor.run(
      Kwargs{{"query", " padded "}, {"retrieval_params", Dict{{"top_k", 3}}}, {"event_emitter", Value()}}));
  EXPECT_EQ(result, Value(Dict{{"query", "q"}}));
  ASSERT_EQ(extractor.seen.size(), 1u);
  EXPECT_EQ(extractor.seen[0].query, " padded ");
  EXPECT_EQ(extractor.seen[0].kwargs, (Kwargs{{"top_k", 3}}));

  // Each of these is false in a boolean test, so "retrieval_params" counts as absent; 0 and the
  // empty list are let through although they are not dictionaries.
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
  // Two truthy non-dictionaries, and a dictionary that repeats "query", give TypeErrors worded
  // like the errors of a Python call that spreads keyword arguments.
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
    // These TypeErrors come before the hook, and they are not wrapped in RuntimeError.
    EXPECT_TRUE(extractor.seen.empty());
  }
}

TEST(BaseRetrievalParameterExtractor, HookFailuresAreWrappedWithTheirCause) {
  ProbeExtractor extractor;
  extractor.error = std::make_exception_ptr(zorv_host::RuntimeError("store offline"));
  auto error = runtime_error_of(extractor.extract_parameters("q", Kwargs{{"top_k", 1}}));
  EXPECT_STREQ(error.what(), "Error during parameter extraction: store offline");
  // The cause is the very exception the hook threw, not a copy.
  EXPECT_EQ(error.cause(), extractor.error);
  EXPECT_EQ(extractor.seen.at(0).kwargs, (Kwargs{{"top_k", 1}}));

  ProbeExtractor upcall;
  upcall.call_up = true;
  auto not_implemented = runtime_error_of(upcall.extract_parameters("q"));
  // NotImplementedError carries an empty text, so the wrapped message is the prefix followed by
  // nothing.
  EXPECT_STREQ(not_implemented.what(), "Error during parameter extraction: ");
  EXPECT_THROW(std::rethrow_exception(not_implemented.cause()), zorv_host::NotImplementedError);
}

TEST(BaseRetrievalParameterExtractor, ValidationFailuresAreWrapped) {
  ProbeExtractor json{Validator(validator::DEFAULT_RETRIEVAL_SCHEMA)};
  // "filters" is present but the required "query" is not, so the schema reports it at the root.
  json.answer = Dict{{"filters", List{}}};
  auto error = runtime_error_of(json.extract_parameters("q"));
  EXPECT_STREQ(error.what(), "Error during parameter extraction: <root>: Missing required property 'query'.");
  EXPECT_THROW(std::rethrow_exception(error.cause()), zorv_host::ValidationError);

  ProbeExtractor model{Validator::model<validator::DefaultRetrievalSchema>()};
  // The data model's ValidationError text names the model, the field and the wrong input type.
  model.answer = Dict{{"query", 3}};
  auto model_error = runtime_error_of(model.extract_parameters("q"));
  EXPECT_STREQ(
      model_error.what(),
      "Error during parameter extraction: 1 validation error for DefaultRetrievalSchema: query: Input "
      "should be a valid string, got int");
  EXPECT_THROW(std::rethrow_exception(model_error.cause()), zorv_host::ValidationError);

  ProbeExtractor nested{Validator(validator::DEFAULT_RETRIEVAL_SCHEMA)};
  // The filter entry has an "operator" value that the schema's enum does not list; the error path
  // walks through the list index.
  nested.answer =
      Dict{{"query", "q"}, {"filters", List{Dict{{"field", "a"}, {"operator", "EQ"}, {"value", 1}}}}};
  EXPECT_STREQ(
      runtime_error_of(nested.extract_parameters("q")).what(),
      "Error during parameter extraction: <root>[filters][0][operator]: Failed to match against any enum "
      "values.");

  // A "type" keyword that is not a string makes the schema itself invalid, which is a ValueError
  // rather than a ValidationError.
  ProbeExtractor bad_schema{Validator(Json{{"type", 12}})};
  auto schema_error = runtime_error_of(bad_schema.extract_parameters("q"));
  EXPECT_STREQ(schema_error.what(),
               "Error during parameter extraction: Invalid JSON Schema: JSON value is not a string.");
  EXPECT_THROW(std::rethrow_exception(schema_error.cause()), zorv_host::ValueError);
}

// The verdict of `schema` on `instance`: "valid", or the ValidationError's or ValueError's text.
std::string verdict(const Json& schema, const Dict& instance) {
  // A new Validator is built per call, so the schema is compiled again each time; exceptions of
  // other kinds, such as the TypeError for a document that is no schema, are not caught.
  try {
    Validator(schema).validate_json(instance);
    return "valid";
  } catch (const zorv_host::ValidationError& e) {
    return std::string("ValidationError: ") + e.what();
  } catch (const zorv_host::ValueError& e) {
    return std::string("ValueError: ") + e.what();
  }
}

// What a string that fails the pattern gives once each rule is placed under the property "v".
constexpr const char* kNoMatch =
    "ValidationError: <root>[v]: Failed to match regex specified by 'pattern' constraint.";

TEST(JsonSchemaValidator, PatternsAndDateTimeFormatsGiveTheirVerdicts) {
  struct Case {
    Json rule;  // the schema of the property "v"
    Value value;
    std::string expected;
  };
  // Date cases: 2024 and 2000 are leap years, 2023 is not, and 1900 is divisible by 100 but not by
  // 400, so February 29 fails there. April has 30 days. The trailing newline is refused although
  // `$` matches before one. A lowercase "t" is accepted in a date-time, and June 31 is refused. In
  // "^(a|a)*$" either alternative can match each "a", so the final "!" makes the engine try very
  // many splits until its match limit fails the rule.
  const Case cases[] = {
      {{{"pattern", "^[A-Z]{2}-\\d+$"}}, "AB-12", "valid"},
      {{{"pattern", "^[A-Z]{2}-\\d+$"}}, "ab-12", kNoMatch},
      {{{"pattern", "[0-9]"}}, "found 7 inside", "valid"},  // a search, not a whole match
      {{{"pattern", "^[0-9]+$"}}, 12, "valid"},             // only strings are checked
      {{{"pattern", "^caf\\u00e9$"}}, "caf\u00e9", "valid"},
      {{{"pattern", "^\\ud83d\\ude00|\\u{1F600}$"}}, "\U0001F600", "valid"},
      {{{"pattern", "^\\w+$"}}, "na\u00efve", "valid"},
      {{{"pattern", "^(a|a)*$"}},
       std::string(40, 'a') + "!",
       "ValidationError: <root>[v]: Could not match regex specified by 'pattern' constraint: regular "
       "expression "
       "match failed: match limit exceeded"},
      {{{"format", "date"}}, "2024-02-29", "valid"},
      {{{"format", "date"}}, "2023-02-29", "ValidationError: <root>[v]: String should be a valid date"},
      {{{"format", "date"}}, "2000-02-29", "valid"},
      {{{"format", "date"}}, "1900-02-29", "ValidationError: <root>[v]: String should be a valid date"},
      {{{"format", "date"}}, "2024-04-31", "ValidationError: <root>[v]: String should be a valid date"},
      {{{"format", "date"}}, "2024-12-31\n", "ValidationError: <root>[v]: String should be a valid date"},
      {{{"format", "date"}}, 20240101, "valid"},  // only strings are checked
      {{{"format", "time"}}, "16:52:45.5+02:00", "valid"},
      {{{"format", "time"}}, "16:52:45|02:00", "ValidationError: <root>[v]: String should be a valid time"},
      {{{"format", "date-time"}}, "2022-07-18t16:52:45Z", "valid"},
      {{{"format", "date-time"}},
       "2022-06-31T16:52:45Z",
       "ValidationError: <root>[v]: String should be a valid date-time"},
      {{{"format", "email"}}, "not checked", "valid"},
  };
  for (const Case& c : cases) {
    // Each rule becomes the schema of property "v" in an object schema, which is why every error
    // path reads `<root>[v]`.
    const Json schema{{"type", "object"}, {"properties", {{"v", c.rule}}}};
    EXPECT_EQ(verdict(schema, Dict{{"v", c.value}}), c.expected)
        << c.rule.dump() << " " << zorv_host::repr(c.value);
  }
}

TEST(JsonSchemaValidator, KeywordsAreFoundOnlyWhereASchemaStands) {
  // Properties named like keywords, data that looks like a schema, references, and the private
  // names this validator uses internally.
  const Json schema = parse_json(R"({
    "definitions": {"code": {"type": "string", "pattern": "^c"}},
    "properties": {
      "pattern": {"type": "string"},
      "format": {"enum": [{"pattern": "^x$", "format": "date"}]},
      "code": {"$ref": "#/definitions/code"},
      "list": {"items": {"anyOf": [{"pattern": "^a"}, {"pattern": "^b"}]}}
    },
    "$zorv:pattern": "(",
    "x-notes": {"$zorv:format": 1}
  })");
  const Dict looks_like_schema{{"pattern", "^x$"}, {"format", "date"}};
  // "(" under a property named "pattern" is data, as is the enum value that looks like a schema;
  // the private "$zorv:" names in the schema change nothing.
  EXPECT_EQ(verdict(schema, Dict{{"pattern", "("}, {"format", looks_like_schema}}), "valid");
  EXPECT_EQ(verdict(schema, Dict{{"pattern", 5}}),
            "ValidationError: <root>[pattern]: Value type not permitted by 'type' constraint.");
  // The "$ref" reaches the definition's pattern, and each list item must match one of the two
  // "anyOf" patterns.
  EXPECT_EQ(verdict(schema, Dict{{"code", "cat"}, {"list", List{"apple", "banana"}}}), "valid");
  EXPECT_EQ(verdict(schema, Dict{{"code", "dog"}}),
            "ValidationError: <root>[code]: Failed to match regex specified by 'pattern' constraint.");
  // "cherry" matches neither branch, so the error is reported at index 1; `rfind(..., 0) == 0`
  // checks only that prefix.
  EXPECT_EQ(
      verdict(schema, Dict{{"list", List{"apple", "cherry"}}}).rfind("ValidationError: <root>[list][1]", 0),
      0u);
}

TEST(JsonSchemaValidator, PatternPropertiesKeepTheirMeaning) {
  const Json schema = parse_json(R"({
    "type": "object",
    "properties": {"name": {"type": "string"}, "x-short": {"maxLength": 2}},
    "patternProperties": {"^x-": {"type": "string"}, "^x-n": {"type": "integer"}},
    "additionalProperties": false
  })");
  struct Case {
    Dict instance;
    bool valid;
  };
  // "additionalProperties" false refuses only keys that are neither named under "properties" nor
  // matched by a pattern.
  const Case cases[] = {
      {Dict{}, true},
      {Dict{{"name", "a"}, {"x-a", "s"}}, true},
      {Dict{{"x-a", 3}}, false},          // the pattern's schema applies
      {Dict{{"x-num", "s"}}, false},      // every matching pattern applies
      {Dict{{"x-short", "abc"}}, false},  // and so does the property's own schema
      {Dict{{"x-short", "ab"}}, true},
      {Dict{{"other", 1}}, false},                // not matched by any pattern: additional
      {Dict{{"name", Dict{{"x-a", 1}}}}, false},  // keys elsewhere in the instance change nothing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verdict(schema, c.instance) == "valid", c.valid) << zorv_host::repr(Value(c.instance));
  }
  EXPECT_EQ(verdict(schema, Dict{{"x-a", 3}}),
            "ValidationError: <root>[x-a]: Value type not permitted by 'type' constraint.");
  // Nested under items, and matched by Unicode-aware classes.
  const Json nested = parse_json(
      R"({"properties": {"rows": {"items": {"patternProperties": {"^\\w+$": {"type": "number"}}}}}})");
  // "été" matches `^\w+$` because `\w` is Unicode-aware; "a b" matches no pattern and nothing
  // forbids other keys, so its value is free.
  EXPECT_EQ(verdict(nested, Dict{{"rows", List{Dict{{"\u00e9t\u00e9", 1}}, Dict{{"a b", "free"}}}}}),
            "valid");
  EXPECT_EQ(verdict(nested, Dict{{"rows", List{Dict{{"\u00e9t\u00e9", "x"}}}}})
                .rfind("ValidationError: <root>[rows][0]", 0),
            0u);
}

TEST(JsonSchemaValidator, PatternPropertiesNestAndRecurse) {
  // A tree of named nodes whose leaves are integers, through a reference to the root.
  const Json tree = parse_json(R"({"patternProperties": {"^n": {"$ref": "#"}, "^v$": {"type": "integer"}},
                                   "additionalProperties": false})");
  // Keys beginning with "n" are checked against the whole schema again through "#", so nodes nest
  // to any depth and every "v" must be an integer.
  EXPECT_EQ(verdict(tree, Dict{{"n1", Dict{{"n2", Dict{{"v", 1}}}, {"v", 2}}}}), "valid");
  EXPECT_EQ(verdict(tree, Dict{{"n1", Dict{{"n2", Dict{{"v", "x"}}}}}})
                .rfind("ValidationError: <root>[n1][n2][v]", 0),
            0u);
  // "w" matches neither pattern and "additionalProperties" is false.
  EXPECT_NE(verdict(tree, Dict{{"n1", Dict{{"w", 1}}}}), "valid");
  // Maps of maps: the inner patterns apply one level down only.
  const Json maps = parse_json(R"({"patternProperties": {"^[a-z]+$": {"type": "object",
                                     "patternProperties": {"^[0-9]+$": {"type": "string"}}}}})");
  // Inside "fruit", "x" matches no inner pattern; at the top, "42" matches no outer pattern, so
  // both values are free.
  EXPECT_EQ(verdict(maps, Dict{{"fruit", Dict{{"1", "apple"}, {"x", 5}}}, {"42", 7}}), "valid");
  EXPECT_NE(verdict(maps, Dict{{"fruit", Dict{{"1", 5}}}}), "valid");
}

TEST(JsonSchemaValidator, InvalidPatternsMakeTheSchemaInvalid) {
  // An unbalanced parenthesis, an unclosed class inside "anyOf", a key that starts with a
  // quantifier, a pattern that is not a string and a format that is not a string.
  const Json schemas[] = {
      parse_json(R"({"properties": {"v": {"pattern": "("}}})"),
      parse_json(R"({"anyOf": [{"type": "object"}, {"properties": {"v": {"pattern": "[a-"}}}]})"),
      parse_json(R"({"patternProperties": {"*x": {}}})"),
      parse_json(R"({"properties": {"v": {"pattern": 5}}})"),
      parse_json(R"({"properties": {"v": {"format": ["date"]}}})"),
  };
  for (const Json& schema : schemas) {
    EXPECT_EQ(verdict(schema, Dict{{"v", "x"}}).rfind("ValueError: Invalid JSON Schema: ", 0), 0u)
        << schema.dump();
    // Through the extractor, it is the wrapped ValueError.
    ProbeExtractor extractor{Validator(schema)};
    extractor.answer = Dict{{"v", "x"}};
    auto error = runtime_error_of(extractor.extract_parameters("q"));
    EXPECT_TRUE(
        std::string(error.what()).starts_with("Error during parameter extraction: Invalid JSON Schema: "))
        << error.what();
    EXPECT_THROW(std::rethrow_exception(error.cause()), zorv_host::ValueError);
  }
  // The instance lacks "v", yet the schema is still invalid: patterns are compiled with the
  // schema, not when a value reaches them.
  EXPECT_EQ(
      verdict(parse_json(R"({"properties": {"v": {"pattern": "("}}})"), Dict{}),
      "ValueError: Invalid JSON Schema: bad regular expression: missing closing parenthesis at offset 1");
}

// Checks long model answers in a child process, so that a crash fails this test alone.
void check_long_answers_and_exit() {
  struct Rule {
    Json rule;
    bool valid;
    std::size_t longest;  // patterns that backtrack per character take seconds at a million
  };
  // A run of "a" matches the first two patterns, cannot end in "c" for the third, and is neither a
  // date nor a date-time.
  const Rule rules[] = {
      {{{"pattern", "^[a-z]+$"}}, true, 1'000'000},   {{{"pattern", "^(a|b)*$"}}, true, 200'000},
      {{{"pattern", "^(?:a|b)+c$"}}, false, 200'000}, {{{"format", "date"}}, false, 1'000'000},
      {{{"format", "date-time"}}, false, 1'000'000},
  };
  int failures = 0;
  for (std::size_t length : {100'000, 200'000, 1'000'000}) {
    const std::string letters(length, 'a');
    for (const Rule& r : rules) {
      if (length > r.longest) continue;
      const std::string seen = verdict(Json{{"properties", {{"v", r.rule}}}}, Dict{{"v", letters}});
      // A wrong verdict fails the case, and so does any ValueError, since these schemas are valid.
      if ((seen == "valid") != r.valid || seen.starts_with("ValueError")) {
        std::cerr << length << " " << r.rule.dump() << ": " << seen << "\n";
        ++failures;
      }
    }
    // The test expects a year with that many digits, followed by "-01-01", to count as a valid
    // date.
    const std::string long_date = std::string(length, '1') + "-01-01";
    if (verdict(Json{{"properties", {{"v", {{"format", "date"}}}}}}, Dict{{"v", long_date}}) != "valid") {
      std::cerr << length << " long date refused\n";
      ++failures;
    }
    // The long string is a key here, matched by the pattern, so its value must be an integer.
    const Json by_key{{"patternProperties", {{"^a+$", {{"type", "integer"}}}}}};
    if (verdict(by_key, Dict{{letters, 1}}) != "valid" || verdict(by_key, Dict{{letters, "x"}}) == "valid") {
      std::cerr << length << " long key misjudged\n";
      ++failures;
    }
  }
  // The exit code is all the parent sees; details go to standard error.
  std::exit(failures == 0 ? 0 : 1);
}

TEST(JsonSchemaValidator, LongAnswersGetAVerdict) {
  // Under this style the child process runs the test binary again from the start, rather than
  // forking the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-runs this test alone in a new process
  // Passes only when the child exits with code 0; a crash or code 1 fails, and the empty pattern
  // accepts any standard-error output.
  EXPECT_EXIT(check_long_answers_and_exit(), ::testing::ExitedWithCode(0), "");
}

TEST(BaseRetrievalParameterExtractor, ReturnsTheHooksDictionaryWithoutModelDefaults) {
  // Ranked would add "top_k" 5, but validation discards the model, so the result keeps "extra" and
  // gains no default.
  ProbeExtractor extractor{Validator::model<Ranked>()};
  extractor.answer = Dict{{"query", "q"}, {"extra", "kept"}};
  EXPECT_EQ(zorv_host::run(extractor.extract_parameters("q")), (Dict{{"query", "q"}, {"extra", "kept"}}));
}

TEST(BaseRetrievalParameterExtractor, AValidatorSetLaterTakesEffectUnchecked) {
  ProbeExtractor extractor;
  extractor.answer = Dict{};
  // `set_validator` skips the constructor's check, so a document the constructor would refuse is
  // stored and fails at the next extraction.
  extractor.set_validator(Validator(Json::array({"not a schema"})));
  auto error = runtime_error_of(extractor.extract_parameters("q"));
  EXPECT_STREQ(error.what(), kWrappedValidatorMessage);
  // nullptr turns validation off, so the next extraction returns the hook's answer.
  extractor.set_validator(nullptr);
  EXPECT_EQ(zorv_host::run(extractor.extract_parameters("q")), Dict{});
  // Called directly, validation raises the validator's own error.
  extractor.set_validator(Validator(validator::DEFAULT_RETRIEVAL_SCHEMA));
  // Called directly, validation raises its own ValidationError; only `extract_parameters` wraps
  // it.
  EXPECT_THROW(extractor._validate_parameters(Dict{}), zorv_host::ValidationError);
}

TEST(BaseRetrievalParameterExtractor, CancellationIsNotWrapped) {
  ProbeExtractor extractor;
  extractor.delay = zorv_host::testing::kOutOfReach;
  bool cancelled = false;
  // The coroutine notes that CancelledError reached it through `extract_parameters`, which shows
  // the error passed through unwrapped.
  auto call = [&]() -> Task<Dict> {
    try {
      co_return co_await extractor.extract_parameters("q");
    } catch (const zorv_host::CancelledError&) {
      cancelled = true;
      throw;
    }
  };
  // `wait_for` cancels the sleeping hook after 5 ms and raises TimeoutError to the caller.
  EXPECT_THROW(zorv_host::run(zorv_host::wait_for(call(), 5ms)), zorv_host::TimeoutError);
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace zorv_retrieval::retrieval_parameter_extractor
