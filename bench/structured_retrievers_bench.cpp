// The parent-document and hierarchical retrievers over in-memory stores: 10,000 parent passages of
// ten children each (100,000 children), embedded by the hashing embedder with 384 dimensions.
//
//  - BM_ChildSearchReference: the plain vector search of the children with top_k 50, the reference
//    that the two structured retrievers add their work to;
//  - BM_ParentDocument: the same search followed by one parent fetch by id; the counter
//    parent_fetch_share is the fetch's part of the query time;
//  - BM_ParentFetch/indexed and /scanned: the fetch alone, answered from the store's id index, and
//    the same look-up forced through a scan of the 10,000 parents, for comparison;
//  - BM_Hierarchical: two levels, the parents by BM25 (top 5), then the children of those parents
//    by vector (top 50).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zorv_datastore/core/filters.hpp"
#include "zorv_datastore/data_store/in_memory_data_store.hpp"
#include "zorv_inference/em_invoker/hashing_em_invoker.hpp"
#include "zorv_retrieval/retriever/fulltext_retriever.hpp"
#include "zorv_retrieval/retriever/hierarchical_retriever.hpp"
#include "zorv_retrieval/retriever/parent_document_retriever.hpp"

namespace structured_retrievers_bench {

using zorv_core::schema::ChunkPtr;
using zorv_datastore::data_store::InMemoryDataStore;
using namespace zorv_retrieval::retriever;

// 10,000 parents times 10 gives 100,000 children. kTopK is both the child search depth and the
// number of ids in the standalone parent fetch.
constexpr std::size_t kParents = 10'000;
constexpr std::size_t kChildrenPerParent = 10;
constexpr std::size_t kDimension = 384;
constexpr std::int64_t kTopK = 50;

// Writes i + 1 in base 20, least significant digit first, with each digit spelled as a syllable.
// For example, i = 0 gives "lo", and i = 20 gives n = 21, which is "lo" followed by "lo". Starting
// from i + 1 keeps n above zero, so no word is empty.
std::vector<std::string> vocabulary() {
  static const char* const syllables[] = {"ka",  "lo", "mi", "ten", "ru", "sa", "vex", "po", "din", "qua",
                                          "zor", "el", "fi", "gan", "hu", "jo", "bre", "cy", "nu",  "wat"};
  std::vector<std::string> words;
  for (std::size_t i = 0; words.size() < 4000; ++i) {
    std::string word;
    for (std::size_t n = i + 1; n > 0; n /= 20) word += syllables[n % 20];
    words.push_back(word);
  }
  return words;
}

std::string text(std::mt19937_64& rng, const std::vector<std::string>& words, std::size_t length) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    if (i) out += ' ';
    const double x = u(rng);
    out += words[static_cast<std::size_t>(static_cast<double>(words.size()) * x * x * x) % words.size()];
  }
  return out;
}

// The children and parents live in separate stores, which both structured retrievers need.
struct Corpus {
  std::shared_ptr<InMemoryDataStore> children;
  std::shared_ptr<InMemoryDataStore> parents;
  std::vector<std::string> queries;
};

std::shared_ptr<InMemoryDataStore> new_store() {
  return std::make_shared<InMemoryDataStore>(
      std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>(kDimension));
}

// Built once, on the first call, as a function-local static, and shared by every benchmark here.
// Each benchmark calls it before its timed loop, so the build cost never enters a measurement.
const Corpus& corpus() {
  static const Corpus built = [] {
    auto words = vocabulary();
    std::mt19937_64 rng(42);
    std::vector<ChunkPtr> children, parents;
    children.reserve(kParents * kChildrenPerParent);
    for (std::size_t p = 0; p < kParents; ++p) {
      // A child id is the parent id plus "#c". Its parent_chunk metadata names the parent, which
      // is how the structured retrievers link a child back to its parent. The parent passage is
      // its ten sentences joined with ". ".
      const std::string parent_id = "parent-" + std::to_string(p);
      std::string passage;
      for (std::size_t c = 0; c < kChildrenPerParent; ++c) {
        std::string sentence = text(rng, words, 20);
        passage += sentence + ". ";
        children.push_back(zorv_core::schema::make_chunk(parent_id + "#" + std::to_string(c),
                                                         std::move(sentence),
                                                         zorv_host::Json{{"parent_chunk", parent_id}}));
      }
      parents.push_back(zorv_core::schema::make_chunk(parent_id, std::move(passage)));
    }
    Corpus out{new_store(), new_store(), {}};
    zorv_host::run(out.children->add_chunks(std::move(children)));
    zorv_host::run(out.parents->add_chunks(std::move(parents)));
    // The queries are drawn from the same rng after all the passages, so with seed 42 they are the
    // same on every run.
    for (int i = 0; i < 64; ++i) out.queries.push_back(text(rng, words, 5));
    return out;
  }();
  return built;
}

// Times the parent fetch of each query.
class TimedParentDocumentRetriever : public ParentDocumentRetriever {
 public:
  using ParentDocumentRetriever::ParentDocumentRetriever;
  // Accumulates over every iteration of a run. It is read only after the loop ends.
  std::chrono::nanoseconds fetch_time{0};
  std::size_t results = 0;

 protected:
  // Wraps the base fetch with a steady clock. The interval includes any time the coroutine spends
  // suspended inside the fetch, and results adds up the parents returned.
  zorv_host::Task<ParentChunkMap> _retrieve_parent_chunks_map(std::vector<std::string> parent_ids) override {
    const auto started = std::chrono::steady_clock::now();
    auto parents = co_await ParentDocumentRetriever::_retrieve_parent_chunks_map(std::move(parent_ids));
    fetch_time += std::chrono::steady_clock::now() - started;
    results += parents.size();
    co_return parents;
  }
};

void BM_ChildSearchReference(benchmark::State& state) {
  const auto& data = corpus();
  auto retriever = std::make_shared<VectorRetriever>(data.children);
  // Cycles through the 64 queries, so successive iterations search different text.
  std::size_t i = 0;
  for (auto _ : state) {
    auto result =
        zorv_host::run(retriever->retrieve(data.queries[i++ % data.queries.size()], nullptr, kTopK));
    benchmark::DoNotOptimize(result.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));  // queries per second
}
BENCHMARK(BM_ChildSearchReference)->Unit(benchmark::kMillisecond);

void BM_ParentDocument(benchmark::State& state) {
  const auto& data = corpus();
  auto retriever = std::make_shared<TimedParentDocumentRetriever>(data.children, data.parents);
  std::size_t i = 0;
  // Taken before the loop, so the total spans every iteration, and the fetch share is measured
  // against the whole loop's time.
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto result =
        zorv_host::run(retriever->retrieve(data.queries[i++ % data.queries.size()], nullptr, kTopK));
    benchmark::DoNotOptimize(result.data());
  }
  const auto total = std::chrono::steady_clock::now() - started;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));  // queries per second
  // The fetch's fraction of the total. For example, 0.2 ms of fetching in a 2 ms query gives 0.1.
  state.counters["parent_fetch_share"] =
      static_cast<double>(retriever->fetch_time.count()) / static_cast<double>(total.count());
  state.counters["parents_per_query"] =
      static_cast<double>(retriever->results) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ParentDocument)->Unit(benchmark::kMillisecond);

// Arg 1: the plain id filter (the index); arg 0: the same filter inside an AND (a scan).
void BM_ParentFetch(benchmark::State& state) {
  namespace filters = zorv_datastore::core::filters;
  const auto& data = corpus();
  zorv_host::List wanted;
  // The ids are p * 197 % 10000 for p from 0 to 49: parent-0, parent-197, parent-394, and so on.
  // Since 197 and 10,000 share no factor, the 50 ids are distinct.
  for (std::size_t p = 0; p < static_cast<std::size_t>(kTopK); ++p) {
    wanted.emplace_back("parent-" + std::to_string(p * 197 % kParents));
  }
  filters::FilterNodePtr filter = filters::in_("_id", wanted);
  // Range 0 wraps the same in_ filter as the only child of a QueryFilter. It asks for the same
  // parents, and the size check below holds both forms to 50 results.
  if (state.range(0) == 0)
    filter = std::make_shared<filters::QueryFilter>(std::vector<filters::FilterNodePtr>{filter});
  for (auto _ : state) {
    auto result = zorv_host::run(data.parents->fulltext().retrieve(zorv_host::Kwargs{{"filters", filter}}));
    // Marks the run as failed if the fetch does not return exactly one parent per wanted id, so a
    // wrong answer is never reported as a time.
    if (result.size() != wanted.size()) state.SkipWithError("wrong number of parents");
    benchmark::DoNotOptimize(result.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetLabel(state.range(0) ? "indexed" : "scanned");
}
BENCHMARK(BM_ParentFetch)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_Hierarchical(benchmark::State& state) {
  const auto& data = corpus();
  // Level one ranks the parent passages by BM25 and keeps 5. Level two runs the vector search over
  // the children, constrained by the previous level through each child's parent_chunk metadata
  // matched against the parents' id.
  auto config = std::make_shared<HierarchicalRetrieverConfig>(HierarchicalRetrieverConfig::Fields{
      .levels = {LevelConfig({.name = "passage",
                              .retriever = std::make_shared<FulltextRetriever>(data.parents),
                              .top_k = 5,
                              .filter_key = "id"}),
                 LevelConfig({.name = "sentence",
                              .retriever = std::make_shared<VectorRetriever>(data.children),
                              .top_k = kTopK,
                              .filter_key = "parent_chunk",
                              .constrain_by = ConstraintMode::PREVIOUS})}});
  auto retriever = std::make_shared<HierarchicalRetriever>(config);
  std::size_t i = 0;
  // Totals the returned chunks, so results_per_query shows how many children survive the
  // constraint on each query.
  std::size_t results = 0;
  for (auto _ : state) {
    auto result = zorv_host::run(retriever->retrieve(data.queries[i++ % data.queries.size()], nullptr));
    results += result.size();
    benchmark::DoNotOptimize(result.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));  // queries per second
  state.counters["results_per_query"] =
      static_cast<double>(results) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Hierarchical)->Unit(benchmark::kMillisecond);

}  // namespace structured_retrievers_bench
