// Fact and episode search over a graph of 100,000 facts and 100,000 episodes, and loading it.
//
// Facts and episodes are synthetic texts of 12 words drawn from a 5,000-word vocabulary (a skewed
// draw, so some words are common and most are rare), split evenly between the groups "g1" and "g2".
// The graph lives in a database file in the temporary directory, loaded through the client's own
// calls.
//
// Same-run references: each search is beside the same SQL (the same FTS5 MATCH, bm25() ordering,
// group filter and limit) prepared once and run directly through sqlite3 on a second connection to
// the same file, reading the same columns; the difference is the client's own work (building the
// match expression and group filter, coroutine frames, building the result objects). BM_Retrieve
// (both searches and the chunk conversion) is beside the two direct queries back to back.
// BM_LoadFacts is beside the same rows inserted by one prepared statement in one transaction, and
// reports the longest time the event loop waited while the load ran.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "graphiti/graphiti.hpp"
#include "zorv_datastore/graph_data_store/graphiti_graph_rag_data_store.hpp"
#include "zorv_host/event_loop.hpp"
#include "zorv_retrieval/retriever/graph_retriever/graphiti_graph_rag_retriever.hpp"

namespace graphiti_bench {

using graphiti::EntityEdge;
using graphiti::EpisodicNode;
using zorv_host::Task;

constexpr std::size_t kItems = 100'000;
constexpr std::size_t kVocabulary = 5000;
constexpr std::size_t kWordsPerItem = 12;

std::vector<std::string> vocabulary() {
  static const char* const syllables[] = {"ka",  "lo", "mi", "ten", "ru", "sa", "vex", "po", "din", "qua",
                                          "zor", "el", "fi", "gan", "hu", "jo", "bre", "cy", "nu",  "wat"};
  std::vector<std::string> words;
  for (std::size_t i = 0; words.size() < kVocabulary; ++i) {
    std::string word;
    for (std::size_t n = i + 1; n > 0; n /= 20) word += syllables[n % 20];
    words.push_back(word);
  }
  return words;
}

std::string text(std::mt19937_64& rng, const std::vector<std::string>& words) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::string out;
  for (std::size_t i = 0; i < kWordsPerItem; ++i) {
    const double x = u(rng);
    if (i) out += ' ';
    out += words[static_cast<std::size_t>(static_cast<double>(kVocabulary) * x * x * x) % kVocabulary];
  }
  return out;
}

std::vector<EntityEdge> facts() {
  const auto words = vocabulary();
  std::mt19937_64 rng(42);
  std::vector<EntityEdge> out;
  out.reserve(kItems);
  for (std::size_t i = 0; i < kItems; ++i) {
    out.push_back(EntityEdge{.uuid = "fact-" + std::to_string(i),
                             .group_id = i % 2 ? "g2" : "g1",
                             .source_node_uuid = "node-" + std::to_string(i / 3),
                             .target_node_uuid = "node-" + std::to_string(i / 3 + 1),
                             .name = "RELATES_TO",
                             .fact = text(rng, words),
                             .valid_at = graphiti::DateTime::from_utc(std::chrono::sys_days(std::chrono::year(2024) /
                                                                                            1 / 1)),
                             .invalid_at = std::nullopt});
  }
  return out;
}

std::vector<EpisodicNode> episodes() {
  const auto words = vocabulary();
  std::mt19937_64 rng(43);
  std::vector<EpisodicNode> out;
  out.reserve(kItems);
  for (std::size_t i = 0; i < kItems; ++i) {
    out.push_back(EpisodicNode{.uuid = "episode-" + std::to_string(i),
                               .name = "episode " + std::to_string(i),
                               .group_id = i % 2 ? "g2" : "g1",
                               .source = graphiti::EpisodeType::text,
                               .source_description = "synthetic",
                               .content = text(rng, words),
                               .valid_at = std::nullopt});
  }
  return out;
}

// The three queries: one very common word, one rare word, four words of mixed frequency.
const std::vector<std::string>& queries() {
  static const std::vector<std::string> q = [] {
    const auto words = vocabulary();
    return std::vector<std::string>{words[0], words[3000], words[1] + " " + words[40] + " " + words[700] + " " +
                                                               words[4000]};
  }();
  return q;
}

// What the client binds for a query: each word quoted, joined by OR.
std::string match_expression(const std::string& query) {
  std::string out;
  std::size_t start = 0;
  while (start < query.size()) {
    const std::size_t end = std::min(query.find(' ', start), query.size());
    if (!out.empty()) out += " OR ";
    out += '"' + query.substr(start, end - start) + '"';
    start = end + 1;
  }
  return out;
}

struct Graph {
  std::filesystem::path path;
  std::shared_ptr<graphiti::Graphiti> client;
  sqlite3* raw = nullptr;
};

Graph& graph() {
  static Graph g = [] {
    Graph made;
    made.path = std::filesystem::temp_directory_path() / ("graphiti_bench_" + std::to_string(::getpid()) + ".db");
    std::filesystem::remove(made.path);
    made.client = std::make_shared<graphiti::Graphiti>(made.path.string());
    zorv_host::run(made.client->add_entity_edges(facts()));
    zorv_host::run(made.client->add_episodes(episodes()));
    sqlite3_open_v2(made.path.c_str(), &made.raw, SQLITE_OPEN_READONLY, nullptr);
    return made;
  }();
  return g;
}

struct Cleanup {
  ~Cleanup() {
    // Removes the benchmark database once the run ends (only when it was made).
    const auto path = std::filesystem::temp_directory_path() / ("graphiti_bench_" + std::to_string(::getpid()) + ".db");
    std::filesystem::remove(path);
  }
} cleanup;

constexpr const char* kRawFacts = R"sql(
SELECT e.uuid, e.group_id, e.source_node_uuid, e.target_node_uuid, e.name, e.fact,
       e.valid_at, e.valid_at_offset, e.invalid_at, e.invalid_at_offset
FROM entity_edges_fts JOIN entity_edges AS e ON e.id = entity_edges_fts.rowid
WHERE entity_edges_fts MATCH ?1
  AND (?2 IS NULL OR e.group_id IN (SELECT value FROM json_each(?2)))
ORDER BY bm25(entity_edges_fts), e.id
LIMIT ?3
)sql";

constexpr const char* kRawEpisodes = R"sql(
SELECT e.uuid, e.name, e.group_id, e.source, e.source_description, e.content, e.valid_at, e.valid_at_offset
FROM episodes_fts JOIN episodes AS e ON e.id = episodes_fts.rowid
WHERE episodes_fts MATCH ?1
  AND (?2 IS NULL OR e.group_id IN (SELECT value FROM json_each(?2)))
ORDER BY bm25(episodes_fts), e.id
LIMIT ?3
)sql";

// Runs one prepared search and copies every text column of every row, as the client does.
std::size_t run_raw(sqlite3_stmt* stmt, const std::string& match, const char* groups, int limit, int columns) {
  sqlite3_bind_text(stmt, 1, match.c_str(), static_cast<int>(match.size()), SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, groups, -1, SQLITE_STATIC);
  sqlite3_bind_int(stmt, 3, limit);
  std::size_t rows = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < columns; ++c) {
      if (const auto* t = sqlite3_column_text(stmt, c)) row.assign(reinterpret_cast<const char*>(t));
      benchmark::DoNotOptimize(row.data());
    }
    ++rows;
  }
  sqlite3_reset(stmt);
  return rows;
}

sqlite3_stmt* prepare(const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(graph().raw, sql, -1, &stmt, nullptr);
  return stmt;
}

const std::vector<std::string> kGroup{"g1"};

void BM_FactSearch(benchmark::State& state) {
  const std::string& query = queries()[static_cast<std::size_t>(state.range(0))];
  auto store = std::make_shared<zorv_datastore::graph_data_store::GraphitiGraphRAGDataStore>(graph().client, "g1");
  zorv_host::run([&]() -> Task<void> {
    for (auto _ : state) {
      auto found = co_await store->query(query, 5, kGroup);
      benchmark::DoNotOptimize(found.data());
    }
  }());
}
BENCHMARK(BM_FactSearch)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_FactSearch_RawSqlite(benchmark::State& state) {
  const std::string match = match_expression(queries()[static_cast<std::size_t>(state.range(0))]);
  sqlite3_stmt* stmt = prepare(kRawFacts);
  for (auto _ : state) benchmark::DoNotOptimize(run_raw(stmt, match, R"(["g1"])", 5, 10));
  sqlite3_finalize(stmt);
}
BENCHMARK(BM_FactSearch_RawSqlite)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_EpisodeSearch(benchmark::State& state) {
  const std::string& query = queries()[static_cast<std::size_t>(state.range(0))];
  graphiti::SearchConfig config;
  config.episode_config = graphiti::EpisodeSearchConfig{{graphiti::EpisodeSearchMethod::bm25}};
  auto client = graph().client;
  zorv_host::run([&]() -> Task<void> {
    for (auto _ : state) {
      auto found = co_await client->search_(query, config, kGroup);
      benchmark::DoNotOptimize(found.episodes.data());
    }
  }());
}
BENCHMARK(BM_EpisodeSearch)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_EpisodeSearch_RawSqlite(benchmark::State& state) {
  const std::string match = match_expression(queries()[static_cast<std::size_t>(state.range(0))]);
  sqlite3_stmt* stmt = prepare(kRawEpisodes);
  for (auto _ : state) benchmark::DoNotOptimize(run_raw(stmt, match, R"(["g1"])", 10, 8));
  sqlite3_finalize(stmt);
}
BENCHMARK(BM_EpisodeSearch_RawSqlite)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// One whole retrieval: five facts and five episodes of group g1, as chunks.
void BM_Retrieve(benchmark::State& state) {
  using namespace zorv_retrieval::retriever::graph_retriever;
  const std::string& query = queries()[static_cast<std::size_t>(state.range(0))];
  auto store = std::make_shared<zorv_datastore::graph_data_store::GraphitiGraphRAGDataStore>(graph().client, "g1");
  auto retriever = std::make_shared<GraphitiGraphRAGRetriever>(store, true);
  zorv_host::run([&]() -> Task<void> {
    for (auto _ : state) {
      auto result = co_await retriever->retrieve(query);
      benchmark::DoNotOptimize(result.index());
    }
  }());
}
BENCHMARK(BM_Retrieve)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_Retrieve_RawSqlite(benchmark::State& state) {
  const std::string match = match_expression(queries()[static_cast<std::size_t>(state.range(0))]);
  sqlite3_stmt* facts_stmt = prepare(kRawFacts);
  sqlite3_stmt* episodes_stmt = prepare(kRawEpisodes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(run_raw(facts_stmt, match, R"(["g1"])", 5, 10));
    benchmark::DoNotOptimize(run_raw(episodes_stmt, match, R"(["g1"])", 10, 8));
  }
  sqlite3_finalize(facts_stmt);
  sqlite3_finalize(episodes_stmt);
}
BENCHMARK(BM_Retrieve_RawSqlite)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

Task<int> load_then_flag(std::shared_ptr<graphiti::Graphiti> client, std::vector<EntityEdge> edges, bool* done) {
  co_await client->add_entity_edges(std::move(edges));
  *done = true;
  co_return 0;
}

// The longest a task that wants the loop every millisecond waits beyond its millisecond.
Task<double> longest_wait(bool* done) {
  using Clock = std::chrono::steady_clock;
  double worst = 0.0;
  while (!*done) {
    const auto before = Clock::now();
    co_await zorv_host::sleep(std::chrono::milliseconds(1));
    worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - before).count() - 1.0);
  }
  co_return worst;
}

Task<double> load_and_watch(std::shared_ptr<graphiti::Graphiti> client, std::vector<EntityEdge> edges) {
  bool done = false;
  auto results = co_await zorv_host::gather(load_then_flag(std::move(client), std::move(edges), &done),
                                            longest_wait(&done));
  co_return std::get<1>(results);
}

std::filesystem::path load_path() {
  return std::filesystem::temp_directory_path() / ("graphiti_bench_load_" + std::to_string(::getpid()) + ".db");
}

// Loading 100,000 facts into a fresh graph database file.
void BM_LoadFacts(benchmark::State& state) {
  const auto edges = facts();
  double worst_ms = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(load_path());
    auto client = std::make_shared<graphiti::Graphiti>(load_path().string());
    state.ResumeTiming();
    worst_ms = std::max(worst_ms, zorv_host::run(load_and_watch(client, edges)));
    state.PauseTiming();
    client.reset();
    state.ResumeTiming();
  }
  std::filesystem::remove(load_path());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kItems));
  state.counters["max_stall_ms"] = worst_ms;
}
BENCHMARK(BM_LoadFacts)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same rows through one prepared insert in one transaction, into the same schema and file (made
// by a client, then written through a second connection; the triggers index the facts as before).
void BM_LoadFacts_RawSqlite(benchmark::State& state) {
  const auto edges = facts();
  const auto path = load_path();
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(path);
    { graphiti::Graphiti schema_only(path.string()); }
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO entity_edges (uuid, group_id, source_node_uuid, target_node_uuid, name, fact, "
                       "valid_at, valid_at_offset, invalid_at, invalid_at_offset) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                       "?8, NULL, NULL)",
                       -1, &stmt, nullptr);
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto& e : edges) {
      sqlite3_bind_text(stmt, 1, e.uuid.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 2, e.group_id.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 3, e.source_node_uuid.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 4, e.target_node_uuid.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 5, e.name.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 6, e.fact.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 7, e.valid_at->wall().time_since_epoch().count());
      sqlite3_bind_int64(stmt, 8, 0);
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    state.ResumeTiming();
  }
  std::filesystem::remove(path);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kItems));
}
BENCHMARK(BM_LoadFacts_RawSqlite)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace graphiti_bench
