// The first-generation retrievers: the overhead of `retrieve` over a store that answers at once,
// with and without a time limit, and the queries per second of the vector + BM25 ensemble over the
// in-memory store. The second-generation retrievers run beside them as the reference.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "zorv_datastore/data_store/in_memory_data_store.hpp"
#include "zorv_datastore/vector_data_store/in_memory_vector_data_store.hpp"
#include "zorv_inference/em_invoker/hashing_em_invoker.hpp"
#include "zorv_retrieval/retriever/ensemble_retriever_v2.hpp"
#include "zorv_retrieval/retriever/fulltext_retriever.hpp"
#include "zorv_retrieval/retriever/vector_retriever.hpp"
#include "zorv_retrieval/retriever/vector_retriever_v2.hpp"

// The benchmarks measure the deprecated classes on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace vector_retriever_bench {

using zorv_core::schema::ChunkPtr;
using zorv_host::Task;

// Builds ten chunks with ids "c0" to "c9", each with content "text", empty JSON-object metadata
// and the same last argument 0.5, so every answer is identical.
std::vector<ChunkPtr> ten_chunks() {
  std::vector<ChunkPtr> out;
  for (int i = 0; i < 10; ++i) {
    out.push_back(
        zorv_core::schema::make_chunk("c" + std::to_string(i), "text", zorv_host::Json::object(), 0.5));
  }
  return out;
}

// First generation: answers every query with the same ten chunks, without suspending.
class InstantVectorStore : public zorv_datastore::vector_data_store::BaseVectorDataStore {
 public:
  std::string type_name() const override { return "InstantVectorStore"; }
  // The query text, count and options are all ignored, so a run times only the retriever's own
  // work around the call.
  Task<std::vector<ChunkPtr>> query(std::string, std::int64_t, zorv_host::Dict) override {
    co_return chunks_;
  }

 private:
  // Each store builds its chunks once, when it is constructed; each query co_returns a copy of
  // this member vector.
  std::vector<ChunkPtr> chunks_ = ten_chunks();
};

// Second generation: the same, through the vector capability.
class InstantDataStore : public zorv_datastore::data_store::BaseDataStore {
 public:
  InstantDataStore() {
    // The chunks are reachable only through the VECTOR capability registered here, so the
    // retriever has to go through the capability lookup to get them.
    register_capability(zorv_datastore::data_store::CapabilityType::VECTOR, std::make_shared<Vector>());
  }
  std::string type_name() const override { return "InstantDataStore"; }

 private:
  class Vector : public zorv_datastore::data_store::RetrievalCapability {
   public:
    Task<std::vector<ChunkPtr>> retrieve(zorv_host::Kwargs) override { co_return chunks_; }

   private:
    std::vector<ChunkPtr> chunks_ = ten_chunks();
  };
};

// Runs `call` once per benchmark iteration inside one event loop.
template <class Call>
void loop(benchmark::State& state, Call call) {
  // One call to run drives a single coroutine across all iterations, so the event loop starts once
  // per benchmark instead of once per query. DoNotOptimize keeps each awaited result, so the call
  // cannot be optimized away.
  zorv_host::run([&]() -> Task<void> {
    for (auto _ : state) benchmark::DoNotOptimize(co_await call());
  }());
}

void BM_FirstGenerationRetrieve(benchmark::State& state) {
  zorv_retrieval::retriever::vector_retriever::BasicVectorRetriever retriever(
      std::make_shared<InstantVectorStore>());
  // range(0) is 0 or 1, from Arg(0) and Arg(1). A 1 passes a limit of 10.0 seconds and a 0 passes
  // none, so the two runs show what the limit path costs.
  const bool limited = state.range(0) != 0;
  loop(state, [&] {
    return retriever.retrieve("query", 10, std::nullopt, nullptr,
                              limited ? std::optional<double>(10.0) : std::nullopt);
  });
}
// ArgName labels the two runs "limit:0" and "limit:1" in the report.
BENCHMARK(BM_FirstGenerationRetrieve)->ArgName("limit")->Arg(0)->Arg(1);

void BM_SecondGenerationRetrieveReference(benchmark::State& state) {
  zorv_retrieval::retriever::VectorRetriever retriever(std::make_shared<InstantDataStore>());
  loop(state, [&] { return retriever.retrieve(std::optional<std::string>("query"), nullptr, 10); });
}
BENCHMARK(BM_SecondGenerationRetrieveReference);

const char* const kWords[] = {"license",  "copy",   "modify",     "distribute", "source", "code",
                              "warranty", "terms",  "notice",     "patent",     "work",   "program",
                              "author",   "rights", "conditions", "permission"};

std::string sentence(std::size_t seed, std::size_t words) {
  std::string out;
  for (std::size_t w = 0; w < words; ++w) {
    if (!out.empty()) out += ' ';
    // The index mixes seed and position, so sentences vary without randomness. For seed 5 and four
    // words: 5*7 + 5/3 = 36, and 36, 49, 62, 75 modulo 16 give 4, 1, 14, 11, which is "source copy
    // conditions program".
    out += kWords[(seed * 7 + w * 13 + seed / 3) % std::size(kWords)];
  }
  return out;
}

// Chunk i gets id "c<i>" and a 24-word sentence seeded by i, so a given count always yields the
// same corpus.
std::shared_ptr<zorv_datastore::data_store::InMemoryDataStore> make_store(std::size_t chunks) {
  auto store = std::make_shared<zorv_datastore::data_store::InMemoryDataStore>(
      std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>(384));
  std::vector<ChunkPtr> batch;
  for (std::size_t i = 0; i < chunks; ++i) {
    batch.push_back(zorv_core::schema::make_chunk("c" + std::to_string(i), sentence(i, 24)));
  }
  // Indexing runs to completion on its own loop before any iteration, which keeps its cost out of
  // the timing.
  zorv_host::run(store->add_chunks(std::move(batch)));
  return store;
}

void BM_FirstGenerationEnsemble(benchmark::State& state) {
  using namespace zorv_retrieval::retriever::vector_retriever;
  // The first generation reads a store built the same way, wrapped in the vector-store adapter, so
  // both ensembles search equal corpora.
  auto store = std::make_shared<zorv_datastore::vector_data_store::InMemoryVectorDataStore>(
      make_store(static_cast<std::size_t>(state.range(0))));
  EnsembleRetriever ensemble(
      {std::make_shared<BasicVectorRetriever>(store), std::make_shared<BM25Retriever>(store)});
  std::size_t i = 0;
  // Seeds go 5, 36, 67 and so on, so each iteration asks a different four-word query.
  loop(state, [&] { return ensemble.retrieve(sentence(i++ * 31 + 5, 4), 10); });
  // There is one query per iteration, so items per second reads as queries per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FirstGenerationEnsemble)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_SecondGenerationEnsembleReference(benchmark::State& state) {
  using namespace zorv_retrieval::retriever;
  auto store = make_store(static_cast<std::size_t>(state.range(0)));
  EnsembleRetriever<> ensemble(
      {std::make_shared<VectorRetriever>(store), std::make_shared<FulltextRetriever>(store)});
  std::size_t i = 0;
  loop(state, [&] {
    // Here top_k is passed through keyword arguments instead of as a positional count.
    return ensemble.retrieve(std::optional<std::string>(sentence(i++ * 31 + 5, 4)),
                             zorv_host::Kwargs{{"top_k", 10}});
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SecondGenerationEnsembleReference)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace vector_retriever_bench

#pragma GCC diagnostic pop
