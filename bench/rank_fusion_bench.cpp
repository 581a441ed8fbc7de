// Throughput of weighted reciprocal rank fusion.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string_view>
#include <unordered_map>
#include <string>
#include <vector>

#include "zorv_retrieval/utils/rank_fusion.hpp"

namespace {

using zorv_core::schema::ChunkPtr;

// `lists` ranked lists of `length` chunks drawn from a pool of `length * 2` ids, so that about half
// of the ids recur across lists.
std::vector<std::vector<ChunkPtr>> make_lists(std::size_t lists, std::size_t length) {
  std::mt19937 random(42);
  std::vector<ChunkPtr> pool;
  for (std::size_t i = 0; i < length * 2; ++i)
    pool.push_back(zorv_core::schema::make_chunk("id-" + std::to_string(i), ""));
  std::vector<std::vector<ChunkPtr>> out(lists);
  for (auto& list : out) {
    std::vector<ChunkPtr> shuffled = pool;
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    list.assign(shuffled.begin(), shuffled.begin() + static_cast<std::ptrdiff_t>(length));
  }
  return out;
}

void BM_WeightedReciprocalRank(benchmark::State& state) {
  const auto lists = static_cast<std::size_t>(state.range(0));
  const auto length = static_cast<std::size_t>(state.range(1));
  auto doc_lists = make_lists(lists, length);
  std::vector<double> weights(lists, 1.0 / static_cast<double>(lists));
  for (auto _ : state) {
    auto fused = zorv_retrieval::utils::weighted_reciprocal_rank(doc_lists, weights, 60, true);
    benchmark::DoNotOptimize(fused.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lists * length));
  state.counters["items_in"] = static_cast<double>(lists * length);
}
BENCHMARK(BM_WeightedReciprocalRank)->Args({10, 1000})->Args({2, 100000})->Unit(benchmark::kMillisecond);

// Same-run reference: the rule written plainly, a hash map of sums and a stable sort.
void BM_PlainFusionReference(benchmark::State& state) {
  const auto lists = static_cast<std::size_t>(state.range(0));
  const auto length = static_cast<std::size_t>(state.range(1));
  auto doc_lists = make_lists(lists, length);
  std::vector<double> weights(lists, 1.0 / static_cast<double>(lists));
  for (auto _ : state) {
    std::unordered_map<std::string_view, std::size_t> index;
    std::vector<std::pair<ChunkPtr, double>> ranked;
    for (std::size_t i = 0; i < lists; ++i) {
      for (std::size_t r = 0; r < doc_lists[i].size(); ++r) {
        const auto& item = doc_lists[i][r];
        auto [it, added] = index.try_emplace(item->id, ranked.size());
        if (added) ranked.emplace_back(item, 0.0);
        ranked[it->second].second += weights[i] / static_cast<double>(r + 1 + 60);
      }
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (auto& [item, score] : ranked) item->score = score;
    benchmark::DoNotOptimize(ranked.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lists * length));
}
BENCHMARK(BM_PlainFusionReference)->Args({10, 1000})->Args({2, 100000})->Unit(benchmark::kMillisecond);

}  // namespace
