// Restoring a chunk from its token map: a map of many tokens sharing their first bytes ("<PERSON_1>"
// to "<PERSON_20000>") over a long content in which tokens stand between words. The resolver runs
// beside the earlier restorer, which tried, at each position, every token sharing its first byte.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_retrieval/retriever/pii_resolver/metadata_pii_resolver.hpp"

namespace pii_resolver_bench {

using zorv_core::schema::ChunkPtr;
using zorv_host::Json;

struct Input {
  Json map;
  std::string content;
};

// `tokens` tokens and about `bytes` bytes of content, one token in three words.
Input make_input(std::size_t tokens, std::size_t bytes) {
  std::mt19937 random(7);
  Input input{Json::object(), {}};
  for (std::size_t i = 1; i <= tokens; ++i)
    input.map["<PERSON_" + std::to_string(i) + ">"] = "Person " + std::to_string(i);
  static const char* const kWords[] = {"met", "the", "board", "about", "<", "budget", "on", "Monday"};
  while (input.content.size() < bytes) {
    if (random() % 3 == 0) {
      input.content += "<PERSON_" + std::to_string(1 + random() % tokens) + ">";
    } else {
      input.content += kWords[random() % std::size(kWords)];
    }
    input.content += ' ';
  }
  return input;
}

// The earlier restorer: tokens bucketed by first byte, longest first, each tried in turn.
std::string restore_by_first_byte(std::string_view content, const Json& map) {
  struct Pair {
    std::string_view token;
    std::string_view entity;
  };
  std::vector<Pair> pairs;
  for (const auto& [token, entity] : map.items())
    pairs.push_back({token, entity.get_ref<const std::string&>()});
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& a, const Pair& b) { return a.token.size() > b.token.size(); });
  std::array<std::vector<const Pair*>, 256> by_first_byte;
  for (const auto& pair : pairs)
    by_first_byte[static_cast<unsigned char>(pair.token.front())].push_back(&pair);
  std::string out;
  std::size_t i = 0;
  while (i < content.size()) {
    const Pair* found = nullptr;
    for (const Pair* pair : by_first_byte[static_cast<unsigned char>(content[i])]) {
      if (content.substr(i, pair->token.size()) == pair->token) {
        found = pair;
        break;
      }
    }
    if (found) {
      out += found->entity;
      i += found->token.size();
    } else {
      out += content[i++];
    }
  }
  return out;
}

void BM_Resolver(benchmark::State& state) {
  const Input input = make_input(state.range(0), state.range(1));
  const ChunkPtr chunk = zorv_core::schema::make_chunk("c", input.content, Json{{"pii_map", input.map}});
  zorv_retrieval::retriever::pii_resolver::MetadataPIIResolver resolver;
  for (auto _ : state) {
    ChunkPtr restored = zorv_host::run(resolver.deanonymize_chunk(chunk));
    benchmark::DoNotOptimize(restored);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.content.size()));
}

void BM_FirstByteReference(benchmark::State& state) {
  const Input input = make_input(state.range(0), state.range(1));
  for (auto _ : state) {
    std::string restored = restore_by_first_byte(input.content, input.map);
    benchmark::DoNotOptimize(restored);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.content.size()));
}

BENCHMARK(BM_Resolver)->Args({2'000, 20'000})->Args({20'000, 200'000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstByteReference)
    ->Args({2'000, 20'000})
    ->Args({20'000, 200'000})
    ->Unit(benchmark::kMillisecond);

}  // namespace pii_resolver_bench
