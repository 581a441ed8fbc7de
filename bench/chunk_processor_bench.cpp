// De-duplication and merging of retrieved chunks: documents of 50 linked chunks, one chunk in ten
// repeating another chunk's content, the whole input shuffled. Each processor runs beside a plain
// loop doing the irreducible part of its work on the same input, as a reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zorv_core/utils/merger.hpp"
#include "zorv_host/sha256.hpp"
#include "zorv_retrieval/chunk_processor/dedupe_chunk_processor.hpp"
#include "zorv_retrieval/chunk_processor/merging_chunk_processor.hpp"

namespace chunk_processor_bench {

using zorv_core::schema::Chunk;
using zorv_core::schema::ChunkPtr;
using zorv_host::Json;

// Chunks per document. make_corpus builds only whole documents, so a request of 10,049 chunks
// yields 200 documents of 10,000 chunks.
constexpr std::size_t kDocumentLength = 50;

// For example id_of(12, 34) is "doc12#34". The key lambda of the merge reference parses this exact
// shape back into (12, 34).
std::string id_of(std::size_t document, std::size_t index) {
  return "doc" + std::to_string(document) + "#" + std::to_string(index);
}

// About 300 bytes of text per chunk.
std::string content_of(std::size_t document, std::size_t index, std::mt19937& random) {
  static const char* const kWords[] = {"license", "copy",   "modify", "distribute", "source",  "code",
                                       "terms",   "notice", "patent", "work",       "program", "rights"};
  // Each text begins with its own id, so no two contents are equal until make_corpus copies some
  // over.
  std::string text = id_of(document, index) + ":";
  while (text.size() < 300) {
    text += ' ';
    // Draws from the caller's generator, so the text depends on the order of calls and not only on
    // (document, index).
    text += kWords[random() % std::size(kWords)];
  }
  return text;
}

std::vector<ChunkPtr> make_corpus(std::size_t chunks) {
  // A fixed seed gives the same corpus in every run and every benchmark, so each subject and its
  // reference read identical input.
  std::mt19937 random(42);
  const std::size_t documents = chunks / kDocumentLength;
  std::vector<ChunkPtr> out;
  out.reserve(documents * kDocumentLength);
  for (std::size_t d = 0; d < documents; ++d) {
    for (std::size_t i = 0; i < kDocumentLength; ++i) {
      // "-" marks a missing neighbour at either end of a document. The prev and next ids chain the
      // 50 chunks in reading order.
      Json metadata = {{"source", "doc" + std::to_string(d)},
                       {"prev_chunk_id", i == 0 ? "-" : id_of(d, i - 1)},
                       {"next_chunk_id", i + 1 == kDocumentLength ? "-" : id_of(d, i + 1)}};
      out.push_back(
          zorv_core::schema::make_chunk(id_of(d, i), content_of(d, i, random), std::move(metadata)));
    }
  }
  // One chunk in ten repeats the content of a chunk of another document.
  for (std::size_t c = 0; c < out.size(); c += 10) {
    // This runs before shuffling, so indices are in generation order. With 10,000 chunks, chunk 0
    // takes the content of chunk 5003 (document 100) and chunk 10 takes that of chunk 5013.
    out[c]->content = out[(c + out.size() / 2 + 3) % out.size()]->content;
  }
  // Shuffling with the same generator keeps the order fixed for each size. Neighbours in the
  // vector are no longer neighbours in a document, so merging has to follow the metadata links.
  std::shuffle(out.begin(), out.end(), random);
  return out;
}

// Fresh copies, for processors that change the chunks they are given.
std::vector<ChunkPtr> copies(const std::vector<ChunkPtr>& chunks) {
  std::vector<ChunkPtr> out;
  out.reserve(chunks.size());
  // Each element is a new Chunk copy-constructed from the original, so changes to it do not reach
  // the shared corpus.
  for (const auto& chunk : chunks) out.push_back(std::make_shared<Chunk>(*chunk));
  return out;
}

void BM_Dedupe(benchmark::State& state) {
  // The corpus is built before the timed loop, so its cost is not measured.
  const auto chunks = make_corpus(static_cast<std::size_t>(state.range(0)));
  zorv_retrieval::chunk_processor::DedupeChunkProcessor processor;
  for (auto _ : state) {
    auto result = zorv_host::run(processor.process_chunks(chunks));
    benchmark::DoNotOptimize(result.data());
  }
  // Items count input chunks, so every benchmark in this file reports chunks per second on the
  // same basis.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * chunks.size()));
}
BENCHMARK(BM_Dedupe)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Reference: one id-set insert and one SHA-256 digest per chunk, nothing kept.
void BM_DedupeReference_DigestEveryContent(benchmark::State& state) {
  const auto chunks = make_corpus(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Views point into the chunks' ids, which outlive the set. The set is rebuilt each round so
    // every round does the same inserts.
    std::unordered_set<std::string_view> ids;
    ids.reserve(chunks.size());
    unsigned char sink = 0;
    for (const auto& chunk : chunks) {
      // Only the first chunk with a given id is hashed. Ids are unique here, so every chunk is
      // digested. XOR-ing one digest byte keeps the work observable.
      if (ids.insert(chunk->id).second) sink ^= zorv_host::sha256(chunk->content)[0];
    }
    benchmark::DoNotOptimize(sink);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * chunks.size()));
}
BENCHMARK(BM_DedupeReference_DigestEveryContent)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Merge(benchmark::State& state) {
  const auto chunks = make_corpus(static_cast<std::size_t>(state.range(0)));
  zorv_retrieval::chunk_processor::MergingChunkProcessor processor;
  std::size_t merged = 0;
  for (auto _ : state) {
    auto result = zorv_host::run(processor.process_chunks(chunks));
    // Holds the output size of the last round, which is reported as the merged_chunks counter.
    merged = result.size();
    benchmark::DoNotOptimize(result.data());
  }
  state.counters["merged_chunks"] = static_cast<double>(merged);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * chunks.size()));
}
BENCHMARK(BM_Merge)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// De-duplication, then merging of its output (which re-creates the recorded duplicates).
void BM_DedupeThenMerge(benchmark::State& state) {
  const auto chunks = make_corpus(static_cast<std::size_t>(state.range(0)));
  zorv_retrieval::chunk_processor::DedupeChunkProcessor dedupe;
  zorv_retrieval::chunk_processor::MergingChunkProcessor merging;
  for (auto _ : state) {
    state.PauseTiming();
    // The copy is made while timing is paused, so only de-duplication and merging are measured.
    auto input = copies(chunks);  // merging deletes the records it reads
    state.ResumeTiming();
    // The de-duplicated chunks go straight into merging, and both steps fall inside one timed
    // round.
    auto result = zorv_host::run(merging.process_chunks(zorv_host::run(dedupe.process_chunks(input))));
    benchmark::DoNotOptimize(result.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * chunks.size()));
}
BENCHMARK(BM_DedupeThenMerge)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Reference: with the document and position of every chunk known in advance, sort the chunks into
// reading order and join each document's ids, contents and metadata with the same mergers.
void BM_MergeReference_SortKnownDocuments(benchmark::State& state) {
  const auto chunks = make_corpus(static_cast<std::size_t>(state.range(0)));
  const auto id_merger = zorv_core::utils::MergerMethod::concatenate();
  const auto content_merger = zorv_core::utils::MergerMethod::merge_overlapping_strings();
  const zorv_core::utils::ChunkMetadataMerger metadata_merger;
  // For "doc12#34", hash is 5, substr(3, 2) is "12" and substr(6) is "34", giving (12, 34). Pairs
  // then sort by document, then by position.
  auto key = [](const ChunkPtr& chunk) {
    const auto hash = chunk->id.find('#');
    return std::pair(std::stoul(chunk->id.substr(3, hash - 3)), std::stoul(chunk->id.substr(hash + 1)));
  };
  for (auto _ : state) {
    std::vector<std::pair<std::pair<unsigned long, unsigned long>, const Chunk*>> order;
    order.reserve(chunks.size());
    for (const auto& chunk : chunks) order.emplace_back(key(chunk), chunk.get());
    std::sort(order.begin(), order.end());
    std::vector<ChunkPtr> result;
    for (std::size_t begin = 0; begin < order.size();) {
      std::size_t end = begin;
      std::vector<std::string> ids, contents;
      std::vector<const Json*> metadatas;
      // Collects the run of entries that share the document number. A 50-chunk document gives 50
      // ids and contents in reading order.
      for (; end < order.size() && order[end].first.first == order[begin].first.first; ++end) {
        ids.push_back(order[end].second->id);
        contents.push_back(order[end].second->content);
        metadatas.push_back(&order[end].second->metadata);
      }
      Json metadata = metadata_merger.merge(metadatas);
      // Records the joined ids in reading order next to the merged metadata.
      metadata["merged_ids"] = ids;
      result.push_back(
          std::make_shared<Chunk>(id_merger(ids), content_merger(contents), std::move(metadata)));
      begin = end;
    }
    benchmark::DoNotOptimize(result.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * chunks.size()));
}
BENCHMARK(BM_MergeReference_SortKnownDocuments)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// One chain of linked chunks given last to first.
void BM_MergeReversedChain(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  std::vector<ChunkPtr> chunks;
  // `i-- > 0` visits length-1 down to 0, so the vector holds the chain from last to first.
  for (std::size_t i = length; i-- > 0;) {
    Json metadata = {{"prev_chunk_id", i == 0 ? "-" : id_of(0, i - 1)},
                     {"next_chunk_id", i + 1 == length ? "-" : id_of(0, i + 1)}};
    chunks.push_back(
        zorv_core::schema::make_chunk(id_of(0, i), "w" + std::to_string(i) + " ", std::move(metadata)));
  }
  zorv_retrieval::chunk_processor::MergingChunkProcessor processor;
  for (auto _ : state) {
    auto result = zorv_host::run(processor.process_chunks(chunks));
    // Marks the run as failed when the links were not all followed into one chunk, for example if
    // a chunk was left out.
    if (result.size() != 1) state.SkipWithError("the chain did not merge into one chunk");
    benchmark::DoNotOptimize(result.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * chunks.size()));
}
BENCHMARK(BM_MergeReversedChain)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace chunk_processor_bench
