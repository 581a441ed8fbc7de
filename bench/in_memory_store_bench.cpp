// Indexing and querying the in-memory data store at 10,000 and 100,000 chunks, each figure beside
// a reference measured in the same run.
//
// Chunks are synthetic texts of 30 words drawn from a 5,000-word vocabulary (a skewed draw, so some
// words are common and most are rare), embedded by the hashing embedder with 768 dimensions
// through the store's ordinary `add_chunks`. Queries are 2 or 3 words drawn the same way.
//
// On a shared machine the load moves from second to second, so each benchmark alternates its
// reference and its subject round by round and times both by the thread's CPU clock: a round of
// the subject is compared with a round of the reference taken a moment earlier. Google Benchmark's
// time column is the subject's; the counters hold both rates and their ratio:
//
//   BM_VectorQuery    one vector query (limit 10) vs a read of a matrix of the same shape, allocated
//                     the same way: `scan_GBps` / `read_GBps` = `of_bandwidth`;
//   BM_VectorBatch8   one batch of 8 queries vs the same 8 queries one by one: `batch_qps` /
//                     `single_qps` = `speedup`;
//   BM_Index          adding all chunks to a new store vs embedding their texts alone (the
//                     embedder's batch form): `index_cps` / `embed_cps` = `ratio`; `first_index_cps`
//                     is the first round, paid with memory the process had not touched yet;
//   BM_FulltextQuery  64 BM25 queries (limit 10) vs the same queries by the straightforward
//                     algorithm the store used before (scores and marks allocated per query, the
//                     length norm divided out per posting, the ten results built as new chunks)
//                     over an index of its own: `store_qps` /
//                     `reference_qps` = `speedup`, and `same_top10` the share of queries whose ten
//                     ids agree.
//
// The benchmark keeps freed memory in the process (glibc's trim and mmap thresholds raised): on a
// virtual machine a page touched for the first time can cost tens of microseconds, which would
// otherwise dominate every round that allocates.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "zorv_datastore/core/filters/schema.hpp"
#include "zorv_datastore/data_store/in_memory_data_store.hpp"
#include "zorv_datastore/data_store/vector_scan.hpp"
#include "zorv_host/event_loop.hpp"
#include "zorv_inference/em_invoker/hashing_em_invoker.hpp"

namespace in_memory_store_bench {

using zorv_datastore::data_store::ChunkPtr;
using zorv_datastore::data_store::InMemoryDataStore;
using zorv_host::Kwargs;
using zorv_host::Task;

constexpr std::size_t kDimension = 768;
constexpr std::size_t kVocabulary = 5000;
constexpr std::size_t kWordsPerChunk = 30;

#if defined(__GLIBC__)
// Freed memory stays with the process and is reused by the next round (see the top of the file).
const bool kKeepMemory = [] {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();
#endif

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU seconds taken by `work()`.
template <class Work>
double timed(Work&& work) {
  const double start = cpu_seconds();
  work();
  return cpu_seconds() - start;
}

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
    chunks.push_back(zorv_core::schema::make_chunk("chunk-" + std::to_string(i), text(rng, words, kWordsPerChunk),
                                                   zorv_host::Json{{"n", i}}));
  }
  return chunks;
}

// 64 queries of 2 or 3 words.
std::vector<std::string> queries() {
  auto words = vocabulary();
  std::mt19937_64 rng(7);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < 64; ++i) out.push_back(text(rng, words, 2 + i % 2));
  return out;
}

std::shared_ptr<InMemoryDataStore> make_store() {
  return std::make_shared<InMemoryDataStore>(std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>(kDimension));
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

using OptionsPtr = std::shared_ptr<zorv_datastore::core::filters::QueryOptions>;

OptionsPtr top10() { return std::make_shared<zorv_datastore::core::filters::QueryOptions>(10); }

// The keywords of one search (built outside coroutine bodies, where g++ 12 mishandles literals).
Kwargs search(const std::string& query, const OptionsPtr& options) {
  return Kwargs{{"query", query}, {"options", options}};
}
Kwargs options_only(const OptionsPtr& options) { return Kwargs{{"options", options}}; }

// ---- indexing ----

void BM_Index(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto chunks = corpus(count);
  std::vector<std::string> texts;
  for (const auto& chunk : chunks) texts.push_back(chunk->content);
  zorv_inference::em_invoker::HashingEMInvoker invoker(kDimension);

  double embed_seconds = 0.0;
  double index_seconds = 0.0;
  double first_index_seconds = 0.0;
  std::size_t matrix_bytes = 0;
  bool first = true;
  for (auto _ : state) {
    embed_seconds += timed([&] {
      auto embeddings = zorv_host::run(invoker.invoke(texts));
      benchmark::DoNotOptimize(embeddings.data());
    });
    auto store = make_store();
    const double seconds = timed([&] { zorv_host::run(store->add_chunks(chunks)); });
    matrix_bytes = store->matrix_bytes();
    store.reset();
    if (first) first_index_seconds = seconds;
    first = false;
    index_seconds += seconds;
    state.SetIterationTime(seconds);
  }
  const auto rounds = static_cast<double>(state.iterations());
  const auto n = static_cast<double>(count);
  state.counters["index_cps"] = n * rounds / index_seconds;
  state.counters["embed_cps"] = n * rounds / embed_seconds;
  state.counters["ratio"] = embed_seconds / index_seconds;
  state.counters["first_index_cps"] = n / first_index_seconds;
  state.counters["matrix_bytes_per_chunk"] = static_cast<double>(matrix_bytes) / n;
}
BENCHMARK(BM_Index)->Arg(10'000)->Arg(100'000)->UseManualTime()->MinTime(4)->Unit(benchmark::kMillisecond);

Task<int> add_then_flag(std::shared_ptr<InMemoryDataStore> store, std::vector<ChunkPtr> chunks, bool* done) {
  co_await store->add_chunks(std::move(chunks));
  *done = true;
  co_return 0;
}

// The longest a task that wants the loop every millisecond waits beyond its millisecond.
Task<double> longest_wait(bool* done) {
  using Clock = std::chrono::steady_clock;
  double worst = 0.0;
  while (!*done) {
    auto before = Clock::now();
    co_await zorv_host::sleep(std::chrono::milliseconds(1));
    worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - before).count() - 1.0);
  }
  co_return worst;
}

Task<double> add_and_watch(std::shared_ptr<InMemoryDataStore> store, std::vector<ChunkPtr> chunks) {
  bool done = false;
  auto results = co_await zorv_host::gather(add_then_flag(store, std::move(chunks), &done), longest_wait(&done));
  co_return std::get<1>(results);
}

// The longest stall of the event loop while `count` chunks are added (wall time).
void BM_IndexStall(benchmark::State& state) {
  auto chunks = corpus(static_cast<std::size_t>(state.range(0)));
  double worst_ms = 0.0;
  for (auto _ : state) worst_ms = std::max(worst_ms, zorv_host::run(add_and_watch(make_store(), chunks)));
  state.counters["max_stall_ms"] = worst_ms;
}
BENCHMARK(BM_IndexStall)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(2);

// ---- vector queries ----

// Sums every float of `n` with four independent accumulators: the single-core read rate, the
// bound of a vector query.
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

// A matrix shaped and allocated like the store's, read block by block in long sweeps.
class ReadProbe {
 public:
  explicit ReadProbe(std::size_t rows) : matrix_(kDimension) {
    matrix_.reserve(rows);
    std::mt19937_64 rng(1);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < kDimension; ++c) matrix_.row(r)[c] = static_cast<float>(rng() % 1000) / 1000.0f;
    }
    matrix_.set_rows(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      if (!runs_.empty() && runs_.back().first + runs_.back().second == matrix_.row(r)) {
        runs_.back().second += kDimension;
      } else {
        runs_.emplace_back(matrix_.row(r), kDimension);
      }
    }
  }
  void read() const {
    for (const auto& [data, n] : runs_) benchmark::DoNotOptimize(read_all(data, n));
  }

 private:
  zorv_datastore::data_store::vector_scan::RowMatrix matrix_;
  std::vector<std::pair<const float*, std::size_t>> runs_;
};

// Runs `body` inside one event loop, so that no round pays for setting a loop up.
template <class Body>
void in_loop(Body body) {
  zorv_host::run([&]() -> Task<void> { co_await body(); }());
}

void BM_VectorQuery(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  auto store = filled_store(count);
  const ReadProbe probe(count);
  const auto texts = queries();
  const auto options = top10();
  double read_seconds = 0.0;
  double scan_seconds = 0.0;
  in_loop([&]() -> Task<void> {
    std::size_t i = 0;
    for (auto _ : state) {
      read_seconds += timed([&] { probe.read(); });
      const double start = cpu_seconds();
      auto result = co_await store->vector().retrieve(search(texts[i++ % texts.size()], options));
      const double seconds = cpu_seconds() - start;
      benchmark::DoNotOptimize(result.data());
      scan_seconds += seconds;
      state.SetIterationTime(seconds);
    }
  });
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(count * kDimension * sizeof(float));
  state.counters["qps"] = static_cast<double>(state.iterations()) / scan_seconds;
  state.counters["scan_GBps"] = bytes / scan_seconds * 1e-9;
  state.counters["read_GBps"] = bytes / read_seconds * 1e-9;
  state.counters["of_bandwidth"] = read_seconds / scan_seconds;
  state.SetLabel(std::string(zorv_datastore::data_store::vector_scan::kernel_name()));
}
BENCHMARK(BM_VectorQuery)->Arg(10'000)->Arg(100'000)->UseManualTime()->MinTime(2)->Unit(benchmark::kMillisecond);

void BM_VectorBatch8(benchmark::State& state) {
  auto store = filled_store(static_cast<std::size_t>(state.range(0)));
  const auto texts = queries();
  const auto options = top10();
  double single_seconds = 0.0;
  double batch_seconds = 0.0;
  in_loop([&]() -> Task<void> {
    std::size_t i = 0;
    for (auto _ : state) {
      std::vector<std::string> batch;
      for (int q = 0; q < 8; ++q) batch.push_back(texts[i++ % texts.size()]);
      double start = cpu_seconds();
      for (const auto& query : batch) {
        auto result = co_await store->vector().retrieve(search(query, options));
        benchmark::DoNotOptimize(result.data());
      }
      single_seconds += cpu_seconds() - start;
      start = cpu_seconds();
      auto results = co_await store->vector().retrieve_batch(std::move(batch), options_only(options));
      const double seconds = cpu_seconds() - start;
      benchmark::DoNotOptimize(results.data());
      batch_seconds += seconds;
      state.SetIterationTime(seconds);
    }
  });
  const double queries_run = 8.0 * static_cast<double>(state.iterations());
  state.counters["batch_qps"] = queries_run / batch_seconds;
  state.counters["single_qps"] = queries_run / single_seconds;
  state.counters["speedup"] = single_seconds / batch_seconds;
  state.SetLabel(std::string(zorv_datastore::data_store::vector_scan::kernel_name()));
}
BENCHMARK(BM_VectorBatch8)->Arg(100'000)->UseManualTime()->MinTime(2)->Unit(benchmark::kMillisecond);

// ---- full-text queries ----

// BM25 as the store computed it before its scratch was kept between queries: the reference of
// BM_FulltextQuery, over an index of its own built from the same chunks.
class PlainBm25 {
 public:
  explicit PlainBm25(const std::vector<ChunkPtr>& chunks) {
    for (const auto& chunk : chunks) rows_.emplace_back(chunk->id, chunk->content, chunk->metadata);
    for (std::size_t row = 0; row < chunks.size(); ++row) {
      std::map<std::uint32_t, std::uint32_t> counts;
      const auto words = zorv_inference::em_invoker::word_tokens(chunks[row]->content);
      for (const auto& word : words) {
        auto [it, added] = term_ids_.try_emplace(word, static_cast<std::uint32_t>(postings_.size()));
        if (added) postings_.emplace_back();
        ++counts[it->second];
      }
      for (const auto& [term, frequency] : counts) postings_[term].push_back({static_cast<std::uint32_t>(row), frequency});
      row_length_.push_back(static_cast<std::uint32_t>(words.size()));
      total_length_ += words.size();
    }
  }

  // The best `limit` rows, best first, equal scores in row order, as new chunks (as the store
  // answers).
  std::vector<ChunkPtr> search(const std::string& query, std::size_t limit) const {
    std::vector<std::uint32_t> query_terms;
    for (const auto& token : zorv_inference::em_invoker::word_tokens(query)) {
      auto it = term_ids_.find(token);
      if (it == term_ids_.end()) continue;
      if (std::find(query_terms.begin(), query_terms.end(), it->second) == query_terms.end()) {
        query_terms.push_back(it->second);
      }
    }
    const auto n = static_cast<double>(row_length_.size());
    const double average_length = static_cast<double>(total_length_) / n;
    const double k1 = 1.2;
    const double b = 0.75;
    std::vector<double> scores(row_length_.size(), 0.0);
    std::vector<char> seen(row_length_.size(), 0);
    std::vector<std::size_t> touched;
    for (auto term : query_terms) {
      const auto& list = postings_[term];
      if (list.empty()) continue;
      const auto df = static_cast<double>(list.size());
      const double idf = std::log(1.0 + (n - df + 0.5) / (df + 0.5));
      for (const auto& posting : list) {
        const double tf = posting.frequency;
        const double length_norm = 1.0 - b + b * row_length_[posting.row] / average_length;
        if (!seen[posting.row]) {
          seen[posting.row] = 1;
          touched.push_back(posting.row);
        }
        scores[posting.row] += idf * tf * (k1 + 1.0) / (tf + k1 * length_norm);
      }
    }
    auto better = [&](std::size_t x, std::size_t y) {
      return scores[x] != scores[y] ? scores[x] > scores[y] : x < y;
    };
    std::vector<std::size_t> heap;  // the worst kept on top
    for (auto row : touched) {
      if (scores[row] <= 0.0) continue;
      if (heap.size() < limit) {
        heap.push_back(row);
        std::push_heap(heap.begin(), heap.end(), better);
      } else if (better(row, heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), better);
        heap.back() = row;
        std::push_heap(heap.begin(), heap.end(), better);
      }
    }
    std::sort(heap.begin(), heap.end(), better);
    std::vector<ChunkPtr> out;
    for (auto row : heap) {
      const auto& chunk = rows_[row];
      out.push_back(zorv_core::schema::make_chunk(chunk.id, chunk.content, chunk.metadata, scores[row]));
    }
    return out;
  }

 private:
  struct Posting {
    std::uint32_t row;
    std::uint32_t frequency;
  };
  std::vector<zorv_core::schema::Chunk> rows_;
  std::unordered_map<std::string, std::uint32_t> term_ids_;
  std::vector<std::vector<Posting>> postings_;
  std::vector<std::uint32_t> row_length_;
  std::size_t total_length_ = 0;
};

// Whether two rankings name the same chunks in the same order.
bool same_ids(const std::vector<ChunkPtr>& a, const std::vector<ChunkPtr>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i]->id != b[i]->id) return false;
  }
  return true;
}

void BM_FulltextQuery(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  auto store = filled_store(count);
  const PlainBm25 reference(corpus(count));
  const auto texts = queries();
  const auto options = top10();
  double reference_seconds = 0.0;
  double store_seconds = 0.0;
  std::size_t same = 0;
  // Each side answers all queries in a row, so that each keeps in the cache what it would keep
  // while serving a stream of queries.
  in_loop([&]() -> Task<void> {
    std::vector<std::vector<ChunkPtr>> expected(texts.size());
    std::vector<std::vector<ChunkPtr>> results(texts.size());
    for (auto _ : state) {
      reference_seconds += timed([&] {
        for (std::size_t q = 0; q < texts.size(); ++q) expected[q] = reference.search(texts[q], 10);
      });
      const double start = cpu_seconds();
      for (std::size_t q = 0; q < texts.size(); ++q) results[q] = co_await store->fulltext().retrieve(search(texts[q], options));
      const double seconds = cpu_seconds() - start;
      store_seconds += seconds;
      state.SetIterationTime(seconds);
      for (std::size_t q = 0; q < texts.size(); ++q) same += same_ids(results[q], expected[q]) ? 1 : 0;
    }
  });
  const auto answered = static_cast<double>(state.iterations() * texts.size());
  state.counters["store_qps"] = answered / store_seconds;
  state.counters["reference_qps"] = answered / reference_seconds;
  state.counters["speedup"] = reference_seconds / store_seconds;
  state.counters["same_top10"] = static_cast<double>(same) / answered;
}
BENCHMARK(BM_FulltextQuery)->Arg(100'000)->UseManualTime()->MinTime(2)->Unit(benchmark::kMillisecond);

void BM_HybridQuery(benchmark::State& state) {
  auto store = filled_store(static_cast<std::size_t>(state.range(0)));
  const auto texts = queries();
  const auto options = top10();
  in_loop([&]() -> Task<void> {
    std::size_t i = 0;
    for (auto _ : state) {
      auto result = co_await store->hybrid().retrieve(search(texts[i++ % texts.size()], options));
      benchmark::DoNotOptimize(result.data());
    }
  });
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));  // queries per second
}
BENCHMARK(BM_HybridQuery)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace in_memory_store_bench
