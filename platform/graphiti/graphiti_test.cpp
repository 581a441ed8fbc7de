/*
 * Tests the Graphiti store through its public calls: loading facts (entity edges) and episodes,
 * then searching them. A fixture loads four facts across groups g1 and g2 before each test, and
 * the `search` helper wraps `Graphiti::search` in the host's `run`, so each call finishes before
 * its assertion. The tests cover BM25 ranking, group filtering and counts; query text taken as
 * plain words; replacement by uuid; episode search driven by `SearchConfig`; all-or-nothing loads
 * under errors, deadlines and concurrency; and a graph kept in a database file. The helpers
 * `fact`, `episode` and `uuids` build inputs and reduce results to uuid lists in returned order,
 * so rank order can be compared directly.
 */
#include "graphiti/graphiti.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>

#include "zorv_host/errors.hpp"

namespace graphiti {
namespace {

using namespace std::chrono;
using zorv_host::run;
using Groups = std::optional<std::vector<std::string>>;

// Builds a fact in group g1 unless told otherwise, with endpoint uuids derived from its own, e.g.
// "f1" gives "src-f1" and "dst-f1".
EntityEdge fact(std::string uuid, std::string text, std::string group = "g1") {
  // `uuid` is copied, not moved: designated initializers run in order, so a move here would leave
  // the later `"src-" + uuid` reading a moved-from string.
  return EntityEdge{.uuid = uuid,
                    .group_id = std::move(group),
                    .source_node_uuid = "src-" + uuid,
                    .target_node_uuid = "dst-" + uuid,
                    .name = "RELATES_TO",
                    .fact = std::move(text)};
}

// Builds a plain-text episode whose name derives from its uuid, e.g. "e3" gives "episode e3".
EpisodicNode episode(std::string uuid, std::string content, std::string group = "g1") {
  return EpisodicNode{.uuid = uuid,
                      .name = "episode " + uuid,
                      .group_id = std::move(group),
                      .source = EpisodeType::text,
                      .source_description = "notes",
                      .content = std::move(content)};
}

// Keeps the returned order, so tests can check ranking and not just membership.
std::vector<std::string> uuids(const std::vector<EntityEdge>& edges) {
  std::vector<std::string> out;
  for (const auto& e : edges) out.push_back(e.uuid);
  return out;
}

// Reads only the episodes of the results.
std::vector<std::string> uuids(const SearchResults& results) {
  std::vector<std::string> out;
  for (const auto& e : results.episodes) out.push_back(e.uuid);
  return out;
}

using Names = std::vector<std::string>;

// BM25 is the only episode method here, with the default limit of 10; a config with no methods
// finds no episodes, so tests that expect episodes use this.
const SearchConfig kBm25{.episode_config = EpisodeSearchConfig{{EpisodeSearchMethod::bm25}}};

class GraphitiTest : public ::testing::Test {
 protected:
  // Runs before each test: f1, f3 and f4 land in g1 and f2 in g2, with "acme" once in f1, twice in
  // f2 and three times in f4.
  void SetUp() override {
    run(graph->add_entity_edges({
        fact("f1", "Alice works at Acme"),
        fact("f2", "Bob works at Acme and Acme pays Bob", "g2"),
        fact("f3", "Carol lives in Paris"),
        fact("f4", "Acme Acme Acme"),
    }));
  }
  // The defaults mean all groups and at most 10 facts.
  std::vector<EntityEdge> search(std::string query, Groups groups = std::nullopt, std::int64_t n = 10) {
    return run(graph->search(std::move(query), std::move(groups), n));
  }
  // Each test gets its own graph, built without a database path.
  std::shared_ptr<Graphiti> graph = std::make_shared<Graphiti>();
};

TEST_F(GraphitiTest, FactSearchRanksByBm25WithinGroupsUpToTheCount) {
  // "acme" is denser in f4 than in f2, and in f2 than in f1; any word of the query matches.
  EXPECT_EQ(uuids(search("acme")), (Names{"f4", "f2", "f1"}));
  // Matching ignores case, and every fact holds "acme" or "paris"; the order is left unchecked
  // because two terms mix the scores.
  EXPECT_THAT(uuids(search("ACME paris")), ::testing::UnorderedElementsAre("f1", "f2", "f3", "f4"));
  // Restricting to g1 drops f2 but keeps f4 ahead of f1.
  EXPECT_EQ(uuids(search("acme", Names{"g1"})), (Names{"f4", "f1"}));
  // An unknown group name is ignored, not an error.
  EXPECT_EQ(uuids(search("acme", Names{"g2", "nowhere"})), (Names{"f2"}));
  // An empty group list differs from no list: it matches nothing.
  EXPECT_EQ(uuids(search("acme", Names{})), Names{});
  // The count cuts the ranked list, keeping the top two.
  EXPECT_EQ(uuids(search("acme", std::nullopt, 2)), (Names{"f4", "f2"}));
  // A count of zero is allowed and returns nothing; only a negative count throws.
  EXPECT_EQ(uuids(search("acme", std::nullopt, 0)), Names{});
  EXPECT_EQ(uuids(search("nothing matches")), Names{});
  // Only whitespace, including the ideographic space U+3000, leaves no words, so nothing is found
  // and nothing throws.
  EXPECT_EQ(uuids(search(" \t\u3000")), Names{});
  EXPECT_THROW(search("acme", std::nullopt, -1), zorv_host::ValueError);
}

TEST_F(GraphitiTest, QueryTextIsNeverSearchSyntax) {
  // Operators, column filters, prefixes, stray quotes and SQL are plain words: no error, and a
  // fact holding one of the words is found.
  const std::pair<std::string, Names> cases[] = {
      {"NOT carol", {"f3"}},
      {"carol AND nobody", {"f2", "f3"}},  // f2 holds the word "and"
      {"fact:carol", {}},  // one phrase "fact carol", which no fact holds
      {"carol\" OR \"acme", {"f1", "f2", "f3", "f4"}},  // three words: carol, or, acme
      {"paris*", {"f3"}},
      {"NEAR(carol paris)", {"f3"}},
      {"-carol", {"f3"}},
      {"'); DROP TABLE entity_edges; --", {}},
      {"\"", {}},
      {std::string("carol\0acme", 10), {"f1", "f2", "f3", "f4"}},
  };
  for (const auto& [query, expected] : cases) {
    std::vector<EntityEdge> found;
    // The query goes into the failure message, since the table rows are otherwise
    // indistinguishable.
    ASSERT_NO_THROW(found = search(query)) << query;
    Names got = uuids(found);
    // Sorting drops rank order; only which facts match is checked here.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << query;
  }
  EXPECT_EQ(search("acme").size(), 3u);  // the table is still there
}

TEST_F(GraphitiTest, StoredFieldsComeBackAndAStoredUuidIsReplaced) {
  EntityEdge timed = fact("f5", "Dana joined Initech");
  timed.valid_at = DateTime::from_utc(sys_days(year(2021) / 3 / 1) + DateTime::Micros(7));
  timed.invalid_at = DateTime(local_days(year(2022) / 1 / 1) + hours(8), -hours(5));
  run(graph->add_entity_edges({timed}));
  ASSERT_EQ(search("initech"), std::vector<EntityEdge>{timed});

  // Same uuid "f5" with new text and a new group: this load replaces the stored fact.
  EntityEdge replaced = fact("f5", "Dana left Initech for Hooli", "g2");
  run(graph->add_entity_edges({replaced}));
  EXPECT_EQ(search("initech"), std::vector<EntityEdge>{replaced});
  EXPECT_EQ(uuids(search("joined")), Names{});  // the old text left the index
  // Only one "f5" remains after the replacement.
  EXPECT_EQ(uuids(search("dana")), Names{"f5"});
}

TEST_F(GraphitiTest, EpisodeSearchNeedsBm25InTheConfigAndKeepsToItsLimit) {
  std::vector<EpisodicNode> episodes;
  // Twelve g1 episodes all hold "meeting", more than the default limit of 10.
  for (int i = 0; i < 12; ++i) episodes.push_back(episode("e" + std::to_string(i), "meeting notes " + std::to_string(i)));
  episodes.push_back(episode("x1", "meeting meeting meeting", "g2"));
  EpisodicNode dated = episode("x2", "quarterly meeting", "g2");
  dated.source = EpisodeType::json;
  dated.valid_at = DateTime(local_days(year(2020) / 5 / 6));
  episodes.push_back(dated);
  run(graph->add_episodes(episodes));

  // No episode config finds no episodes, and neither does a config with an empty method list.
  EXPECT_EQ(uuids(run(graph->search_("meeting", SearchConfig{}))), Names{});
  EXPECT_EQ(uuids(run(graph->search_("meeting", SearchConfig{.episode_config = EpisodeSearchConfig{}}))), Names{});
  EXPECT_EQ(run(graph->search_("meeting", kBm25)).episodes.size(), 10u);  // the default limit
  // x1 holds "meeting" three times, so it ranks ahead of x2.
  EXPECT_EQ(uuids(run(graph->search_("meeting", kBm25, Names{"g2"}))), (Names{"x1", "x2"}));
  // Compared whole, so the json source and `valid_at` must come back unchanged.
  EXPECT_EQ(run(graph->search_("quarterly", kBm25)).episodes, std::vector<EpisodicNode>{dated});
  SearchConfig three = kBm25;
  three.limit = 3;
  // All twelve g1 episodes score alike on "notes"; the test expects the first three loaded.
  EXPECT_EQ(uuids(run(graph->search_("notes", three, Names{"g1"}))), (Names{"e0", "e1", "e2"}));
  three.limit = -1;
  EXPECT_THROW(run(graph->search_("notes", three)), zorv_host::ValueError);
  // Facts and episodes are searched apart.
  EXPECT_EQ(uuids(search("meeting")), Names{});
}

TEST_F(GraphitiTest, ALoadStoresEverythingOrNothing) {
  std::vector<EntityEdge> bad{fact("n1", "Nina writes code"), fact("", "no identity")};
  EXPECT_THROW(run(graph->add_entity_edges(bad)), zorv_host::ValueError);
  EXPECT_THROW(run(graph->add_episodes({episode("", "no identity")})), zorv_host::ValueError);
  EXPECT_EQ(uuids(search("nina identity")), Names{});

  // A load cut short by its deadline, after its first slice, leaves nothing behind.
  std::vector<EntityEdge> many;
  for (int i = 0; i < 5000; ++i) many.push_back(fact("m" + std::to_string(i), "Mallory number " + std::to_string(i)));
  // 5000 facts against a one-microsecond deadline; the search after it shows no earlier slice
  // stayed behind.
  EXPECT_THROW(run(zorv_host::wait_for(graph->add_entity_edges(many), microseconds(1))), zorv_host::TimeoutError);
  EXPECT_EQ(uuids(search("mallory")), Names{});

  // Two loads at once run one after the other, and both land.
  std::vector<EntityEdge> others;
  for (int i = 0; i < 2500; ++i) others.push_back(fact("o" + std::to_string(i), "Oscar number " + std::to_string(i)));
  // Both load tasks are made before either runs; `gather` waits for both.
  std::vector<zorv_host::Task<void>> loads;
  loads.push_back(graph->add_entity_edges(many));
  loads.push_back(graph->add_entity_edges(others));
  run(zorv_host::gather(std::move(loads)));
  // 5000 "mallory" plus 2500 "oscar" facts make 7500; the large count keeps the limit from capping
  // it.
  EXPECT_EQ(search("mallory oscar", std::nullopt, 100000).size(), 7500u);
}

TEST(GraphitiFileTest, ADatabaseFileKeepsItsGraph) {
  // The process id keeps parallel test runs off each other's file; the remove clears any leftover.
  const auto path = std::filesystem::temp_directory_path() / ("graphiti_test_" + std::to_string(::getpid()) + ".db");
  std::filesystem::remove(path);
  {
    // The scope destroys this graph before the second one opens the same file.
    auto graph = std::make_shared<Graphiti>(path.string());
    run(graph->add_entity_edges({fact("f1", "Alice works at Acme")}));
    run(graph->add_episodes({episode("e1", "Acme hired Alice")}));
  }
  {
    auto graph = std::make_shared<Graphiti>(path.string());
    EXPECT_EQ(uuids(run(graph->search("acme"))), Names{"f1"});
    EXPECT_EQ(uuids(run(graph->search_("acme", kBm25))), Names{"e1"});
  }
  std::filesystem::remove(path);
  // A path inside a missing directory makes the constructor throw.
  EXPECT_THROW(Graphiti("/nonexistent-directory/graph.db"), zorv_host::RuntimeError);
}

}  // namespace
}  // namespace graphiti
