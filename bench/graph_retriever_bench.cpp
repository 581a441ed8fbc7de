// The graph retrievers' own text work: reading a LightRAG context (three sections of N records,
// about 1 MB at 2,000 records a section) into the dictionary shape, beside a plain strict JSON parse
// of the same three section payloads and the lenient reader alone on them; and cleaning 10,000
// model-written Cypher queries, beside one white-space regex pass over the same queries. Bytes per
// second that stay level as N grows show the reading is linear.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zorv_host/lenient_json.hpp"
#include "zorv_retrieval/retriever/graph_retriever/light_rag_retriever.hpp"
#include "zorv_retrieval/retriever/graph_retriever/util.hpp"

namespace graph_retriever_bench {

using zorv_retrieval::retriever::graph_retriever::LightRAGRetriever;

// Opens the section reader to the benchmark.
class BenchRetriever : public LightRAGRetriever {
 public:
  using LightRAGRetriever::_postprocess_result;
  using LightRAGRetriever::LightRAGRetriever;
};

struct Context {
  std::string text;                   // the whole context, markers, fences and references included
  std::vector<std::string> payloads;  // the three JSON arrays alone
};

std::string filler(std::size_t i, std::size_t words) {
  std::string text;
  for (std::size_t w = 0; w < words; ++w) text += "word" + std::to_string((i * 7 + w) % 1000) + ' ';
  return text;
}

Context make_context(std::size_t records) {
  nlohmann::ordered_json entities = nlohmann::ordered_json::array();
  nlohmann::ordered_json relationships = nlohmann::ordered_json::array();
  nlohmann::ordered_json chunks = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < records; ++i) {
    entities.push_back({{"id", i},
                        {"entity", "Entity " + std::to_string(i)},
                        {"type", "concept"},
                        {"description", filler(i, 6)},
                        {"created_at", "2024-05-01 10:00:00"},
                        {"file_path", "doc" + std::to_string(i % 50) + ".txt"}});
    relationships.push_back({{"id", i},
                             {"entity1", "Entity " + std::to_string(i)},
                             {"entity2", "Entity " + std::to_string((i + 1) % records)},
                             {"description", filler(i + 1, 6)},
                             {"keywords", "related"},
                             {"weight", 1.5},
                             {"created_at", "2024-05-01 10:00:00"},
                             {"file_path", "doc" + std::to_string(i % 50) + ".txt"}});
    chunks.push_back(
        {{"id", i}, {"content", filler(i + 2, 18)}, {"file_path", "doc" + std::to_string(i % 50) + ".txt"}});
  }
  Context context;
  const std::pair<const char*, const nlohmann::ordered_json*> sections[] = {
      {"-----Entities(KG)-----", &entities},
      {"-----Relationships(KG)-----", &relationships},
      {"-----Document Chunks(DC)-----", &chunks}};
  for (const auto& [marker, records_json] : sections) {
    std::string payload = "[\n";
    for (std::size_t i = 0; i < records_json->size(); ++i)
      payload += (i ? ",\n" : "") + (*records_json)[i].dump();
    payload += "\n]";
    context.text += std::string(marker) + "\n\n```json\n" + payload + "\n```\n\n";
    context.payloads.push_back(std::move(payload));
  }
  context.text += "-----Reference Document List-----\n\n[1] doc0.txt\n";
  return context;
}

void BM_LightRAGContextToDict(benchmark::State& state) {
  const Context context = make_context(static_cast<std::size_t>(state.range(0)));
  BenchRetriever retriever(nullptr);
  for (auto _ : state) {
    auto dict = retriever._postprocess_result(context.text).to_json();
    benchmark::DoNotOptimize(dict);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * context.text.size()));
  state.counters["context_bytes"] = static_cast<double>(context.text.size());
}
BENCHMARK(BM_LightRAGContextToDict)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

// Reference: a strict parse of the same three JSON arrays into ordered JSON, nothing else.
void BM_StrictParseOfTheSamePayloads(benchmark::State& state) {
  const Context context = make_context(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (const auto& payload : context.payloads) {
      auto parsed = nlohmann::ordered_json::parse(payload);
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * context.text.size()));
}
BENCHMARK(BM_StrictParseOfTheSamePayloads)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

// The lenient reader alone on the same three JSON arrays.
void BM_LenientReadOfTheSamePayloads(benchmark::State& state) {
  const Context context = make_context(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (const auto& payload : context.payloads) {
      auto parsed = zorv_host::read_lenient_json(payload);
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * context.text.size()));
}
BENCHMARK(BM_LenientReadOfTheSamePayloads)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

std::vector<std::string> make_queries(std::size_t count) {
  const char* const shapes[] = {
      "```cypher\nmatch (p:Person {name : \"Ada Lovelace\" }) return p.name as name\n```",
      "cypher MATCH (a)-[:KNOWS]->(b)  WHERE a.age > 30\n RETURN count( distinct b ) AS friends",
      "match (m:Movie)\twhere m.title = 'Match  Point' return m.year",
      "  MATCH (n:City {name: \"New  York\"}) RETURN n LIMIT 5  ",
  };
  std::vector<std::string> queries;
  queries.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    queries.push_back(std::string(shapes[i % 4]) + " // " + std::to_string(i));
  return queries;
}

void BM_CleanCypherQueries10000(benchmark::State& state) {
  const auto queries = make_queries(10000);
  for (auto _ : state) {
    for (const auto& query : queries) {
      auto cleaned = zorv_retrieval::retriever::graph_retriever::clean_cypher_query(std::string_view(query));
      benchmark::DoNotOptimize(cleaned);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries.size()));
}
BENCHMARK(BM_CleanCypherQueries10000)->Unit(benchmark::kMillisecond);

// Reference: one white-space collapsing pass of the same compiled kind over the same queries.
void BM_OneWhitespaceRegexPass10000(benchmark::State& state) {
  const auto queries = make_queries(10000);
  const auto& pattern = zorv_retrieval::retriever::graph_retriever::NORMALIZE_WHITESPACE_PATTERN();
  for (auto _ : state) {
    for (const auto& query : queries) {
      auto collapsed = pattern.replace(query, " ");
      benchmark::DoNotOptimize(collapsed);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries.size()));
}
BENCHMARK(BM_OneWhitespaceRegexPass10000)->Unit(benchmark::kMillisecond);

}  // namespace graph_retriever_bench
