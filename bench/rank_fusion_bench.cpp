// Throughput of weighted reciprocal rank fusion, beside the same rule written plainly (a hash map of
// sums and a stable sort), timed alternately in the same loop so that both see the same load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorv_retrieval/utils/rank_fusion.hpp"

namespace rank_fusion_bench {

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

// The reference: the rule as stated, with the map and the stable sort a first version would use.
std::vector<ChunkPtr> plain_fusion(const std::vector<std::vector<ChunkPtr>>& doc_lists,
                                   const std::vector<double>& weights, std::int64_t rank_constant) {
  std::unordered_map<std::string_view, std::size_t> index;
  std::vector<std::pair<ChunkPtr, double>> ranked;
  for (std::size_t i = 0; i < doc_lists.size(); ++i) {
    for (std::size_t r = 0; r < doc_lists[i].size(); ++r) {
      const auto& item = doc_lists[i][r];
      auto [it, added] = index.try_emplace(item->id, ranked.size());
      if (added) ranked.emplace_back(item, 0.0);
      ranked[it->second].second += weights[i] / static_cast<double>(static_cast<std::int64_t>(r + 1) + rank_constant);
    }
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<ChunkPtr> out;
  out.reserve(ranked.size());
  for (auto& [item, score] : ranked) {
    item->score = score;
    out.push_back(std::move(item));
  }
  return out;
}

// This thread's CPU time: on a shared machine, time spent waiting for a core is left out.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// items_per_second is the fusion's; plain_items_per_second the reference's over the same
// iterations; vs_plain the ratio of the two. Each iteration times a block of fusions and then a
// block of reference runs, each block long enough (about 200,000 items) to run in its own warm
// caches, and the two alternate so that both see the same load.
void BM_WeightedReciprocalRank(benchmark::State& state) {
  const auto lists = static_cast<std::size_t>(state.range(0));
  const auto length = static_cast<std::size_t>(state.range(1));
  const auto doc_lists = make_lists(lists, length);
  const std::vector<double> weights(lists, 1.0 / static_cast<double>(lists));
  const std::size_t block = std::max<std::size_t>(1, 200000 / (lists * length));

  {
    const auto fused = zorv_retrieval::utils::weighted_reciprocal_rank(doc_lists, weights, 60, true);
    std::vector<double> scores;
    for (const auto& item : fused) scores.push_back(*item->score);
    if (fused != plain_fusion(doc_lists, weights, 60) ||
        !std::equal(fused.begin(), fused.end(), scores.begin(), [](const auto& item, double s) { return *item->score == s; })) {
      state.SkipWithError("the fusion differs from the plain reference");
      return;
    }
  }

  double fused_seconds = 0.0;
  double plain_seconds = 0.0;
  for (auto _ : state) {
    double start = thread_seconds();
    for (std::size_t b = 0; b < block; ++b) {
      auto fused = zorv_retrieval::utils::weighted_reciprocal_rank(doc_lists, weights, 60, true);
      benchmark::DoNotOptimize(fused.data());
    }
    const double seconds = thread_seconds() - start;
    state.SetIterationTime(seconds / static_cast<double>(block));  // per fusion
    fused_seconds += seconds;
    start = thread_seconds();
    for (std::size_t b = 0; b < block; ++b) {
      auto fused = plain_fusion(doc_lists, weights, 60);
      benchmark::DoNotOptimize(fused.data());
    }
    plain_seconds += thread_seconds() - start;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lists * length));
  const auto items = static_cast<double>(state.iterations() * block * lists * length);
  state.counters["plain_items_per_second"] = benchmark::Counter(items / plain_seconds);
  state.counters["vs_plain"] = benchmark::Counter(plain_seconds / fused_seconds);
}
BENCHMARK(BM_WeightedReciprocalRank)->Args({10, 1000})->Args({2, 100000})->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace rank_fusion_bench
