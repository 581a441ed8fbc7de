/*
 * Checks the shared PII-aware helpers against the exact values and messages they produce: weight
 * validation and normalisation, retrieval parameter checks, the library-form entity clause, the
 * native first-generation filter chosen by a store's class name, and reading a caller's pii_map.
 * Warnings are read back through LogCapture. The store cases use one RecordingVectorDataStore and
 * set its reported type name per case.
 */
#include "zorv_retrieval/retriever/pii_aware_utils.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "redisvl/query/filter.hpp"
#include "zorv_datastore/data_store/exceptions.hpp"
#include "zorv_datastore/testing/recording_vector_data_store.hpp"
#include "zorv_host/testing/errors.hpp"
#include "zorv_retrieval/retriever/vector_retriever/compatibility_testing.hpp"

namespace zorv_retrieval::retriever {
namespace {

using ::testing::ElementsAre;
using zorv_core::utils::LogCapture;
using zorv_core::utils::LogLevel;
using zorv_datastore::core::filters::FilterOperator;
using zorv_datastore::testing::RecordingVectorDataStore;
using zorv_host::Dict;
using zorv_host::List;
using zorv_host::Value;

// Created on the first call and kept for the whole run, so every test passes the same logger.
const zorv_core::utils::Logger& test_logger() {
  static auto logger = zorv_core::utils::LoggerManager().get_logger("pii_utils_test");
  return *logger;
}

// Runs `call` and returns its ValueError message, or "no error" when it returns normally. Any
// other exception escapes and fails the test.
std::string value_error(const std::function<void()>& call) {
  try {
    call();
  } catch (const zorv_host::ValueError& e) {
    return e.what();
  }
  return "no error";
}

// A three-element list holding a zero is reported for its count, not its sign, so the count check
// comes first. NaN and infinity both fail the positive-number check.
TEST(ValidateWeights, ChecksCountThenSign) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string count = "`weights` must have exactly 2 elements for [filtered, semantic] results.";
  const std::string positive = "All `weights` must be positive numbers.";
  const std::vector<std::pair<std::vector<double>, std::string>> cases = {
      {{0.5, 0.5, 0.0}, count}, {{1.0}, count},         {{0.0, 1.0}, positive},
      {{-1.0, 2.0}, positive},  {{nan, 0.5}, positive}, {{0.5, inf}, positive},
  };
  for (const auto& [weights, message] : cases)
    EXPECT_EQ(value_error([&weights = weights] { validate_weights(weights); }), message);
}

TEST(ValidateWeights, KeepsOrNormalises) {
  LogCapture capture;
  const std::vector<double> defaults(DEFAULT_WEIGHTS.begin(), DEFAULT_WEIGHTS.end());
  EXPECT_THAT(validate_weights(defaults, &test_logger()), ElementsAre(0.2, 0.8));
  EXPECT_THAT(validate_weights({0.2, 0.8000000005}, &test_logger()), ElementsAre(0.2, 0.8000000005));
  EXPECT_TRUE(capture.messages(LogLevel::kWarning).empty());
  EXPECT_THAT(validate_weights({1, 3}, &test_logger()), ElementsAre(0.25, 0.75));
  // Without a logger the weights are still normalised but nothing is logged, so only two warnings
  // are captured below.
  EXPECT_THAT(validate_weights({1, 3}), ElementsAre(0.25, 0.75));
  auto rescaled = validate_weights({0.2, 0.800000002}, &test_logger());
  EXPECT_NE(rescaled[1], 0.800000002);
  EXPECT_EQ(capture.messages(LogLevel::kWarning),
            (std::vector<std::string>{"Weights sum to 4.000000 (not 1.0); normalizing to sum to 1.0.",
                                      "Weights sum to 1.000000 (not 1.0); normalizing to sum to 1.0."}));
}

// (0, 0) reports `rank_constant`, which shows it is checked before `min_candidate`. Valid values
// come back unchanged.
TEST(ValidateRetrievalParams, RankConstantFirst) {
  EXPECT_EQ(validate_retrieval_params(60, 1), std::make_pair(std::int64_t{60}, std::int64_t{1}));
  EXPECT_EQ(value_error([] { validate_retrieval_params(0, 0); }),
            "`rank_constant` must be a positive integer");
  EXPECT_EQ(value_error([] { validate_retrieval_params(-5, 1); }),
            "`rank_constant` must be a positive integer");
  EXPECT_EQ(value_error([] { validate_retrieval_params(60, 0); }),
            "`min_candidate` must be a positive integer");
}

// The default field is metadata.entities. An empty entity list still builds a clause, and a given
// field replaces the key.
TEST(CreateEntityFilter, AnyOfTheEntitiesAtTheField) {
  auto clause = create_entity_filter({"Alice", "Bob"});
  EXPECT_EQ(clause->key, "metadata.entities");
  EXPECT_EQ(clause->op, FilterOperator::ANY);
  EXPECT_EQ(clause->value, Value(List{"Alice", "Bob"}));
  EXPECT_EQ(create_entity_filter({}, "metadata.people")->key, "metadata.people");
}

// For Chroma, the result is keyed by the field's last part with `$contains` and the single entity.
// For Redis, it is a tag expression on the last part with the entities joined by `|`. Neither case
// logs a warning.
TEST(CreateEntityFilterLegacy, ByTheStoresExactClassName) {
  LogCapture capture;
  RecordingVectorDataStore store("ChromaVectorDataStore");
  EXPECT_EQ(create_entity_filter_legacy({"Alice"}, &store, METADATA_ENTITIES_FIELD, &test_logger()),
            Value(Dict{{"entities", Dict{{"$contains", "Alice"}}}}));
  store.set_type_name("RedisVectorDataStore");
  EXPECT_EQ(create_entity_filter_legacy({"Alice", "Bob"}, &store, "metadata.people")
                .as<redisvl::query::filter::FilterExpression>()
                ->str(),
            "@people:{Alice|Bob}");
  EXPECT_TRUE(capture.messages(LogLevel::kWarning).empty());

  const Value fallback{Dict{{"metadata.entities", Dict{{"$any", List{"Alice"}}}}}};
  // Only exact class names are mapped, so a prefixed name and the recording class itself fall back
  // and warn.
  for (const char* name : {"MyChromaVectorDataStore", "RecordingVectorDataStore"}) {
    store.set_type_name(name);
    EXPECT_EQ(create_entity_filter_legacy({"Alice"}, &store, METADATA_ENTITIES_FIELD, &test_logger()),
              fallback);
  }
  EXPECT_EQ(create_entity_filter_legacy({"Alice"}, nullptr), fallback);  // no logger: no warning
  store.set_type_name("ChromaVectorDataStore");
  {
    // With ChromaDataStore made absent for this block, even the mapped name falls back, which
    // gives the third captured warning.
    vector_retriever::testing::ScopedAbsentNames absent({"ChromaDataStore"});
    EXPECT_EQ(create_entity_filter_legacy({"Alice"}, &store, METADATA_ENTITIES_FIELD, &test_logger()),
              fallback);
  }
  EXPECT_EQ(capture.messages(LogLevel::kWarning),
            (std::vector<std::string>{
                "Unknown datastore type 'MyChromaVectorDataStore'; falling back to dict-based filter.",
                "Unknown datastore type 'RecordingVectorDataStore'; falling back to dict-based filter.",
                "Unknown datastore type 'ChromaVectorDataStore'; falling back to dict-based filter."}));
}

// The refusal is raised before anything is logged, so the capture holds no record at any level.
TEST(CreateEntityFilterLegacy, TheInMemoryStoreIsRefused) {
  LogCapture capture;
  RecordingVectorDataStore store("InMemoryVectorDataStore");
  try {
    create_entity_filter_legacy({"Alice"}, &store, METADATA_ENTITIES_FIELD, &test_logger());
    ADD_FAILURE() << "no error";
  } catch (const zorv_datastore::data_store::NotSupportedException& e) {
    EXPECT_STREQ(e.what(), "Query Filter is not supported by InMemoryVectorDataStore");
  }
  EXPECT_TRUE(capture.records().empty());
}

// A null value and an empty dict both give an empty map, and entity order is kept. Errors name the
// token's type, never the entity. A list fails for lacking `keys`.
TEST(PIIMapArgument, ReadsADictOfStringsAndNeverQuotesAnEntity) {
  EXPECT_TRUE(pii_map_argument(Value()).empty());
  EXPECT_TRUE(pii_map_argument(Dict{}).empty());
  EXPECT_EQ(pii_map_argument(Dict{{"Alice Brown", "<P1>"}, {"Acme", "<O1>"}}),
            (pii_resolver::PIIMap{{"Alice Brown", "<P1>"}, {"Acme", "<O1>"}}));
  struct Case {
    Value value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Dict{{"Alice Brown", 7}}, "TypeError: every token of `pii_map` must be a str, got int"},
      {Dict{{"Bob", "<B>"}, {"Alice Brown", Value()}},
       "TypeError: every token of `pii_map` must be a str, got NoneType"},
      {List{"Alice Brown"}, "AttributeError: 'list' object has no attribute 'keys'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zorv_host::testing::error_of([&] { pii_map_argument(c.value); }), c.error);
  }
}

}  // namespace
}  // namespace zorv_retrieval::retriever
