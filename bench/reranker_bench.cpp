// The similarity reranker over 1,000 chunks with embeddings computed in advance, so the figures
// show the reranker's own work (one coroutine per chunk, the cosine kernel, the stable sort), and
// the cosine kernel alone against a plain one-accumulator loop.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "zorv_retrieval/reranker/similarity_based_reranker.hpp"

namespace reranker_bench {

using zorv_core::schema::ChunkPtr;
using zorv_retrieval::reranker::Embedding;

std::vector<float> random_vector(std::mt19937& rng, std::size_t dimension) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dimension);
  for (auto& x : v) x = normal(rng);
  return v;
}

// Answers from a table made in advance.
class PrecomputedEMInvoker : public zorv_inference::em_invoker::BaseEMInvoker {
 public:
  using BaseEMInvoker::invoke;
  std::string type_name() const override { return "PrecomputedEMInvoker"; }
  zorv_host::Task<std::vector<float>> invoke(std::string text) override { co_return table.at(text); }
  std::unordered_map<std::string, std::vector<float>> table;
};

void BM_SimilarityRerank1000(benchmark::State& state) {
  const auto dimension = static_cast<std::size_t>(state.range(0));
  std::mt19937 rng(42);
  auto invoker = std::make_shared<PrecomputedEMInvoker>();
  std::vector<ChunkPtr> chunks;
  for (int i = 0; i < 1000; ++i) {
    auto text = "chunk " + std::to_string(i);
    invoker->table[text] = random_vector(rng, dimension);
    chunks.push_back(zorv_core::schema::make_chunk(std::to_string(i), text));
  }
  invoker->table["query"] = random_vector(rng, dimension);
  zorv_retrieval::reranker::SimilarityBasedReranker reranker(invoker);
  for (auto _ : state) {
    auto ranked = zorv_host::run(reranker.rerank(chunks, "query"));
    benchmark::DoNotOptimize(ranked.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SimilarityRerank1000)->Arg(768)->Arg(3072)->Unit(benchmark::kMicrosecond);

void BM_CosineKernel(benchmark::State& state) {
  std::mt19937 rng(7);
  auto x = random_vector(rng, static_cast<std::size_t>(state.range(0)));
  auto y = random_vector(rng, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zorv_retrieval::reranker::cosine_similarity(x, y));
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2 * static_cast<std::int64_t>(sizeof(float)));
}
BENCHMARK(BM_CosineKernel)->Arg(768)->Arg(3072);

// The reference: three sums in one accumulator each, as a first version would write it.
[[gnu::noinline]] double plain_cosine(const std::vector<float>& x, const std::vector<float>& y) {
  double dot = 0, nx = 0, ny = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    dot += double{x[i]} * y[i];
    nx += double{x[i]} * x[i];
    ny += double{y[i]} * y[i];
  }
  return nx == 0 || ny == 0 ? 0.0 : dot / (std::sqrt(nx) * std::sqrt(ny));
}

void BM_CosinePlainLoop(benchmark::State& state) {
  std::mt19937 rng(7);
  auto x = random_vector(rng, static_cast<std::size_t>(state.range(0)));
  auto y = random_vector(rng, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(plain_cosine(x, y));
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2 * static_cast<std::int64_t>(sizeof(float)));
}
BENCHMARK(BM_CosinePlainLoop)->Arg(768)->Arg(3072);

}  // namespace reranker_bench
