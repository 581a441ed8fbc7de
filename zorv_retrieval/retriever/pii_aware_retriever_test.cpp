/*
 * Tests the PII-aware retriever against a recording store, and end to end against an in-memory
 * store. PIIFixture's store records every call, so tests can read each call's query, filters,
 * option limit and extra keywords. Its vector handler returns `filtered` when the filter is a node
 * other than caller_filter, and `semantic` otherwise. The tests pin the constructor's check order,
 * the per-search counts, fusion order and cutting, where the threshold applies, restoration
 * failures, null store entries, and the keyword road with batches.
 */
#include "zorv_retrieval/retriever/pii_aware_retriever.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>

#include "zorv_core/testing/chunks.hpp"
#include "zorv_datastore/core/filters.hpp"
#include "zorv_datastore/data_store/in_memory_data_store.hpp"
#include "zorv_datastore/testing/recording_data_store.hpp"
#include "zorv_host/testing/errors.hpp"
#include "zorv_inference/em_invoker/hashing_em_invoker.hpp"
#include "zorv_retrieval/retriever/pii_resolver/metadata_pii_resolver.hpp"

namespace zorv_retrieval::retriever {
namespace {

namespace F = zorv_datastore::core::filters;
using pii_resolver::MetadataPIIResolver;
using ::testing::ElementsAre;
using zorv_core::schema::make_chunk;
using zorv_core::utils::LogCapture;
using zorv_core::utils::LogLevel;
using zorv_datastore::data_store::CapabilityType;
using zorv_datastore::testing::RecordingDataStore;
using zorv_host::Dict;
using zorv_host::Json;
using zorv_host::Kwargs;
using zorv_host::List;
using zorv_host::Value;

using zorv_core::testing::ids;

// A chunk whose id and content are both the given text, with empty metadata and the given score
// (or none).
ChunkPtr scored(const char* id, std::optional<double> score) {
  return make_chunk(id, id, Json::object(), score);
}

// A store whose vector search answers by whether the entity filter is present.
struct PIIFixture {
  PIIFixture() {
    // The handler captures this, so a fixture must outlive its retrievals, and a copy's store
    // would still answer from the original's lists.
    store->set_handler(CapabilityType::VECTOR,
                       [this](const Kwargs& kwargs) -> zorv_host::Task<std::vector<ChunkPtr>> {
                         const Value& filter = kwargs.at("filters");
                         // A None filter and the caller's own filter both count as unfiltered, so
                         // only a merged or entity filter selects `filtered`.
                         const bool entity_filtered =
                             filter.is<F::FilterNode>() && filter.as<F::FilterNode>() != caller_filter;
                         co_return entity_filtered ? filtered : semantic;
                       });
  }
  // Only vector capability is registered, which is exactly what the constructor requires.
  std::shared_ptr<RecordingDataStore> store =
      std::make_shared<RecordingDataStore>(std::vector<CapabilityType>{CapabilityType::VECTOR});
  std::shared_ptr<MetadataPIIResolver> resolver = std::make_shared<MetadataPIIResolver>();
  std::vector<ChunkPtr> filtered, semantic;
  F::FilterNodePtr caller_filter;
  // Calls are indexed in the order the store received them; in a hybrid retrieval, index 0 is the
  // entity-filtered search.
  const Kwargs& call(std::size_t i) const { return store->calls().at(i).kwargs; }
  // The limit from call i's QueryOptions, or nullopt when the options were None.
  std::optional<std::int64_t> limit(std::size_t i) const {
    const Value& options = call(i).at("options");
    if (options.is_none()) return std::nullopt;
    return options.as<F::QueryOptions>()->limit;
  }
};

using zorv_host::testing::error_of;

// Each expectation makes one more argument valid, so each message shows which check runs next.
TEST(PIIAwareRetrieverConstruction, ChecksInOrderAndKeepsItsOwnWeights) {
  PIIFixture f;
  auto fulltext = std::make_shared<RecordingDataStore>(std::vector<CapabilityType>{CapabilityType::FULLTEXT});
  EXPECT_EQ(error_of([&] { PIIAwareRetriever(nullptr, nullptr); }),
            "TypeError: `data_store` must be an instance of BaseDataStore, got NoneType");
  EXPECT_EQ(error_of([&] { PIIAwareRetriever(fulltext, nullptr); }),
            "ValueError: `data_store` must have vector capability registered. Registered capabilities: " +
                fulltext->registered_capabilities().to_string() + ".");
  // The weights are also invalid here, which shows that the resolver check runs before the weight
  // check.
  EXPECT_EQ(error_of([&] { PIIAwareRetriever(f.store, nullptr, std::vector<double>{0.5}); }),
            "ValueError: `pii_resolver` must be an instance of BasePIIResolver.");
  EXPECT_EQ(error_of([&] { PIIAwareRetriever(f.store, f.resolver, std::vector<double>{0.5}); }),
            "ValueError: `weights` must have exactly 2 elements for [filtered, semantic] results.");
  // Both rank_constant and min_candidate are 0; the rank_constant message shows that it is checked
  // first.
  EXPECT_EQ(error_of([&] { PIIAwareRetriever(f.store, f.resolver, std::nullopt, 0, 0); }),
            "ValueError: `rank_constant` must be a positive integer");
  EXPECT_EQ(error_of([&] { PIIAwareRetriever(f.store, f.resolver, std::nullopt, 60, 0); }),
            "ValueError: `min_candidate` must be a positive integer");

  PIIAwareRetriever retriever(f.store, f.resolver);
  EXPECT_THAT(retriever.weights, ElementsAre(0.2, 0.8));
  EXPECT_EQ(retriever.rank_constant, 60);
  EXPECT_EQ(retriever.min_candidate, 1);
  EXPECT_EQ(retriever.metadata_entities_field, "metadata.entities");
  LogCapture capture;
  // Weights 1 and 3 sum to 4 and normalize to 0.25 and 0.75, with one warning that prints the sum
  // to six decimals.
  EXPECT_THAT(PIIAwareRetriever(f.store, f.resolver, std::vector<double>{1, 3}).weights,
              ElementsAre(0.25, 0.75));
  EXPECT_EQ(capture.messages(LogLevel::kWarning),
            std::vector<std::string>{"Weights sum to 4.000000 (not 1.0); normalizing to sum to 1.0."});
}

// No map means no entities, so the semantic-only path makes one store call with the caller's
// filter and a limit of 3.
TEST(PIIAwareRetriever, WithoutEntitiesOneSearchWithTheCallersFilterAndCount) {
  PIIFixture f;
  f.caller_filter = F::eq("metadata.lang", "en");
  f.semantic = {scored("a", 0.9), scored("b", std::nullopt)};
  PIIAwareRetriever retriever(f.store, f.resolver);
  LogCapture capture;
  auto result = zorv_host::run(retriever.retrieve("who is Alice", f.caller_filter, 3, std::nullopt,
                                                  std::nullopt, false, Kwargs{{"ef", 8}}));
  EXPECT_THAT(ids(result), ElementsAre("a", "b"));
  ASSERT_EQ(f.store->calls().size(), 1u);
  EXPECT_EQ(f.call(0).at("query"), Value("who is Alice"));
  EXPECT_EQ(f.call(0).at("filters").as_object(), f.caller_filter);
  EXPECT_EQ(f.limit(0), 3);
  // ef is an extra keyword and must reach the store unchanged.
  EXPECT_EQ(f.call(0).at("ef"), Value(8));

  // With top_k unset, the store receives None options.
  zorv_host::run(retriever.retrieve("q", nullptr));
  EXPECT_TRUE(f.call(1).at("options").is_none());
  const auto records = capture.records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Starting PII-aware retrieval");
  EXPECT_EQ(records[0].extra, R"({"top_k":3,"is_masked":false,"has_pii_map":false})");
  EXPECT_EQ(records[1].message, "Completed PII-aware retrieval (semantic-only)");
  EXPECT_EQ(records[1].extra, R"({"retrieved_count":2,"pii_entities_detected":0,"is_masked":false})");
}

// Each case gives top_k, min_candidate and the limit expected on both searches: 7 gives ceil(3.5)
// = 4, 3 gives 2, 1 gives 1, min_candidate 8 raises 5 to 8, and None or 0 gives the same 5 as 10.
TEST(PIIAwareRetriever, PerSearchCount) {
  struct Case {
    std::optional<std::int64_t> top_k;
    std::int64_t min_candidate;
    std::int64_t expected;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, 1, 5}, {0, 1, 5}, {10, 1, 5}, {7, 1, 4}, {3, 1, 2}, {1, 1, 1}, {10, 8, 8}}) {
    PIIFixture f;
    PIIAwareRetriever retriever(f.store, f.resolver, std::nullopt, 60, c.min_candidate);
    zorv_host::run(
        retriever.retrieve("Alice", nullptr, c.top_k, std::nullopt, pii_resolver::PIIMap{{"Alice", "<P1>"}}));
    ASSERT_EQ(f.store->calls().size(), 2u);
    EXPECT_EQ(f.limit(0), c.expected);
    EXPECT_EQ(f.limit(1), c.expected);
  }
}

// Filtered is [A 0.9, B 0.8] and semantic is [B 0.1, C 0.95]. B appears in both and fuses first,
// and C's second place in the heavier semantic list outweighs A's first place in the filtered
// list.
TEST(PIIAwareRetriever, WithEntitiesTwoSearchesFusedCutAndThresholded) {
  PIIFixture f;
  auto a = scored("A", 0.9), b = scored("B", 0.8), c = scored("C", 0.95);
  f.filtered = {a, b};
  f.semantic = {scored("B", 0.1), c};
  f.caller_filter = F::eq("metadata.lang", "en");
  PIIAwareRetriever retriever(f.store, f.resolver);
  LogCapture capture;
  auto result =
      zorv_host::run(retriever.retrieve("Alice Brown met Alice", f.caller_filter, std::nullopt, std::nullopt,
                                        pii_resolver::PIIMap{{"Alice", "<P1>"}, {"Alice Brown", "<P2>"}}));
  EXPECT_THAT(ids(result), ElementsAre("B", "C", "A"));
  EXPECT_EQ(result[0], b);  // the filtered search's object, with its score
  ASSERT_EQ(f.store->calls().size(), 2u);
  // The longer entity Alice Brown becomes <P2> without its Alice being replaced by <P1>.
  EXPECT_EQ(f.call(0).at("query"), Value("<P2> met <P1>"));
  EXPECT_EQ(f.call(1).at("filters").as_object(), f.caller_filter);
  // The merged filter is a QueryFilter holding the caller's clause first and the entity clause
  // second.
  auto merged = f.call(0).at("filters").as<F::QueryFilter>();
  ASSERT_EQ(merged->filters.size(), 2u);
  EXPECT_EQ(merged->filters[0], f.caller_filter);
  auto entity = std::dynamic_pointer_cast<F::FilterClause>(merged->filters[1]);
  ASSERT_TRUE(entity);
  EXPECT_EQ(entity->key, "metadata.entities");
  EXPECT_EQ(entity->value, Value(List{"Alice", "Alice Brown"}));
  const auto records = capture.records();
  EXPECT_EQ(records.back().message, "Completed PII-aware retrieval (hybrid)");
  EXPECT_EQ(records.back().extra, R"({"retrieved_count":3,"pii_entities_detected":2,"is_masked":false})");

  // The threshold comes after the cut: of B and C only C reaches 0.85, though A (0.9) would have.
  EXPECT_THAT(ids(zorv_host::run(
                  retriever.retrieve("Alice", nullptr, 2, 0.85, pii_resolver::PIIMap{{"Alice", "<P1>"}}))),
              ElementsAre("C"));
  // top_k 0 still searches with the default count, but the cut keeps nothing.
  EXPECT_TRUE(zorv_host::run(retriever.retrieve("Alice", nullptr, 0, std::nullopt,
                                                pii_resolver::PIIMap{{"Alice", "<P1>"}}))
                  .empty());
}

// With equal weights and each chunk first in its own list, the fused scores tie and the filtered
// chunk stays first.
TEST(PIIAwareRetriever, EqualFusedScoresKeepTheFilteredFirst) {
  PIIFixture f;
  f.filtered = {scored("A", 0.1)};
  f.semantic = {scored("C", 0.1)};
  PIIAwareRetriever retriever(f.store, f.resolver, std::vector<double>{0.5, 0.5});
  EXPECT_THAT(ids(zorv_host::run(retriever.retrieve("x", nullptr, 5, std::nullopt,
                                                    pii_resolver::PIIMap{{"y", "<Y>"}}, true))),
              ElementsAre("A", "C"));
  // Both chunks come back, so the masked query still yielded entities and took the hybrid path.
  EXPECT_EQ(f.call(0).at("query"), Value("x"));  // masked: searched as given
}

// The bad chunk's map has a number as a token, so its restoration raises TypeError; the chunk
// comes back as stored, with one warning naming its id and the error type.
TEST(PIIAwareRetriever, RestoresChunksAndKeepsThoseWhoseMapIsMalformed) {
  PIIFixture f;
  auto good = make_chunk("g", "<P1> wrote", Json{{"pii_map", {{"<P1>", "Alice"}}}}, 0.5);
  auto bad = make_chunk("b", "<P1> read", Json{{"pii_map", {{"<P1>", 7}}}}, 0.4);
  f.semantic = {good, bad};
  PIIAwareRetriever retriever(f.store, f.resolver);
  LogCapture capture;
  auto result = zorv_host::run(retriever.retrieve("q", nullptr));
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0]->content, "Alice wrote");
  EXPECT_EQ(result[1], bad);
  ASSERT_EQ(capture.messages(LogLevel::kWarning).size(), 1u);
  for (const auto& record : capture.records()) {
    if (record.level != LogLevel::kWarning) continue;
    EXPECT_EQ(record.message,
              "Malformed pii_map detected during de-anonymization; returning chunk unchanged.");
    EXPECT_EQ(Json::parse(record.extra)["chunk_id"], "b");
    EXPECT_EQ(Json::parse(record.extra)["error_type"], "TypeError");
  }
}

// Each case records the attribute first read from the null entry: without a threshold, code
// reading id is reached, while with a threshold, score is read first.
TEST(PIIAwareRetriever, ANullEntryFromTheStoreIsAnAttributeError) {
  struct Case {
    const char* name;
    std::vector<ChunkPtr> filtered, semantic;
    bool with_entities;
    std::optional<double> threshold;
    std::string error;
  };
  const ChunkPtr good = make_chunk("g", "<P1> wrote", Json{{"pii_map", {{"<P1>", "Alice"}}}}, 0.5);
  const std::vector<Case> cases = {
      {"restored",
       {},
       {good, nullptr},
       false,
       std::nullopt,
       "AttributeError: 'NoneType' object has no attribute 'id'"},
      {"thresholded",
       {},
       {good, nullptr},
       false,
       0.1,
       "AttributeError: 'NoneType' object has no attribute 'score'"},
      {"fused",
       {nullptr},
       {good},
       true,
       std::nullopt,
       "AttributeError: 'NoneType' object has no attribute 'id'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PIIFixture f;
    f.filtered = c.filtered;
    f.semantic = c.semantic;
    PIIAwareRetriever retriever(f.store, f.resolver);
    const auto map = c.with_entities ? pii_resolver::PIIMap{{"Alice", "<P1>"}} : pii_resolver::PIIMap{};
    EXPECT_EQ(error_of([&] { zorv_host::run(retriever.retrieve("Alice", nullptr, 5, c.threshold, map)); }),
              c.error);
  }
}

// Two queries with a Dict pii_map give two result lists and four store calls, two per query.
TEST(PIIAwareRetriever, FrameworkRoadAndBatches) {
  PIIFixture f;
  f.filtered = {scored("A", 0.9)};
  PIIAwareRetriever retriever(f.store, f.resolver);
  Value result = zorv_host::run(retriever.run(
      Kwargs{{"query", List{"Alice one", "Alice two"}}, {"pii_map", Dict{{"Alice", "<P1>"}}}, {"top_k", 4}}));
  ASSERT_EQ(result.as_list().size(), 2u);
  EXPECT_EQ(f.store->calls().size(), 4u);
  EXPECT_TRUE(zorv_host::run(retriever.retrieve(std::vector<std::string>{}, Kwargs{})).empty());
  // No query: the resolver and both searches get the empty string.
  zorv_host::run(retriever.run(Kwargs{{"query", "  "}, {"pii_map", Dict{{"Alice", "<P1>"}}}}));
  // The fifth call is the first search for the whitespace-only query.
  EXPECT_EQ(f.call(4).at("query"), Value(""));
  // filters passed as a caller keyword collides with the store keyword and raises TypeError.
  EXPECT_THROW(zorv_host::run(retriever.run(Kwargs{{"query", "q"}, {"filters", 1}})), zorv_host::TypeError);
  // A list has no keys, so pii_map_argument raises AttributeError.
  EXPECT_THROW(zorv_host::run(retriever.run(Kwargs{{"query", "q"}, {"pii_map", List{"Alice"}}})),
               zorv_host::AttributeError);
  // A token that is not text: the error names its type, never the entity.
  EXPECT_EQ(error_of([&] {
              zorv_host::run(retriever.run(Kwargs{{"query", "q"}, {"pii_map", Dict{{"Alice Brown", 7}}}}));
            }),
            "TypeError: every token of `pii_map` must be a str, got int");
}

// Only memo lists Alice Brown among its entities, so only memo can match the entity-filtered
// search; mail must not make the cut of 2.
TEST(PIIAwareRetriever, EndToEndOverTheInMemoryStore) {
  auto store = std::make_shared<zorv_datastore::data_store::InMemoryDataStore>(
      std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>());
  zorv_host::run(store->add_chunks({
      make_chunk("memo", "<P1> approved the budget",
                 Json{{"pii_map", {{"<P1>", "Alice Brown"}}}, {"entities", {"Alice Brown"}}}),
      make_chunk("note", "the budget was approved", Json{{"entities", Json::array()}}),
      make_chunk("mail", "<P9> asked about lunch",
                 Json{{"pii_map", {{"<P9>", "Bob"}}}, {"entities", {"Bob"}}}),
  }));
  PIIAwareRetriever retriever(store, std::make_shared<MetadataPIIResolver>());
  Value result = zorv_host::run(retriever.run(Kwargs{{"query", "who approved the budget, Alice Brown?"},
                                                     {"pii_map", Dict{{"Alice Brown", "<P1>"}}},
                                                     {"top_k", 2}}));
  std::map<std::string, std::string> contents;
  for (const auto& hit : result.as_list()) {
    contents[hit.as<zorv_core::schema::Chunk>()->id] = hit.as<zorv_core::schema::Chunk>()->content;
  }
  EXPECT_LE(contents.size(), 2u);
  EXPECT_EQ(contents["memo"], "Alice Brown approved the budget");  // found through its entity, restored
  EXPECT_EQ(contents.count("mail"), 0u);
}

}  // namespace
}  // namespace zorv_retrieval::retriever
