/*
 * Drives the deprecated retriever against a recording store double and checks every store call it
 * makes, the logs it writes and the chunks it returns. The fixture's query handler picks its
 * answer by comparing each call's "filters" with the caller's own, so the entity-filtered search
 * and the plain search can return different lists from one double. The cases cover the
 * constructor's checks, the single-query path without entities, the two-query fused path in the
 * Chroma dialect and in the dictionary fallback, a dialect merge that fails outright, restoration
 * failures, null store entries, and an end-to-end run over the in-memory store.
 */
#include "zorv_retrieval/retriever/vector_retriever/pii_aware_retriever.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "zorv_core/testing/chunks.hpp"
#include "zorv_datastore/data_store/in_memory_data_store.hpp"
#include "zorv_datastore/testing/recording_vector_data_store.hpp"
#include "zorv_datastore/vector_data_store/in_memory_vector_data_store.hpp"
#include "zorv_inference/em_invoker/hashing_em_invoker.hpp"
#include "zorv_retrieval/retriever/pii_resolver/metadata_pii_resolver.hpp"

// These tests exercise the deprecated class on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace zorv_retrieval::retriever::vector_retriever {
namespace {

using pii_resolver::MetadataPIIResolver;
using ::testing::ElementsAre;
using zorv_core::schema::make_chunk;
using zorv_core::utils::LogCapture;
using zorv_core::utils::LogLevel;
using zorv_datastore::testing::RecordingVectorDataStore;
using zorv_host::Dict;
using zorv_host::Json;
using zorv_host::List;
using zorv_host::Value;
using Operation = RecordingVectorDataStore::Operation;

using zorv_core::testing::ids;
using zorv_core::testing::warnings_of;

// Builds a chunk whose id and content are both `id`, with empty metadata and the given score.
ChunkPtr scored(const char* id, double score) { return make_chunk(id, id, Json::object(), score); }

// A store double that answers the entity-filtered query (its "filters" differ from the caller's)
// with `filtered` and any other with `plain`.
struct Fixture {
  // The store's name picks the filter dialect. The default gives the "$and"/"$contains" form;
  // other tests use a name with no dialect and a Redis name.
  explicit Fixture(std::string store_name = "ChromaVectorDataStore")
      : store(std::make_shared<RecordingVectorDataStore>(std::move(store_name))) {
    // The retriever passes the plain search's parameters on as given, so only the filtered search
    // can carry other "filters". When neither side has a filter, both are None and the call counts
    // as plain.
    store->set_handler(Operation::kQuery,
                       [this](const zorv_host::Kwargs& arguments) -> zorv_host::Task<std::vector<ChunkPtr>> {
                         const Value filters = arguments.at("retrieval_params").as_dict().get("filters");
                         co_return filters != caller_filters ? filtered : plain;
                       });
  }
  // "filters" is set only when the test gave one, so a plain search without a filter matches the
  // None in `caller_filters`.
  Dict params(Dict pii_map) const {
    Dict out{{"pii_map", std::move(pii_map)}};
    if (!caller_filters.is_none()) out.set("filters", caller_filters);
    return out;
  }
  // Indexes the store's calls in the order they were made. With entities, the filtered search is
  // recorded first and the plain one second.
  const zorv_host::Kwargs& call(std::size_t i) const { return store->calls().at(i).arguments; }
  const Dict& params_of(std::size_t i) const { return call(i).at("retrieval_params").as_dict(); }

  std::shared_ptr<RecordingVectorDataStore> store;
  std::shared_ptr<MetadataPIIResolver> resolver = std::make_shared<MetadataPIIResolver>();
  std::vector<ChunkPtr> filtered, plain;
  // None until a test sets it; `params` reads that as "no caller filter".
  Value caller_filters;
};

TEST(FirstGenerationPIIAwareConstruction, ChecksTheResolverThenTheWeights) {
  Fixture f;
  // Returns the ValueError's message, or "no error" when construction succeeds, so each check can
  // be compared as text.
  auto error = [](const std::function<void()>& make) -> std::string {
    try {
      make();
    } catch (const zorv_host::ValueError& e) {
      return e.what();
    }
    return "no error";
  };
  // A null resolver is reported even though the one-element weights are also invalid, so the
  // resolver is checked first.
  EXPECT_EQ(error([&] { PIIAwareRetriever(f.store, nullptr, std::vector<double>{1.0}); }),
            "`pii_resolver` must be an instance of BasePIIResolver");
  EXPECT_EQ(error([&] { PIIAwareRetriever(f.store, f.resolver, std::vector<double>{1.0}); }),
            "`weights` must have exactly 2 elements for [filtered, semantic] results.");
  EXPECT_EQ(error([&] { PIIAwareRetriever(f.store, f.resolver, std::nullopt, 60, 0); }),
            "`min_candidate` must be a positive integer");
  // A null store is accepted. The defaults are weights 0.2 for the filtered list and 0.8 for the
  // plain one, and the "metadata.entities" field.
  PIIAwareRetriever retriever(nullptr, f.resolver);  // the store is not checked
  EXPECT_THAT(retriever.weights, ElementsAre(0.2, 0.8));
  EXPECT_EQ(retriever.metadata_entities_field, "metadata.entities");
}

TEST(FirstGenerationPIIAware, WithoutEntitiesOneQueryWithTheParametersAsGiven) {
  Fixture f;
  f.plain = {scored("a", 0.9), scored("b", 0.1)};
  PIIAwareRetriever retriever(f.store, f.resolver);
  LogCapture capture;
  // Without entities the store's two chunks come back even though `top_k` is 1; only the fused
  // path cuts to `top_k`.
  EXPECT_THAT(ids(zorv_host::run(retriever.retrieve("q", 1))), ElementsAre("a", "b"));  // never cut
  EXPECT_EQ(f.call(0).at("top_k"), Value(1));
  // Absent `retrieval_params` reach the store as an empty dictionary.
  EXPECT_EQ(f.params_of(0), Dict{});
  const Dict with_filter{{"filters", Dict{{"lang", "en"}}}};
  zorv_host::run(retriever.retrieve("q", 1, with_filter, nullptr, std::nullopt, 0.95));  // threshold unused
  EXPECT_EQ(f.params_of(1), with_filter);
  const auto records = capture.records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Starting PII-aware retrieval");
  // `is_masked` defaults to false when the key is missing.
  EXPECT_EQ(records[0].extra, R"({"top_k":1,"is_masked":false,"has_pii_map":false})");
  EXPECT_EQ(records[1].message, "Completed PII-aware retrieval (semantic-only)");
  EXPECT_EQ(records[1].extra, R"({"retrieved_count":2,"pii_entities_detected":0,"is_masked":false})");
}

TEST(FirstGenerationPIIAware, WithEntitiesMergesTheEntityFilterInTheStoresDialect) {
  Fixture f;
  f.caller_filters = Dict{{"lang", Dict{{"$eq", "en"}}}};
  auto a = scored("A", 0.9), b = scored("B", 0.8), c = scored("C", 0.7);
  f.filtered = {a, b};
  f.plain = {scored("B", 0.1), c};
  PIIAwareRetriever retriever(f.store, f.resolver);
  Dict params = f.params(Dict{{"Alice", "<P1>"}});
  params.set("is_masked", 0);
  const Dict before = params;
  LogCapture capture;
  auto result = zorv_host::run(retriever.retrieve("Alice wrote", 10, params, nullptr, std::nullopt, 0.95));
  // B is in both lists, so it gathers weight from both. C is second in the plain list, which has
  // weight 0.8, and so ranks above A, which is first in the filtered list with weight 0.2.
  EXPECT_THAT(ids(result), ElementsAre("B", "C", "A"));
  // The duplicate B comes back as the object from the filtered list, not the plain one with score
  // 0.1, and without a pii_map it is not replaced by restoration.
  EXPECT_EQ(result[0], b);
  // The caller's dictionary is left untouched; the filter is merged into a copy.
  EXPECT_EQ(params, before);
  ASSERT_EQ(f.store->calls().size(), 2u);
  // Because `is_masked` is 0, which is false, the entity in the query is replaced by its token.
  EXPECT_EQ(f.call(0).at("query"), Value("<P1> wrote"));
  // With `top_k` 10, each search asks for max(1, ceil(10 / 2)) = 5 chunks.
  EXPECT_EQ(f.call(0).at("top_k"), Value(5));
  Dict expected_filtered = before;
  // Chroma dialect: the caller's filter and the entity condition are joined under "$and".
  expected_filtered.set(
      "filters", Dict{{"$and", List{f.caller_filters, Dict{{"entities", Dict{{"$contains", "Alice"}}}}}}});
  EXPECT_EQ(f.params_of(0), expected_filtered);
  EXPECT_EQ(f.params_of(1), before);  // "pii_map" and "is_masked" reach the store too
  EXPECT_EQ(capture.records().back().extra,
            R"({"retrieved_count":3,"pii_entities_detected":1,"is_masked":false})");

  // `top_k` 1 fuses to B, C, A as before and keeps one chunk. The double ignores `top_k`, so both
  // lists arrive in full.
  EXPECT_THAT(ids(zorv_host::run(retriever.retrieve("Alice", 1, params))), ElementsAre("B"));
  // `top_k` 0 keeps nothing after fusion, but the store is still queried (calls 4 and 5).
  EXPECT_TRUE(zorv_host::run(retriever.retrieve("Alice", 0, params)).empty());
  // ceil(0 / 2) is 0, so `min_candidate` lifts the candidate count to 1.
  EXPECT_EQ(f.call(5).at("top_k"), Value(1));  // min_candidate
}

TEST(FirstGenerationPIIAware, WithoutAFilterOrADialect) {
  Fixture f("RecordingVectorDataStore");
  PIIAwareRetriever retriever(f.store, f.resolver);
  LogCapture capture;
  // No "filters": the entity filter alone, no dialect looked up; masked: the query as given.
  zorv_host::run(
      retriever.retrieve("Alice", 10, Dict{{"pii_map", Dict{{"Alice", "<P1>"}}}, {"is_masked", 1}}));
  // `is_masked` 1 is true, so the query is sent unmasked.
  EXPECT_EQ(f.call(0).at("query"), Value("Alice"));
  // With no dialect, the entity filter is keyed by `metadata_entities_field` and uses "$any" over
  // the entity list.
  const Value fallback{Dict{{"metadata.entities", Dict{{"$any", List{"Alice"}}}}}};
  EXPECT_EQ(f.params_of(0).at("filters"), fallback);
  EXPECT_EQ(capture.records().front().extra, R"({"top_k":10,"is_masked":true,"has_pii_map":true})");

  // A dictionary filter and no dialect: a plain update, the entity filter's keys winning.
  f.caller_filters = Dict{{"metadata.entities", 1}, {"lang", "en"}};
  // Calls 0 and 1 belong to the first retrieval, so this filtered search is call 2.
  zorv_host::run(retriever.retrieve("Alice", 10, f.params(Dict{{"Alice", "<P1>"}})));
  // The plain dictionary update lets the entity key overwrite the caller's "metadata.entities"
  // value, while "lang" survives.
  EXPECT_EQ(f.params_of(2).at("filters"),
            Value(Dict{{"metadata.entities", Dict{{"$any", List{"Alice"}}}}, {"lang", "en"}}));
  // The unknown-store warning appears once per retrieval. Only the second retrieval, which has a
  // caller filter to merge, adds the merge warning.
  EXPECT_EQ(warnings_of(capture, "PIIAwareRetriever"),
            (std::vector<std::string>{
                "Unknown datastore type 'RecordingVectorDataStore'; falling back to dict-based filter.",
                "Unknown datastore type 'RecordingVectorDataStore'; falling back to dict-based filter.",
                "Failed to merge filters with dialect 'unknown'; falling back to legacy dict merge."}));
}

TEST(FirstGenerationPIIAware, AFailedDialectMergeFallsBackOrFails) {
  Fixture f("RedisVectorDataStore");
  f.caller_filters = Dict{{"lang", "en"}};
  PIIAwareRetriever retriever(f.store, f.resolver);
  LogCapture capture;
  // A dictionary cannot join a Redis expression, and the expression cannot update a dictionary.
  EXPECT_TRUE(zorv_host::run(retriever.retrieve("Alice", 10, f.params(Dict{{"Alice", "<P1>"}}))).empty());
  EXPECT_TRUE(f.store->calls().empty());
  EXPECT_EQ(warnings_of(capture, "PIIAwareRetriever"),
            std::vector<std::string>{
                "Failed to merge filters with dialect 'redis'; falling back to legacy dict merge."});
  EXPECT_EQ(
      capture.messages(LogLevel::kError),
      std::vector<std::string>{"Error when performing retrieval: 'FilterExpression' object is not iterable"});
}

TEST(FirstGenerationPIIAware, RestorationFailuresKeepTheChunk) {
  Fixture f;
  auto good = make_chunk("g", "<P1> wrote", Json{{"pii_map", {{"<P1>", "Alice"}}}});
  // This pii_map is a list, not a token-to-entity map, so restoring this chunk fails.
  auto bad = make_chunk("b", "<P1> read", Json{{"pii_map", Json::array({1})}});
  auto also = make_chunk("h", "<P2> left", Json{{"pii_map", {{"<P2>", "Bob"}}}});
  f.plain = {good, bad, also};
  PIIAwareRetriever retriever(f.store, f.resolver);
  LogCapture capture;
  auto result = zorv_host::run(retriever.retrieve("q"));
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0]->content, "Alice wrote");
  // The failed chunk is returned as the same object the store gave back. Its neighbours are still
  // restored.
  EXPECT_EQ(result[1], bad);
  EXPECT_EQ(result[2]->content, "Bob left");
  for (const auto& record : capture.records()) {
    if (record.level != LogLevel::kWarning || record.logger != "PIIAwareRetriever") continue;
    EXPECT_EQ(record.message,
              "Malformed pii_map detected during de-anonymization; returning chunk unchanged");
    EXPECT_EQ(record.extra, R"({"chunk_id":"b"})");
  }
  EXPECT_EQ(warnings_of(capture, "PIIAwareRetriever").size(), 1u);
}

TEST(FirstGenerationPIIAware, ANullEntryOrABadMapFailsTheRetrievalWithoutRepeatingPII) {
  struct Case {
    const char* name;
    std::vector<ChunkPtr> filtered, plain;
    Dict pii_map;
    std::string error;
  };
  const ChunkPtr good = make_chunk("g", "<P1> wrote", Json{{"pii_map", {{"<P1>", "Alice"}}}});
  // Case one has no entities, so its null entry fails during restoration. Case two's null entry
  // comes from the filtered list and fails during fusion. Case three's token is an integer, not
  // text.
  const std::vector<Case> cases = {
      {"restored", {}, {good, nullptr}, Dict{}, "'NoneType' object has no attribute 'id'"},
      {"fused", {nullptr}, {good}, Dict{{"Alice", "<P1>"}}, "'NoneType' object has no attribute 'id'"},
      {"token not text",
       {},
       {good},
       Dict{{"Alice Brown", 7}},
       "every token of `pii_map` must be a str, got int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.filtered = c.filtered;
    f.plain = c.plain;
    PIIAwareRetriever retriever(f.store, f.resolver);
    LogCapture capture;
    // Each case yields an empty list and one error log. That log names the type, not the entity,
    // for example "int" rather than "Alice Brown".
    EXPECT_TRUE(zorv_host::run(retriever.retrieve("Alice", 5, f.params(c.pii_map))).empty());
    EXPECT_EQ(capture.messages(LogLevel::kError),
              std::vector<std::string>{"Error when performing retrieval: " + c.error});
  }
}

TEST(FirstGenerationPIIAware, OverTheInMemoryStore) {
  auto inner = std::make_shared<zorv_datastore::data_store::InMemoryDataStore>(
      std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>());
  zorv_host::run(inner->add_chunks({make_chunk(
      "memo", "<P1> approved the budget", Json{{"pii_map", {{"<P1>", "Alice"}}}, {"entities", {"Alice"}}})}));
  auto store = std::make_shared<zorv_datastore::vector_data_store::InMemoryVectorDataStore>(inner);
  auto retriever = std::make_shared<PIIAwareRetriever>(store, std::make_shared<MetadataPIIResolver>());
  LogCapture capture;
  // The framework road: kwargs are checked and the result comes back as a Value list. With no
  // pii_map there is one plain search, and the stored chunk is restored from its own metadata map.
  Value found = zorv_host::run(retriever->run(
      {{"query", "who approved the budget"}, {"retrieval_params", Dict{{"is_masked", false}}}}));
  ASSERT_EQ(found.as_list().size(), 1u);
  EXPECT_EQ(found.as_list()[0].as<zorv_core::schema::Chunk>()->content, "Alice approved the budget");
  // An entity makes the retriever send a filter, which this store rejects. The retrieval logs the
  // error and returns nothing.
  EXPECT_TRUE(
      zorv_host::run(retriever->retrieve("Alice?", 5, Dict{{"pii_map", Dict{{"Alice", "<P1>"}}}})).empty());
  EXPECT_EQ(capture.messages(LogLevel::kError),
            std::vector<std::string>{
                "Error when performing retrieval: Query Filter is not supported by InMemoryVectorDataStore"});
}

}  // namespace
}  // namespace zorv_retrieval::retriever::vector_retriever

#pragma GCC diagnostic pop
