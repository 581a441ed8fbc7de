// Restoring a chunk from its token map: a map of many tokens sharing their first bytes ("<PERSON_1>"
// to "<PERSON_20000>") over a long content in which tokens stand between words. The resolver runs
// beside the earlier restorer, which tried, at each position, every token sharing its first byte.
//
// Then a poisoned map: tokens of tens of kilobytes that the content almost spells at every
// position, read forwards and backwards ("aaa...ab" and "baaa...a" over a run of "a"), beside the
// same content restored with a map of short tokens, and beside the trie walk restorers used
// before, which read as far as the content follows a token at each position (on smaller inputs:
// their cost is the content's length times the token's).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <utility>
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

// `bytes` of "a", and a map whose two long tokens of `token_bytes` each the content follows all
// along but never completes, with one short token that it does complete.
Json poisoned_map(std::size_t token_bytes) {
  const std::string run(token_bytes - 1, 'a');
  return Json{{run + "b", "Eve"}, {"b" + run, "Mallory"}, {"aa", "Al"}};
}

void restore_content_of_a(benchmark::State& state, const Json& map) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const ChunkPtr chunk = zorv_core::schema::make_chunk("c", std::string(bytes, 'a'), Json{{"pii_map", map}});
  zorv_retrieval::retriever::pii_resolver::MetadataPIIResolver resolver;
  for (auto _ : state) {
    ChunkPtr restored = zorv_host::run(resolver.deanonymize_chunk(chunk));
    benchmark::DoNotOptimize(restored);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_PoisonedMap(benchmark::State& state) {
  restore_content_of_a(state, poisoned_map(static_cast<std::size_t>(state.range(1))));
}

void BM_PoisonedContentShortTokens(benchmark::State& state) {
  restore_content_of_a(state, Json{{"ab", "Eve"}, {"ba", "Mallory"}, {"aa", "Al"}});
}

// The earlier restorer: a trie of the tokens, walked from each position as far as the content
// follows a token, keeping the longest token met.
std::string restore_by_trie_walk(std::string_view content, const Json& map) {
  struct Node {
    std::string_view entity;
    bool token = false;
    std::vector<std::pair<unsigned char, std::size_t>> children;
  };
  std::vector<Node> nodes(1);
  const auto child = [&](std::size_t node, unsigned char c) -> std::size_t {
    for (const auto& [byte, next] : nodes[node].children)
      if (byte == c) return next;
    return 0;
  };
  for (const auto& [token, entity] : map.items()) {
    std::size_t node = 0;
    for (const char c : token) {
      std::size_t next = child(node, static_cast<unsigned char>(c));
      if (next == 0) {
        next = nodes.size();
        nodes[node].children.emplace_back(static_cast<unsigned char>(c), next);
        nodes.emplace_back();
      }
      node = next;
    }
    nodes[node].token = true;
    nodes[node].entity = entity.get_ref<const std::string&>();
  }
  std::string out;
  for (std::size_t i = 0; i < content.size();) {
    std::size_t best = 0;
    std::size_t best_node = 0;
    for (std::size_t j = i, node = 0; j < content.size(); ++j) {
      node = child(node, static_cast<unsigned char>(content[j]));
      if (node == 0) break;
      if (nodes[node].token) {
        best = j + 1 - i;
        best_node = node;
      }
    }
    if (best > 0) {
      out += nodes[best_node].entity;
      i += best;
    } else {
      out += content[i++];
    }
  }
  return out;
}

void BM_PoisonedMapTrieWalkReference(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::string content(bytes, 'a');
  const Json map = poisoned_map(static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    std::string restored = restore_by_trie_walk(content, map);
    benchmark::DoNotOptimize(restored);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_PoisonedMap)
    ->Args({16 << 10, 2 << 10})
    ->Args({64 << 10, 8 << 10})
    ->Args({256 << 10, 32 << 10})
    ->Args({1 << 20, 128 << 10})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoisonedContentShortTokens)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoisonedMapTrieWalkReference)
    ->Args({16 << 10, 2 << 10})
    ->Args({64 << 10, 8 << 10})
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Resolver)->Args({2'000, 20'000})->Args({20'000, 200'000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstByteReference)
    ->Args({2'000, 20'000})
    ->Args({20'000, 200'000})
    ->Unit(benchmark::kMillisecond);

}  // namespace pii_resolver_bench
