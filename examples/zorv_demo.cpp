// Command-line demo: index a folder of text files in the in-memory store and answer a question
// with one of the retrievers, run through the component framework.

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <chrono>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "examples/corpus.hpp"
#include "zorv_datastore/data_store/in_memory_data_store.hpp"
#include "zorv_datastore/vector_data_store/in_memory_vector_data_store.hpp"
#include "zorv_host/text.hpp"
#include "zorv_inference/em_invoker/hashing_em_invoker.hpp"
#include "zorv_retrieval/chunk_processor.hpp"
#include "zorv_retrieval/constants.hpp"
#include "zorv_retrieval/reranker/flag_embedding_reranker.hpp"
#include "zorv_retrieval/reranker/similarity_based_reranker.hpp"
#include "zorv_retrieval/retriever.hpp"
#include "zorv_retrieval/retriever/pii_resolver/metadata_pii_resolver.hpp"

namespace {

namespace fs = std::filesystem;
using zorv_core::schema::Chunk;
using zorv_host::Task;

// main fills and checks these from the command line, then moves them into run_demo. retriever is
// one of six names, top_k lies in 1 to 10000, and weights holds the two ensemble weights, vector
// first.
struct Settings {
  std::string question;
  std::string dir = "/usr/share/common-licenses";
  std::string retriever = "vector";
  std::int64_t top_k = 5;
  std::vector<double> weights = {0.5, 0.5};
  bool dedupe = false;
  bool merge = false;
  std::string rerank;  // empty: keep the retriever's order
  int generation = 2;
  std::optional<double> timeout;  // first generation only
  std::vector<std::string> pii;   // "ENTITY=TOKEN", second-generation vector retriever only
};

// The --pii pairs as the resolver's entity-to-token map; ValueError for a malformed pair.
zorv_retrieval::retriever::pii_resolver::PIIMap pii_map_of(const std::vector<std::string>& pairs) {
  zorv_retrieval::retriever::pii_resolver::PIIMap map;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& pair = pairs[i];
    // The split is at the last '=', so "a=b=TOK" maps entity "a=b" to "TOK". An empty entity or
    // token is rejected. Pairs keep their command-line order.
    const auto equals = pair.rfind('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == pair.size()) {
      // The pair holds an entity: the message names its position, never its text.
      throw zorv_host::ValueError(
          fmt::format("--pii takes ENTITY=TOKEN; argument {} is not of that form", i + 1));
    }
    map.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
  }
  return map;
}

// Masks each entity found in a chunk as the resolver would mask it in a query, and records the
// chunk's "pii_map" (token to entity) and "entities".
void mask_chunks(std::vector<zorv_core::schema::ChunkPtr>& chunks,
                 const zorv_retrieval::retriever::pii_resolver::PIIMap& map) {
  const zorv_retrieval::retriever::pii_resolver::MetadataPIIResolver resolver;
  // Counts non-overlapping occurrences: "aa" occurs once in "aaa". An empty token counts as zero,
  // which avoids an endless search.
  const auto count = [](std::string_view text, std::string_view token) {
    std::size_t n = 0;
    for (auto at = text.find(token); !token.empty() && at != std::string_view::npos;
         at = text.find(token, at + token.size()))
      ++n;
    return n;
  };
  for (auto& chunk : chunks) {
    // A chunk holds the entities whose tokens the masking put into it: an entity met only inside a
    // longer one that was masked instead is not among them.
    std::string masked = resolver._anonymize_with_map(chunk->content, map);
    zorv_host::Json tokens = zorv_host::Json::object(), entities = zorv_host::Json::array();
    for (const auto& [entity, token] : map) {
      // An entity counts as present only if masking added occurrences of its token. For example, a
      // token already in the text once, then found three times after masking, marks its entity as
      // present.
      if (count(masked, token) <= count(chunk->content, token)) continue;
      tokens[token] = entity;
      entities.push_back(entity);
    }
    chunk->content = std::move(masked);
    // The chunk's map runs from token to entity, the reverse of the command-line pairs.
    chunk->metadata["pii_map"] = std::move(tokens);
    chunk->metadata["entities"] = std::move(entities);
  }
}

std::shared_ptr<zorv_core::schema::Component> make_retriever(
    const Settings& settings, const std::shared_ptr<zorv_datastore::data_store::InMemoryDataStore>& store) {
  using namespace zorv_retrieval::retriever;
  // Structured names never reach this function, because the caller checks is_structured first. Any
  // name other than these three gets the weighted ensemble.
  if (settings.retriever == "vector") return std::make_shared<VectorRetriever>(store);
  if (settings.retriever == "fulltext") return std::make_shared<FulltextRetriever>(store);
  if (settings.retriever == "hybrid") return std::make_shared<HybridRetriever>(store);
  return std::make_shared<EnsembleRetriever<>>(
      std::vector<std::shared_ptr<EnsembleRetriever<>::SubRetriever>>{
          std::make_shared<VectorRetriever>(store), std::make_shared<FulltextRetriever>(store)},
      settings.weights);
}

// The structured retrievers search a second store built from the passages: one chunk per file
// (its id the file's source) for the hierarchical levels, or children of about 150 characters,
// each naming its passage under "parent_chunk", for the parent-document retriever.
bool is_structured(const Settings& settings) {
  return settings.retriever == "hierarchical" || settings.retriever == "parent";
}

std::vector<zorv_core::schema::ChunkPtr> second_store_chunks(
    const Settings& settings, const std::vector<zorv_core::schema::ChunkPtr>& passages) {
  std::vector<zorv_core::schema::ChunkPtr> out;
  if (settings.retriever == "parent") {
    for (const auto& passage : passages) {
      // Children are split from the passage with the passage id as their source, giving ids such
      // as "a.txt#0#2". Their "source" is then reset to the passage's file.
      for (auto& child : zorv_demo::split_into_chunks(passage->content, passage->id, 150)) {
        child->metadata["source"] = passage->metadata.value("source", "");
        child->metadata["parent_chunk"] = passage->id;
        out.push_back(std::move(child));
      }
    }
    return out;
  }
  // The map only locates each file's chunk; output keeps the order in which files first appear.
  // Passages "a.txt#0" and "a.txt#1" become one chunk with id "a.txt" and content "p0\np1\n".
  std::map<std::string, std::size_t> file_of;
  for (const auto& passage : passages) {
    const std::string source = passage->metadata.value("source", "");
    auto [it, added] = file_of.try_emplace(source, out.size());
    if (added) out.push_back(zorv_core::schema::make_chunk(source, "", {{"source", source}}));
    out[it->second]->content += passage->content + "\n";
  }
  return out;
}

Task<std::shared_ptr<zorv_core::schema::Component>> make_structured_retriever(
    Settings settings, std::vector<zorv_core::schema::ChunkPtr> passages,
    std::shared_ptr<zorv_datastore::data_store::InMemoryDataStore> passage_store) {
  using namespace zorv_retrieval::retriever;
  // The second store gets its own embedder, separate from the passage store's.
  auto second = std::make_shared<zorv_datastore::data_store::InMemoryDataStore>(
      std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>());
  co_await second->add_chunks(second_store_chunks(settings, passages));
  if (settings.retriever == std::string("parent")) {
    co_return std::make_shared<ParentDocumentRetriever>(
        second, passage_store, std::string(DEFAULT_PARENT_METADATA_FIELD), std::nullopt,
        std::string(DEFAULT_FILTER_KEY_ID), settings.top_k);
  }
  std::string file = "file", passage = "passage", id = "id", source = "source";
  // Full-text search picks 3 file chunks, whose ids equal their file's source. The vector level
  // then keeps only passages whose "source" matches one of those files.
  co_return std::make_shared<HierarchicalRetriever>(
      std::make_shared<HierarchicalRetrieverConfig>(HierarchicalRetrieverConfig::Fields{
          .levels = {LevelConfig({.name = file,
                                  .retriever = std::make_shared<FulltextRetriever>(second),
                                  .top_k = 3,
                                  .filter_key = id}),
                     LevelConfig({.name = passage,
                                  .retriever = std::make_shared<VectorRetriever>(passage_store),
                                  .top_k = settings.top_k,
                                  .filter_key = source,
                                  .constrain_by = ConstraintMode::PREVIOUS})}}));
}

// The reranker that reorders the retrieved chunks, or null.
std::shared_ptr<zorv_core::schema::Component> make_reranker(
    const Settings& settings, const std::shared_ptr<zorv_inference::em_invoker::BaseEMInvoker>& embedder) {
  using namespace zorv_retrieval::reranker;
  // The similarity reranker shares the store's embedder. With no --rerank the result is null and
  // the retriever's order stands.
  if (settings.rerank == "similarity") return std::make_shared<SimilarityBasedReranker>(embedder);
  if (settings.rerank == "flag") return std::make_shared<FlagEmbeddingReranker>("builtin-term-overlap");
  return nullptr;
}

// The first-generation retrievers are deprecated; the demo offers them on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::shared_ptr<zorv_core::schema::Component> make_first_generation_retriever(
    const Settings& settings, const std::shared_ptr<zorv_datastore::data_store::InMemoryDataStore>& store) {
  using namespace zorv_retrieval::retriever::vector_retriever;
  // The first generation reads the same store through the vector-store adapter. main admits only
  // vector, fulltext and ensemble here, so any other name is the ensemble.
  auto vector_store = std::make_shared<zorv_datastore::vector_data_store::InMemoryVectorDataStore>(store);
  if (settings.retriever == "vector") return std::make_shared<BasicVectorRetriever>(vector_store);
  if (settings.retriever == "fulltext") return std::make_shared<BM25Retriever>(vector_store);
  return std::make_shared<EnsembleRetriever>(
      std::vector<std::shared_ptr<BaseVectorRetriever>>{std::make_shared<BasicVectorRetriever>(vector_store),
                                                        std::make_shared<BM25Retriever>(vector_store)},
      settings.weights);
}
#pragma GCC diagnostic pop

// The line is cut in bytes to width - 3, then moved back past UTF-8 continuation bytes (10xxxxxx)
// so no character is split before "..." is added. With width 90 the result is at most 90 bytes.
std::string first_line(const std::string& content, std::size_t width) {
  std::string line = content.substr(0, content.find('\n'));
  if (line.size() <= width) return line;
  std::size_t cut = width - 3;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  return line.substr(0, cut) + "...";
}

// Printing stays out of the coroutine: g++ 12 mishandles string-literal arguments of templates
// inside coroutine bodies.
void print_results(const Settings& settings, const zorv_host::List& hits, long long elapsed_ms) {
  std::cout << fmt::format("{} results for \"{}\" ({} retriever{}, {} ms):\n\n", hits.size(),
                           zorv_demo::printable(settings.question), settings.retriever,
                           settings.rerank.empty() ? "" : ", " + settings.rerank + " reranker", elapsed_ms);
  std::cout << fmt::format("{:>4}  {:>8}  {:<16}  {:>5}  {}\n", "rank", "score", "source", "parts",
                           "passage");
  int rank = 0;
  for (const auto& hit : hits) {
    auto chunk = hit.as<Chunk>();
    // A chunk with no score shows "-".
    std::string score = chunk->score ? fmt::format("{:.4f}", *chunk->score) : "-";
    // A merged passage names the chunks it was made of; a retrieved chunk is one part.
    const auto merged = chunk->metadata.find(std::string(zorv_retrieval::MERGED_IDS_METADATA));
    // A merged passage reports how many ids its merged-ids array holds; anything else counts as
    // one part.
    const std::size_t parts = merged != chunk->metadata.end() && merged->is_array() ? merged->size() : 1;
    std::cout << fmt::format("{:>4}  {:>8}  {:<16}  {:>5}  {}\n", ++rank, score,
                             zorv_demo::printable(chunk->metadata.value("source", "?")), parts,
                             zorv_demo::printable(first_line(chunk->content, 90)));
  }
  if (hits.empty()) std::cout << "  (nothing matched)\n";
}

void report_masked_query(const std::string& masked) { std::cout << "Masked query: " << masked << "\n"; }

void report_indexing(std::size_t chunks, std::size_t files, long long elapsed_ms) {
  std::cerr << fmt::format("Indexed {} chunks from {} files in {} ms.\n", chunks, files, elapsed_ms);
}

void warn(const std::string& message) { std::cerr << "warning: " << zorv_demo::printable(message) << "\n"; }

void report_reading(std::size_t files, const std::string& dir) {
  std::cerr << "Reading " << files << " files under " << zorv_demo::printable(dir) << "...\n";
}

zorv_host::Kwargs run_keywords(const Settings& settings) {
  // The parent-document retriever asks for more children than it answers with parents.
  zorv_host::Kwargs kwargs{{"query", settings.question},
                           {"top_k", settings.retriever == "parent" ? settings.top_k * 4 : settings.top_k}};
  // The timeout key is set only when one was given, which main allows only for the first
  // generation.
  if (settings.timeout) kwargs.set("timeout", *settings.timeout);
  return kwargs;
}

void report_processing(const std::string& processor, std::size_t before, std::size_t after) {
  std::cerr << fmt::format("{}: {} chunks in, {} out.\n", processor, before, after);
}

// Runs a chunk processor through the framework over the chunks in `chunks`.
Task<zorv_host::Value> process(zorv_retrieval::chunk_processor::BaseChunkProcessor& processor,
                               zorv_host::Value chunks) {
  // The value must hold a list; its size before and after processing is reported.
  const std::size_t before = chunks.as_list().size();
  zorv_host::Kwargs keywords;
  keywords.set("chunks", std::move(chunks));
  zorv_host::Value result = co_await processor.run(std::move(keywords));
  report_processing(processor.type_name(), before, result.as_list().size());
  co_return result;
}

zorv_host::Kwargs rerank_keywords(const Settings& settings, zorv_host::Value chunks) {
  return {{"chunks", std::move(chunks)}, {"query", settings.question}};
}

// Chunks are handed to the store a batch at a time, so that the text is held twice (read and
// stored) for one batch only.
constexpr std::size_t kChunksPerBatch = 20000;

// Order: retrievers not built from passages, the PII map, the listing, indexing in batches, the
// structured retriever, the optional PII wrapper, retrieval, then dedupe, merge and rerank.
Task<int> run_demo(Settings settings) {
  using Clock = std::chrono::steady_clock;
  // Everything the options decide is checked before the files are read.
  auto embedder = std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>();
  auto store = std::make_shared<zorv_datastore::data_store::InMemoryDataStore>(embedder);
  // The structured retrievers are built after indexing, over a second store made of the passages.
  std::shared_ptr<zorv_core::schema::Component> retriever;
  // The structured retrievers stay null here and are built once the passages exist.
  if (settings.generation == 1) {
    retriever = make_first_generation_retriever(settings, store);
  } else if (!is_structured(settings)) {
    retriever = make_retriever(settings, store);
  }
  // A malformed --pii pair throws here, before any file is read.
  const auto pii_map = pii_map_of(settings.pii);
  auto listing = zorv_demo::text_files(settings.dir);
  for (const auto& skipped : listing.unreadable) warn("skipped " + skipped);
  if (listing.files.empty()) throw zorv_host::ValueError("no text files under " + settings.dir);

  report_reading(listing.files.size(), settings.dir);
  const auto started = Clock::now();
  std::size_t files_read = 0;
  std::vector<zorv_core::schema::ChunkPtr> batch;
  std::vector<zorv_core::schema::ChunkPtr> passages;  // kept only for the structured retrievers
  for (const auto& file : listing.files) {
    std::string text;
    try {
      text = zorv_demo::read_text_file(file);
    } catch (const zorv_host::RuntimeError& e) {
      warn(std::string("skipped ") + e.what());
      continue;
    }
    ++files_read;
    // The source is the path relative to --dir: /x/a/b.txt under /x gives "a/b.txt" and chunk ids
    // "a/b.txt#0", and so on.
    auto more = zorv_demo::split_into_chunks(text, fs::relative(file, settings.dir).string());
    // Masking comes first, so both the passage copies and the indexed chunks hold masked text.
    if (!pii_map.empty()) mask_chunks(more, pii_map);
    // The pointers are copied into passages before the batch moves them out of more; the reverse
    // order would copy emptied elements.
    if (is_structured(settings)) passages.insert(passages.end(), more.begin(), more.end());
    batch.insert(batch.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    // std::exchange hands the full batch to the store and leaves an empty vector for the next
    // files.
    if (batch.size() >= kChunksPerBatch) co_await store->add_chunks(std::exchange(batch, {}));
  }
  if (!batch.empty()) co_await store->add_chunks(std::exchange(batch, {}));
  // The store stays empty when every file was unreadable or blank.
  if (store->size() == 0)
    throw zorv_host::ValueError("the text files under " + settings.dir + " hold no text");
  const auto indexed = Clock::now();
  report_indexing(store->size(), files_read,
                  std::chrono::duration_cast<std::chrono::milliseconds>(indexed - started).count());

  if (is_structured(settings))
    retriever = co_await make_structured_retriever(settings, std::move(passages), store);
  auto keywords = run_keywords(settings);
  // main allows --pii only with the second-generation vector retriever, which is replaced here by
  // the PII-aware retriever over the same store. The map goes along as entity-to-token keywords.
  if (!pii_map.empty()) {
    auto resolver = std::make_shared<zorv_retrieval::retriever::pii_resolver::MetadataPIIResolver>();
    report_masked_query(resolver->_anonymize_with_map(settings.question, pii_map));
    retriever = std::make_shared<zorv_retrieval::retriever::PIIAwareRetriever>(store, resolver);
    zorv_host::Dict map;
    for (const auto& [entity, token] : pii_map) map.set(entity, token);
    keywords.set("pii_map", std::move(map));
  }
  zorv_host::Value result = co_await retriever->run(std::move(keywords));
  // Dedupe runs before merge, and reranking comes last, so the reranker orders merged passages.
  if (settings.dedupe) {
    zorv_retrieval::chunk_processor::DedupeChunkProcessor dedupe;
    result = co_await process(dedupe, std::move(result));
  }
  if (settings.merge) {
    // Neighbouring chunks of one file merge into one passage; the demo's chunks link to their
    // neighbours under the framework's default keys.
    zorv_retrieval::chunk_processor::MergingChunkProcessor merging;
    result = co_await process(merging, std::move(result));
  }
  if (auto reranker = make_reranker(settings, embedder)) {
    result = co_await reranker->run(rerank_keywords(settings, std::move(result)));
  }
  // The reported time covers retrieval and processing only; indexing was timed separately.
  const auto answered = Clock::now();

  print_results(settings, result.as_list(),
                std::chrono::duration_cast<std::chrono::milliseconds>(answered - indexed).count());
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  CLI::App app{"Ask a question of a folder of text files."};
  app.add_option("question", settings.question, "The question to answer")->required();
  app.add_option("--dir", settings.dir, "Folder of text files to search")->capture_default_str();
  app.add_option("--retriever", settings.retriever,
                 "vector, fulltext, hybrid, ensemble (vector + full-text), hierarchical (files by "
                 "full-text, then their passages by vector) or parent (small children by vector, "
                 "answered with their passages)")
      ->check(CLI::IsMember({"vector", "fulltext", "hybrid", "ensemble", "hierarchical", "parent"}))
      ->capture_default_str();
  app.add_option("--rerank", settings.rerank,
                 "Reorder the results: similarity (embeddings) or flag (local model)")
      ->check(CLI::IsMember({"similarity", "flag"}));
  app.add_option("--top-k", settings.top_k, "Number of results")
      ->check(CLI::Range(1, 10000))
      ->capture_default_str();
  // The option is kept so its count can later tell a given --weights from the default. It takes
  // exactly two values separated by a comma, such as 0.7,0.3.
  auto* weights =
      app.add_option("--weights", settings.weights, "Ensemble weights of the vector and full-text retrievers")
          ->expected(2)
          ->delimiter(',')
          ->capture_default_str();
  app.add_flag("--dedupe", settings.dedupe, "Drop retrieved chunks that repeat another's id or text");
  app.add_flag("--merge", settings.merge, "Merge neighbouring retrieved chunks of one file into one passage");
  app.add_option(
         "--generation", settings.generation,
         "Retriever generation: 2, or 1 for the deprecated first generation (vector, fulltext, ensemble)")
      ->check(CLI::IsMember({1, 2}))
      ->capture_default_str();
  app.add_option("--timeout", settings.timeout,
                 "Time limit of the retrieval in seconds (first generation only)");
  app.add_option("--pii", settings.pii,
                 "ENTITY=TOKEN (repeatable): mask ENTITY as TOKEN in the chunks and the question, and search "
                 "with the PII-aware retriever (second-generation vector retriever only)");
  // On a parse error or --help, the macro returns from main with the parser's exit code.
  CLI11_PARSE(app, argc, argv);

  // Combination checks run before any work and exit with status 2, the same code used for usage
  // errors.
  if (zorv_host::is_blank(settings.question)) {
    std::cerr << "error: the question is empty\n";
    return 2;
  }
  if (settings.generation == 1 && (settings.retriever == "hybrid" || is_structured(settings))) {
    std::cerr << "error: the first generation has no " << settings.retriever
              << " retriever; use vector, fulltext or ensemble\n";
    return 2;
  }
  if (!settings.pii.empty() && (settings.generation != 2 || settings.retriever != "vector")) {
    std::cerr << "error: --pii works with the second-generation vector retriever only\n";
    return 2;
  }
  if (settings.timeout && settings.generation != 1) {
    std::cerr << "error: --timeout applies to the first generation only (--generation 1)\n";
    return 2;
  }
  // count() is zero when --weights was not given, so the default weights never trigger this error.
  if (weights->count() > 0 && settings.retriever != "ensemble") {
    std::cerr << "error: --weights applies only to --retriever ensemble\n";
    return 2;
  }
  try {
    return zorv_host::run(run_demo(std::move(settings)));
  } catch (const std::exception& e) {
    std::cerr << "error: " << zorv_demo::printable(e.what()) << "\n";
    return 1;
  }
}
