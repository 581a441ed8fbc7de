/*
 * Tests GraphitiGraphRAGRetriever against a Graphiti client loaded with ranked facts and episodes
 * in two groups. RecordingGraphiti and RecordingStore subclass the client and the store. Each logs
 * every search it receives, and then either returns a preset list, throws a preset error or falls
 * through to the real search. Each test builds its retriever through `retriever`, which replaces
 * `store` with a new recording store on the fixture's shared `client`. The tests cover counts, the
 * group filter, the episode search config, truncation, return types, the order of checks, shapes
 * and metadata, section text, error propagation, construction checks and lifetime.
 */
#include "zorv_retrieval/retriever/graph_retriever/graphiti_graph_rag_retriever.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "graphiti/graphiti.hpp"
#include "zorv_datastore/graph_data_store/graphiti_graph_rag_data_store.hpp"
#include "zorv_retrieval/retriever/graph_retriever.hpp"

namespace zorv_retrieval::retriever::graph_retriever {
namespace {

using graphiti::DateTime;
using graphiti::EntityEdge;
using graphiti::EpisodicNode;
using zorv_host::Dict;
using zorv_host::Kwargs;
using zorv_host::run;
using zorv_host::Task;
using zorv_host::Value;
using Groups = std::optional<std::vector<std::string>>;
using Names = std::vector<std::string>;
using namespace std::chrono;

// A client that records each episode search, then answers with `episodes` when set (else searches
// its own database) or fails with `error`.
class RecordingGraphiti : public graphiti::Graphiti {
 public:
  // The copied arguments of one episode search.
  struct Call {
    std::string query;
    graphiti::SearchConfig config;
    Groups group_ids;
  };
  std::vector<Call> calls;
  // When set, each search returns these episodes instead of searching the loaded graph.
  std::optional<std::vector<EpisodicNode>> episodes;
  std::exception_ptr error;

  Task<graphiti::SearchResults> search_(std::string query, graphiti::SearchConfig config,
                                        Groups group_ids = std::nullopt) override {
    calls.push_back({query, config, group_ids});
    // The call is recorded before the error is thrown, so a failed search still appears in
    // `calls`.
    if (error) std::rethrow_exception(error);
    if (episodes) co_return graphiti::SearchResults{*episodes};
    // With no preset and no error, the real search runs over the episodes loaded in `SetUp`.
    co_return co_await Graphiti::search_(std::move(query), std::move(config), std::move(group_ids));
  }
};

// A store that records each fact query, then answers with `facts` when set (else queries its
// client) or fails with `error`.
class RecordingStore : public GraphitiGraphRAGDataStore {
 public:
  using GraphitiGraphRAGDataStore::GraphitiGraphRAGDataStore;
  // The copied arguments of one fact query, including the count the retriever asked for.
  struct Call {
    std::string query;
    std::int64_t num_results;
    Groups group_ids;
  };
  std::vector<Call> calls;
  // When set, each query returns these facts exactly, even when there are more of them than were
  // asked for.
  std::optional<std::vector<EntityEdge>> facts;
  std::exception_ptr error;

  Task<std::vector<EntityEdge>> query(std::string query, std::int64_t num_results,
                                      Groups group_ids = std::nullopt) override {
    calls.push_back({query, num_results, group_ids});
    if (error) std::rethrow_exception(error);
    if (facts) co_return *facts;
    // With no preset and no error, the store's own query runs against the shared client.
    co_return co_await GraphitiGraphRAGDataStore::query(std::move(query), num_results, std::move(group_ids));
  }
};

// The node uuids are derived from the uuid; for example, `fact("fa", "A")` gives "src-fa" and
// "dst-fa". Every fact is named "WORKS_AT", and the metadata test expects all three values.
EntityEdge fact(std::string uuid, std::string text, std::string group = "g1") {
  return EntityEdge{.uuid = uuid,
                    .group_id = std::move(group),
                    .source_node_uuid = "src-" + uuid,
                    .target_node_uuid = "dst-" + uuid,
                    .name = "WORKS_AT",
                    .fact = std::move(text)};
}

// Every episode gets the name "chat <uuid>", the source `message` and the description "team chat",
// and the metadata test expects these values.
EpisodicNode episode(std::string uuid, std::string content, std::string group = "g1") {
  return EpisodicNode{.uuid = uuid,
                      .name = "chat " + uuid,
                      .group_id = std::move(group),
                      .source = graphiti::EpisodeType::message,
                      .source_description = "team chat",
                      .content = std::move(content)};
}

// `std::get` throws `bad_variant_access` when the result is not a chunk list, so only a chunk
// result can pass through here.
Names ids(const GraphResult& result) {
  Names out;
  for (const auto& chunk : std::get<std::vector<ChunkPtr>>(result)) out.push_back(chunk->id);
  return out;
}

// A graph with 12 facts and 12 episodes about Acme in each of the groups "g1" and "g2"; in each
// group and kind, item i mentions Acme 12 - i times, so items rank in load order.
class GraphitiRetrieverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<EntityEdge> facts;
    std::vector<EpisodicNode> episodes;
    for (const std::string group : {"g1", "g2"}) {
      // For i = 0, "acme" is repeated 12 times; for i = 11, once. Ids follow the pattern "g1-f0"
      // and "g2-e11".
      for (int i = 0; i < 12; ++i) {
        std::string acme;
        for (int k = i; k < 12; ++k) acme += " acme";
        const std::string n = std::to_string(i);
        facts.push_back(fact(group + "-f" + n, "employee " + n + " works at" + acme, group));
        episodes.push_back(episode(group + "-e" + n, "standup " + n + " about" + acme, group));
      }
    }
    run(client->add_entity_edges(facts));
    run(client->add_episodes(episodes));
  }

  std::shared_ptr<GraphitiGraphRAGRetriever> retriever(std::string index_name, bool include_episodes = true,
                                                       ReturnType type = ReturnType::CHUNKS) {
    // Each call makes a new store, so `store->calls` holds only the newest retriever's queries.
    // `client` is shared, so `client->calls` keeps growing through the whole test.
    store = std::make_shared<RecordingStore>(client, std::move(index_name));
    return std::make_shared<GraphitiGraphRAGRetriever>(store, include_episodes, type);
  }

  std::shared_ptr<RecordingGraphiti> client = std::make_shared<RecordingGraphiti>();
  std::shared_ptr<RecordingStore> store;
};

// Without params, five facts are asked for and kept, and five episodes are kept. "num_results"
// sets both counts, and a per-kind key overrides it for its own kind only. Unknown keys are
// ignored. Asking for 0 facts yields none; asking for 20 episodes yields 10.
TEST_F(GraphitiRetrieverTest, CountsDecideWhatIsAskedForAndKept) {
  struct Case {
    std::optional<Dict> params;
    std::int64_t asked;  // num_results of the fact query
    std::size_t facts, episodes;
  };
  const Case cases[] = {
      {std::nullopt, 5, 5, 5},
      {Dict{}, 5, 5, 5},
      {Dict{{"num_results", 3}}, 3, 3, 3},
      {Dict{{"num_results", 3}, {"num_facts", 7}}, 7, 7, 3},
      {Dict{{"num_episodes", 1}, {"other", "ignored"}}, 5, 5, 1},
      {Dict{{"num_facts", 0}, {"num_episodes", 20}}, 0, 0, 10},  // the episode search's own limit
  };
  for (const auto& c : cases) {
    // A new retriever per case, so the store's single call is this case's query.
    auto r = retriever("g1");
    const GraphResult result = run(r->retrieve("Acme", c.params));
    ASSERT_EQ(store->calls.size(), 1u);
    EXPECT_EQ(store->calls[0].query, "Acme");
    EXPECT_EQ(store->calls[0].num_results, c.asked);
    Names expected;
    // The ids are expected in rank order, facts first and episodes after.
    for (std::size_t i = 0; i < c.facts; ++i) expected.push_back("g1-f" + std::to_string(i));
    for (std::size_t i = 0; i < c.episodes; ++i) expected.push_back("g1-e" + std::to_string(i));
    EXPECT_EQ(ids(result), expected);
  }
}

TEST_F(GraphitiRetrieverTest, TheIndexNameIsTheGroupOfBothSearches) {
  auto grouped = retriever("g2");
  EXPECT_EQ(ids(run(grouped->retrieve("acme", Dict{{"num_results", 2}}))),
            (Names{"g2-f0", "g2-f1", "g2-e0", "g2-e1"}));
  EXPECT_EQ(store->calls.at(0).group_ids, Groups(Names{"g2"}));
  // `back()` because `client->calls` also keeps searches made by earlier retrievers in the same
  // test.
  EXPECT_EQ(client->calls.back().group_ids, Groups(Names{"g2"}));

  // Without an index name neither search is limited to a group: both groups' best items come back,
  // the first-loaded group first among equals.
  auto whole = retriever("");
  EXPECT_EQ(ids(run(whole->retrieve("acme", Dict{{"num_results", 2}}))),
            (Names{"g1-f0", "g2-f0", "g1-e0", "g2-e0"}));
  EXPECT_EQ(store->calls.at(0).group_ids, std::nullopt);
  EXPECT_EQ(client->calls.back().group_ids, std::nullopt);
}

TEST_F(GraphitiRetrieverTest, EpisodesAreSearchedByBm25OnlyAndOnlyWhenIncluded) {
  auto facts_only = retriever("g1", false);
  // Without episodes only five facts come back, and the client's episode search is never called.
  EXPECT_EQ(ids(run(facts_only->retrieve("standup acme"))), (Names{"g1-f0", "g1-f1", "g1-f2", "g1-f3", "g1-f4"}));
  EXPECT_TRUE(client->calls.empty());

  auto both = retriever("g1");
  run(both->retrieve("standup acme"));
  ASSERT_EQ(client->calls.size(), 1u);
  const graphiti::SearchConfig& config = client->calls[0].config;
  // The query reaches the client unchanged, and only BM25 is set.
  EXPECT_EQ(client->calls[0].query, "standup acme");
  ASSERT_TRUE(config.episode_config.has_value());
  EXPECT_EQ(config.episode_config->search_methods,
            std::vector<graphiti::EpisodeSearchMethod>{graphiti::EpisodeSearchMethod::bm25});
  // The limit stays at the client's default.
  EXPECT_EQ(config.limit, graphiti::DEFAULT_SEARCH_LIMIT);
}

TEST_F(GraphitiRetrieverTest, StoreRepliesAreCutToTheFactCount) {
  auto r = retriever("g1");
  // The store's three preset facts are cut to the two asked for. The empty episode preset keeps
  // the result to facts only.
  store->facts = std::vector<EntityEdge>{fact("a", "A"), fact("b", "B"), fact("c", "C")};
  client->episodes = std::vector<EpisodicNode>{};
  EXPECT_EQ(ids(run(r->retrieve("q", Dict{{"num_facts", 2}}))), (Names{"a", "b"}));
  store->facts = std::vector<EntityEdge>{};
  // An empty store reply gives an empty chunk list.
  EXPECT_EQ(ids(run(r->retrieve("q"))), Names{});
}

TEST_F(GraphitiRetrieverTest, ReturnTypeComesFromTheCallOrTheDefault) {
  auto r = retriever("g1", false, ReturnType::STRING);
  store->facts = std::vector<EntityEdge>{fact("a", "A")};
  // With the default STRING, one fact gives the facts header, a newline and its text.
  EXPECT_EQ(std::get<std::string>(run(r->retrieve("q"))), "-----Facts(KG)-----\nA");
  EXPECT_EQ(std::get<std::vector<std::string>>(run(r->retrieve("q", std::nullopt, nullptr,
                                                               Kwargs{{"return_type", "strings"}}))),
            Names{"A"});
  // A "return_type" in kwargs overrides the default, and other kwargs are ignored.
  EXPECT_EQ(ids(run(r->retrieve("q", std::nullopt, nullptr, Kwargs{{"return_type", "chunks"}, {"other", 1}}))),
            Names{"a"});
  const std::size_t queries = store->calls.size();

  // "dict" names a shape this retriever refuses. "Chunks" fails because parsing is case-sensitive.
  // None and 3 are not strings, and each message shows its `str` form.
  const std::pair<Value, std::string> refused[] = {
      {Value("dict"), "Invalid return type: dict"},
      {Value(), "Invalid return type: None"},
      {Value("Chunks"), "Invalid return type: Chunks"},
      {Value(3), "Invalid return type: 3"},
  };
  for (const auto& [value, message] : refused) {
    try {
      run(r->retrieve("q", std::nullopt, nullptr, Kwargs{{"return_type", value}}));
      ADD_FAILURE() << message;
    } catch (const zorv_host::ValueError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  EXPECT_EQ(store->calls.size(), queries);  // refused before any search

  // Through the framework the default shape is used whatever "return_type" says.
  Value value = run(r->run(Kwargs{{"query", "q"}, {"return_type", "chunks"}}));
  // `run` drops "return_type", so the STRING default produces text.
  EXPECT_EQ(value, Value("-----Facts(KG)-----\nA"));
}

// Each case must raise the expected error type with the exact message before the store is queried.
// A string, None, a bool or a float count raises TypeError, and a negative count raises
// ValueError. In the last case the valid "num_facts" passes, and the negative "num_episodes" is
// reported because episodes are included.
TEST_F(GraphitiRetrieverTest, BadCountsAreRefusedBeforeAnySearch) {
  struct Case {
    Dict params;
    bool include_episodes;
    std::string message;
    bool type_error;
  };
  const Case cases[] = {
      {Dict{{"num_results", "5"}}, false, "`num_results` must be an integer, got str", true},
      {Dict{{"num_facts", Value()}}, false, "`num_facts` must be an integer, got NoneType", true},
      {Dict{{"num_facts", true}}, false, "`num_facts` must be an integer, got bool", true},
      {Dict{{"num_facts", 2.0}}, false, "`num_facts` must be an integer, got float", true},
      {Dict{{"num_results", -1}}, false, "`num_results` must not be negative, got -1", false},
      {Dict{{"num_facts", 1}, {"num_episodes", -2}}, true, "`num_episodes` must not be negative, got -2", false},
  };
  for (const auto& c : cases) {
    auto r = retriever("g1", c.include_episodes);
    try {
      run(r->retrieve("acme", c.params));
      ADD_FAILURE() << c.message;
    } catch (const zorv_host::TypeError& e) {
      EXPECT_TRUE(c.type_error);
      EXPECT_EQ(e.what(), c.message);
    } catch (const zorv_host::ValueError& e) {
      EXPECT_FALSE(c.type_error);
      EXPECT_EQ(e.what(), c.message);
    }
    // An empty log shows the check happened before the fact query.
    EXPECT_TRUE(store->calls.empty()) << c.message;
  }
  // The episode count of a retrieval without episodes is not read.
  EXPECT_NO_THROW(run(retriever("g1", false)->retrieve("acme", Dict{{"num_episodes", "many"}})));
}

TEST_F(GraphitiRetrieverTest, ShapesAndMetadata) {
  auto r = retriever("g1");
  EntityEdge a = fact("fa", "A");
  // A UTC time with whole seconds is written with no fraction and with "+00:00".
  a.valid_at = DateTime::from_utc(sys_days(year(2024) / 1 / 2) + hours(3) + minutes(4) + seconds(5));
  // A local time 120 microseconds past midnight at five hours behind UTC is written as
  // "2024-06-01T00:00:00.000120-05:00".
  a.invalid_at = DateTime(local_days(year(2024) / 6 / 1) + DateTime::Micros(120), -hours(5));
  EpisodicNode c = episode("ec", "C");
  c.valid_at = DateTime::from_utc(sys_days(year(2023) / 12 / 31) + DateTime::Micros(1));
  // The empty fact, and the empty episode listed first on the next line, must be missing from
  // every shape.
  store->facts = std::vector<EntityEdge>{a, fact("fb", "B"), fact("empty", "")};
  client->episodes = std::vector<EpisodicNode>{episode("none", ""), c};

  EXPECT_EQ(std::get<std::string>(run(r->retrieve("q", std::nullopt, nullptr, Kwargs{{"return_type", "string"}}))),
            "-----Facts(KG)-----\nA\n\nB\n\n-----Episodes-----\nC");
  EXPECT_EQ(std::get<std::vector<std::string>>(
                run(r->retrieve("q", std::nullopt, nullptr, Kwargs{{"return_type", "strings"}}))),
            (Names{"A", "B", "C"}));

  const auto chunks = std::get<std::vector<ChunkPtr>>(run(r->retrieve("q")));
  ASSERT_EQ(chunks.size(), 3u);
  const std::pair<std::string, std::string> expected[] = {
      {"A", R"({"type":"fact","uuid":"fa","name":"WORKS_AT","source_node_uuid":"src-fa","target_node_uuid":"dst-fa",)"
            R"("valid_at":"2024-01-02T03:04:05+00:00","invalid_at":"2024-06-01T00:00:00.000120-05:00"})"},
      {"B", R"({"type":"fact","uuid":"fb","name":"WORKS_AT","source_node_uuid":"src-fb","target_node_uuid":"dst-fb"})"},
      {"C", R"({"type":"episode","uuid":"ec","name":"chat ec","source":"message","source_description":"team chat",)"
            R"("group_id":"g1","valid_at":"2023-12-31T00:00:00.000001+00:00"})"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(chunks[i]->content, expected[i].first);
    // The expected text follows the order in which `_build_fact_metadata` and
    // `_build_episode_metadata` set the keys. Fact "fb" has no timestamps, so its metadata has no
    // time keys.
    EXPECT_EQ(chunks[i]->metadata.dump(), expected[i].second);
    // None of the chunks has a score.
    EXPECT_EQ(chunks[i]->score, std::nullopt);
  }
  EXPECT_EQ(chunks[0]->id, "fa");
  EXPECT_EQ(chunks[2]->id, "ec");
}

// Texts are not trimmed, so " A " and a trailing newline in "D\n" are kept. With no fact texts,
// the episodes section stands alone. With no texts at all, the result is "".
TEST_F(GraphitiRetrieverTest, OneTextKeepsOnlyTheSectionsThatHaveTexts) {
  auto r = retriever("g1");
  const Kwargs as_string{{"return_type", "string"}};
  struct Case {
    std::vector<EntityEdge> facts;
    std::vector<EpisodicNode> episodes;
    std::string text;
  };
  const Case cases[] = {
      {{fact("a", " A "), fact("b", "B")}, {}, "-----Facts(KG)-----\n A \n\nB"},
      {{fact("a", "")}, {episode("c", "C"), episode("d", "D\n")}, "-----Episodes-----\nC\n\nD\n"},
      {{fact("a", "")}, {episode("c", "")}, ""},
  };
  for (const auto& c : cases) {
    store->facts = c.facts;
    client->episodes = c.episodes;
    EXPECT_EQ(std::get<std::string>(run(r->retrieve("q", std::nullopt, nullptr, as_string))), c.text);
  }
  // The presets from the last case are still set, with only empty texts, so the strings shape and
  // the chunks shape are both empty too.
  EXPECT_TRUE(std::get<std::vector<std::string>>(
                  run(r->retrieve("q", std::nullopt, nullptr, Kwargs{{"return_type", "strings"}})))
                  .empty());
  EXPECT_TRUE(ids(run(r->retrieve("q"))).empty());
}

TEST_F(GraphitiRetrieverTest, FailuresOfEitherSearchReachTheCaller) {
  auto r = retriever("g1");
  store->error = std::make_exception_ptr(zorv_host::RuntimeError("store down"));
  // The fact query comes first, so a store failure means the client is never called.
  EXPECT_THROW(run(r->retrieve("acme")), zorv_host::RuntimeError);
  EXPECT_TRUE(client->calls.empty());

  store->error = nullptr;
  client->error = std::make_exception_ptr(zorv_host::RuntimeError("client down"));
  try {
    run(r->retrieve("acme"));
    ADD_FAILURE();
  } catch (const zorv_host::RuntimeError& e) {
    // The client's error reaches the caller with its message unchanged.
    EXPECT_STREQ(e.what(), "client down");
  }
  EXPECT_EQ(store->calls.size(), 2u);  // the facts were fetched first, then dropped
}

TEST_F(GraphitiRetrieverTest, ConstructionChecksTheStoreAndTheDefaultShape) {
  try {
    // A default shape of DICT is refused when the retriever is built.
    GraphitiGraphRAGRetriever r(std::make_shared<RecordingStore>(client), false, ReturnType::DICT);
    ADD_FAILURE();
  } catch (const zorv_host::ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid return type: dict");
  }
  // A null store raises TypeError.
  EXPECT_THROW(GraphitiGraphRAGRetriever(nullptr), zorv_host::TypeError);
}

TEST_F(GraphitiRetrieverTest, ARetrievalInFlightKeepsItsRetrieverAlive) {
  auto r = retriever("g1");
  // The task is created while `r` and `store` still hold the retriever and its store. It runs only
  // after both are reset, and it must still return one fact and one episode, because the retrieval
  // keeps the retriever alive and the retriever keeps its store.
  auto task = r->retrieve("acme", Dict{{"num_results", 1}});
  r.reset();
  store.reset();
  EXPECT_EQ(ids(run(std::move(task))), (Names{"g1-f0", "g1-e0"}));
}

}  // namespace
}  // namespace zorv_retrieval::retriever::graph_retriever
