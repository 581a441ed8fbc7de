// Indexing and querying the in-memory data store at 10,000 and 100,000 chunks.
//
// Chunks are synthetic texts of 30 words drawn from a 5,000-word vocabulary (a skewed draw, so some
// words are common and most are rare), embedded by the hashing embedder with 768 dimensions
// through the store's ordinary `add_chunks`. Vector queries scan the whole contiguous matrix
// (bytes_per_second is that scan's rate, to compare with the machine's memory bandwidth);
// full-text and hybrid queries use the inverted index.
//
// Same-run references: BM_ReadBandwidth reads a matrix of the same shape, allocated the same way,
// at the best rate one core manages (the vector query's bound); BM_VectorQuery is the single-scan
// rate that BM_VectorBatch8 compares with; BM_IndexStall reports the longest time the event loop
// waited while 100,000 chunks were added.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zorv_datastore/core/filters/schema.hpp"
#include "zorv_datastore/data_store/in_memory_data_store.hpp"
#include "zorv_datastore/data_store/vector_scan.hpp"
#include "zorv_host/event_loop.hpp"
#include "zorv_inference/em_invoker/hashing_em_invoker.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using zorv_datastore::data_store::ChunkPtr;
using zorv_datastore::data_store::InMemoryDataStore;
using zorv_datastore::data_store::RetrievalCapability;
using zorv_host::Kwargs;

constexpr std::size_t kDimension = 768;
constexpr std::size_t kVocabulary = 5000;
constexpr std::size_t kWordsPerChunk = 30;

std::vector<std::string> vocabulary() {
  static const char* const syllables[] = {"ka",  "lo", "mi", "ten", "ru", "sa", "vex", "po", "din", "qua",
                                          "zor", "el", "fi", "gan", "hu", "jo", "bre", "cy", "nu",  "wat"};
  std::vector<std::string> words;
  words.reserve(kVocabulary);
  for (std::size_t i = 0; words.size() < kVocabulary; ++i) {
    std::string word;
    for (std::size_t n = i + 1; n > 0; n /= 20) word += syllables[n % 20];
    words.push_back(word);
  }
  return words;
}

// A word index skewed towards small indices (roughly Zipf-like).
std::size_t skewed(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  double x = u(rng);
  return static_cast<std::size_t>(static_cast<double>(kVocabulary) * x * x * x) % kVocabulary;
}

std::string text(std::mt19937_64& rng, const std::vector<std::string>& words, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    if (i) out += ' ';
    out += words[skewed(rng)];
  }
  return out;
}

std::vector<ChunkPtr> corpus(std::size_t count) {
  auto words = vocabulary();
  std::mt19937_64 rng(42);
  std::vector<ChunkPtr> chunks;
  chunks.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    chunks.push_back(zorv_core::schema::make_chunk(
        "chunk-" + std::to_string(i), text(rng, words, kWordsPerChunk), zorv_host::Json{{"n", i}}));
  }
  return chunks;
}

std::vector<std::string> queries() {
  auto words = vocabulary();
  std::mt19937_64 rng(7);
  std::vector<std::string> out;
  for (int i = 0; i < 64; ++i) out.push_back(text(rng, words, 4));
  return out;
}

std::shared_ptr<InMemoryDataStore> make_store() {
  return std::make_shared<InMemoryDataStore>(
      std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>(kDimension));
}

// One filled store per size, shared by the query benchmarks.
std::shared_ptr<InMemoryDataStore> filled_store(std::size_t count) {
  static std::map<std::size_t, std::shared_ptr<InMemoryDataStore>> stores;
  auto& store = stores[count];
  if (!store) {
    store = make_store();
    zorv_host::run(store->add_chunks(corpus(count)));
  }
  return store;
}

void BM_Index(benchmark::State& state) {
  auto count = static_cast<std::size_t>(state.range(0));
  auto chunks = corpus(count);
  std::size_t matrix_bytes = 0;
  for (auto _ : state) {
    auto store = make_store();
    zorv_host::run(store->add_chunks(chunks));
    matrix_bytes = store->matrix_bytes();
    benchmark::DoNotOptimize(store.get());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.counters["matrix_bytes_per_chunk"] = static_cast<double>(matrix_bytes) / static_cast<double>(count);
}
BENCHMARK(BM_Index)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Same-run reference for BM_Index: the embedding alone, by the hashing embedder's batch form.
void BM_EmbedOnly(benchmark::State& state) {
  auto count = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> texts;
  for (const auto& chunk : corpus(count)) texts.push_back(chunk->content);
  zorv_inference::em_invoker::HashingEMInvoker invoker(kDimension);
  for (auto _ : state) {
    auto embeddings = zorv_host::run(invoker.invoke(texts));
    benchmark::DoNotOptimize(embeddings.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_EmbedOnly)->Arg(100'000)->Unit(benchmark::kMillisecond);

zorv_host::Task<int> add_then_flag(std::shared_ptr<InMemoryDataStore> store, std::vector<ChunkPtr> chunks,
                                   bool* done) {
  co_await store->add_chunks(std::move(chunks));
  *done = true;
  co_return 0;
}

// The longest a task that wants the loop every millisecond waits beyond its millisecond.
zorv_host::Task<double> longest_wait(bool* done) {
  using Clock = std::chrono::steady_clock;
  double worst = 0.0;
  while (!*done) {
    auto before = Clock::now();
    co_await zorv_host::sleep(std::chrono::milliseconds(1));
    worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - before).count() - 1.0);
  }
  co_return worst;
}

zorv_host::Task<double> add_and_watch(std::shared_ptr<InMemoryDataStore> store, std::vector<ChunkPtr> chunks) {
  bool done = false;
  auto results = co_await zorv_host::gather(add_then_flag(store, std::move(chunks), &done), longest_wait(&done));
  co_return std::get<1>(results);
}

// The longest stall of the event loop while `count` chunks are added.
void BM_IndexStall(benchmark::State& state) {
  auto chunks = corpus(static_cast<std::size_t>(state.range(0)));
  double worst_ms = 0.0;
  for (auto _ : state) worst_ms = std::max(worst_ms, zorv_host::run(add_and_watch(make_store(), chunks)));
  state.counters["max_stall_ms"] = worst_ms;
}
BENCHMARK(BM_IndexStall)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The single-core read rate over a matrix like the store's: the bound of a vector query.
#if defined(__x86_64__)
__attribute__((target("avx2"))) float read_all(const float* data, std::size_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps(), acc2 = _mm256_setzero_ps(),
         acc3 = _mm256_setzero_ps();
  for (std::size_t i = 0; i + 32 <= n; i += 32) {
    acc0 = _mm256_add_ps(acc0, _mm256_loadu_ps(data + i));
    acc1 = _mm256_add_ps(acc1, _mm256_loadu_ps(data + i + 8));
    acc2 = _mm256_add_ps(acc2, _mm256_loadu_ps(data + i + 16));
    acc3 = _mm256_add_ps(acc3, _mm256_loadu_ps(data + i + 24));
  }
  __m256 acc = _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3));
  float lanes[8];
  _mm256_storeu_ps(lanes, acc);
  return lanes[0] + lanes[7];
}
#else
float read_all(const float* data, std::size_t n) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += data[i];
  return sum;
}
#endif

void BM_ReadBandwidth(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  zorv_datastore::data_store::vector_scan::RowMatrix matrix(kDimension);
  matrix.reserve(rows);
  std::mt19937_64 rng(1);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < kDimension; ++c) matrix.row(r)[c] = static_cast<float>(rng() % 1000) / 1000.0f;
  }
  matrix.set_rows(rows);
  // The matrix's contiguous runs of rows (its blocks), each read in one sweep.
  std::vector<std::pair<const float*, std::size_t>> runs;
  for (std::size_t r = 0; r < rows; ++r) {
    if (!runs.empty() && runs.back().first + runs.back().second == matrix.row(r)) {
      runs.back().second += kDimension;
    } else {
      runs.emplace_back(matrix.row(r), kDimension);
    }
  }
  for (auto _ : state) {
    for (const auto& [data, n] : runs) benchmark::DoNotOptimize(read_all(data, n));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rows * kDimension * sizeof(float)));
}
BENCHMARK(BM_ReadBandwidth)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void run_queries(benchmark::State& state, RetrievalCapability& (InMemoryDataStore::*capability)() const,
                 std::size_t count) {
  auto store = filled_store(count);
  auto texts = queries();
  auto options = std::make_shared<zorv_datastore::core::filters::QueryOptions>(10);
  std::size_t i = 0;
  for (auto _ : state) {
    auto result = zorv_host::run(((*store).*capability)().retrieve(
        Kwargs{{"query", texts[i++ % texts.size()]}, {"options", options}}));
    benchmark::DoNotOptimize(result.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));  // queries per second
  state.counters["chunks"] = static_cast<double>(store->size());
  state.counters["matrix_bytes_per_chunk"] =
      static_cast<double>(store->matrix_bytes()) / static_cast<double>(store->size());
}

void BM_VectorQuery(benchmark::State& state) {
  auto count = static_cast<std::size_t>(state.range(0));
  run_queries(state, &InMemoryDataStore::vector, count);
  // Each query reads the whole matrix once.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * kDimension * sizeof(float)));
}
BENCHMARK(BM_VectorQuery)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Eight queries scored in one pass over the rows; items are queries, to compare with BM_VectorQuery.
void BM_VectorBatch8(benchmark::State& state) {
  auto store = filled_store(static_cast<std::size_t>(state.range(0)));
  auto texts = queries();
  auto options = std::make_shared<zorv_datastore::core::filters::QueryOptions>(10);
  std::size_t i = 0;
  for (auto _ : state) {
    std::vector<std::string> batch;
    for (int q = 0; q < 8; ++q) batch.push_back(texts[i++ % texts.size()]);
    auto result = zorv_host::run(store->vector().retrieve_batch(std::move(batch), Kwargs{{"options", options}}));
    benchmark::DoNotOptimize(result.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 8));
  state.SetLabel(std::string(zorv_datastore::data_store::vector_scan::kernel_name()));
}
BENCHMARK(BM_VectorBatch8)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_FulltextQuery(benchmark::State& state) {
  run_queries(state, &InMemoryDataStore::fulltext, static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_FulltextQuery)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_HybridQuery(benchmark::State& state) {
  run_queries(state, &InMemoryDataStore::hybrid, static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_HybridQuery)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
