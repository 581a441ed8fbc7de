// The batch fan-out of a retriever over the in-memory store: one gathered single-query retrieval
// per query of the batch.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "zorv_datastore/data_store/in_memory_data_store.hpp"
#include "zorv_inference/em_invoker/hashing_em_invoker.hpp"
#include "zorv_retrieval/retriever/ensemble_retriever_v2.hpp"
#include "zorv_retrieval/retriever/fulltext_retriever.hpp"
#include "zorv_retrieval/retriever/vector_retriever_v2.hpp"

namespace retriever_bench {

using zorv_core::schema::ChunkPtr;
using zorv_datastore::data_store::InMemoryDataStore;

// Sixteen words, so a word index is always taken modulo 16.
const char* const kWords[] = {"license",  "copy",   "modify",     "distribute", "source", "code",
                              "warranty", "terms",  "notice",     "patent",     "work",   "program",
                              "author",   "rights", "conditions", "permission"};

// Builds a fixed word sequence from the seed alone, so every run makes the same corpus: word w is
// kWords[(seed * 7 + w * 13 + seed / 3) % 16]. For seed 0 the words go license (0), rights (13),
// conditions (26 % 16 = 10 is work; 13 * 2 = 26, so work), and so on. Because 13 is odd, the 16
// words after any starting word are all different, and a 24-word sentence repeats 8 of them.
std::string sentence(std::size_t seed, std::size_t words) {
  std::string out;
  for (std::size_t w = 0; w < words; ++w) {
    // Puts a space only between words, never at the start or end.
    if (!out.empty()) out += ' ';
    out += kWords[(seed * 7 + w * 13 + seed / 3) % std::size(kWords)];
  }
  return out;
}

// Embeds with the hashing embedder at 384 dimensions. The add is run to completion before
// returning, so the timed loop searches a store that already holds every chunk, with ids "c0",
// "c1", and so on.
std::shared_ptr<InMemoryDataStore> make_store(std::size_t chunks) {
  auto store = std::make_shared<InMemoryDataStore>(
      std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>(384));
  std::vector<ChunkPtr> batch;
  for (std::size_t i = 0; i < chunks; ++i) {
    batch.push_back(zorv_core::schema::make_chunk("c" + std::to_string(i), sentence(i, 24)));
  }
  zorv_host::run(store->add_chunks(std::move(batch)));
  return store;
}

// Each query is 4 words long, with seeds 5, 36, 67 and so on.
std::vector<std::string> queries(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(sentence(i * 31 + 5, 4));
  return out;
}

// One retrieve call carries all 100 queries, with no filter and top_k 10, so the timing covers the
// whole batch fan-out.
void BM_VectorBatchOf100(benchmark::State& state) {
  auto store = make_store(static_cast<std::size_t>(state.range(0)));
  zorv_retrieval::retriever::VectorRetriever retriever(store);
  auto batch = queries(100);
  for (auto _ : state) {
    auto results = zorv_host::run(retriever.retrieve(batch, nullptr, 10));
    benchmark::DoNotOptimize(results.data());
  }
  // Counts queries, not calls, so the reported rate is queries per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch.size()));
}
BENCHMARK(BM_VectorBatchOf100)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_EnsembleBatchOf100(benchmark::State& state) {
  using namespace zorv_retrieval::retriever;
  auto store = make_store(static_cast<std::size_t>(state.range(0)));
  // Both members share one store, and top_k reaches them through Kwargs instead of a positional
  // argument.
  EnsembleRetriever<> ensemble(
      {std::make_shared<VectorRetriever>(store), std::make_shared<FulltextRetriever>(store)});
  auto batch = queries(100);
  for (auto _ : state) {
    auto results = zorv_host::run(ensemble.retrieve(batch, zorv_host::Kwargs{{"top_k", 10}}));
    benchmark::DoNotOptimize(results.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch.size()));
}
BENCHMARK(BM_EnsembleBatchOf100)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace retriever_bench
