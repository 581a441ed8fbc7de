// Command-line demo: index a folder of text files in the in-memory store and answer a question
// with one of the retrievers, run through the component framework.

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <chrono>
#include <iostream>
#include <iterator>
#include <utility>

#include "examples/corpus.hpp"
#include "zorv_datastore/data_store/in_memory_data_store.hpp"
#include "zorv_host/text.hpp"
#include "zorv_inference/em_invoker/hashing_em_invoker.hpp"
#include "zorv_retrieval/retriever.hpp"

namespace {

namespace fs = std::filesystem;
using zorv_core::schema::Chunk;
using zorv_host::Task;

struct Settings {
  std::string question;
  std::string dir = "/usr/share/common-licenses";
  std::string retriever = "vector";
  std::int64_t top_k = 5;
  std::vector<double> weights = {0.5, 0.5};
};

std::shared_ptr<zorv_core::schema::Component> make_retriever(
    const Settings& settings, const std::shared_ptr<zorv_datastore::data_store::InMemoryDataStore>& store) {
  using namespace zorv_retrieval::retriever;
  if (settings.retriever == "vector") return std::make_shared<VectorRetriever>(store);
  if (settings.retriever == "fulltext") return std::make_shared<FulltextRetriever>(store);
  if (settings.retriever == "hybrid") return std::make_shared<HybridRetriever>(store);
  return std::make_shared<EnsembleRetriever<>>(
      std::vector<std::shared_ptr<EnsembleRetriever<>::SubRetriever>>{
          std::make_shared<VectorRetriever>(store), std::make_shared<FulltextRetriever>(store)},
      settings.weights);
}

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
  std::cout << fmt::format("{} results for \"{}\" ({} retriever, {} ms):\n\n", hits.size(),
                           zorv_demo::printable(settings.question), settings.retriever, elapsed_ms);
  std::cout << fmt::format("{:>4}  {:>8}  {:<16}  {}\n", "rank", "score", "source", "passage");
  int rank = 0;
  for (const auto& hit : hits) {
    auto chunk = hit.as<Chunk>();
    std::string score = chunk->score ? fmt::format("{:.4f}", *chunk->score) : "-";
    std::cout << fmt::format("{:>4}  {:>8}  {:<16}  {}\n", ++rank, score,
                             zorv_demo::printable(chunk->metadata.value("source", "?")),
                             zorv_demo::printable(first_line(chunk->content, 90)));
  }
  if (hits.empty()) std::cout << "  (nothing matched)\n";
}

void report_indexing(std::size_t chunks, std::size_t files, long long elapsed_ms) {
  std::cerr << fmt::format("Indexed {} chunks from {} files in {} ms.\n", chunks, files, elapsed_ms);
}

void warn(const std::string& message) { std::cerr << "warning: " << zorv_demo::printable(message) << "\n"; }

void report_reading(std::size_t files, const std::string& dir) {
  std::cerr << "Reading " << files << " files under " << zorv_demo::printable(dir) << "...\n";
}

zorv_host::Kwargs run_keywords(const Settings& settings) {
  return {{"query", settings.question}, {"top_k", settings.top_k}};
}

// Chunks are handed to the store a batch at a time, so that the text is held twice (read and
// stored) for one batch only.
constexpr std::size_t kChunksPerBatch = 20000;

Task<int> run_demo(Settings settings) {
  using Clock = std::chrono::steady_clock;
  // Everything the options decide is checked before the files are read.
  auto store = std::make_shared<zorv_datastore::data_store::InMemoryDataStore>(
      std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>());
  auto retriever = make_retriever(settings, store);
  auto listing = zorv_demo::text_files(settings.dir);
  for (const auto& skipped : listing.unreadable) warn("skipped " + skipped);
  if (listing.files.empty()) throw zorv_host::ValueError("no text files under " + settings.dir);

  report_reading(listing.files.size(), settings.dir);
  const auto started = Clock::now();
  std::size_t files_read = 0;
  std::vector<zorv_core::schema::ChunkPtr> batch;
  for (const auto& file : listing.files) {
    std::string text;
    try {
      text = zorv_demo::read_text_file(file);
    } catch (const zorv_host::RuntimeError& e) {
      warn(std::string("skipped ") + e.what());
      continue;
    }
    ++files_read;
    auto more = zorv_demo::split_into_chunks(text, fs::relative(file, settings.dir).string());
    batch.insert(batch.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    if (batch.size() >= kChunksPerBatch) co_await store->add_chunks(std::exchange(batch, {}));
  }
  if (!batch.empty()) co_await store->add_chunks(std::exchange(batch, {}));
  if (store->size() == 0) throw zorv_host::ValueError("the text files under " + settings.dir + " hold no text");
  const auto indexed = Clock::now();
  report_indexing(store->size(), files_read,
                  std::chrono::duration_cast<std::chrono::milliseconds>(indexed - started).count());

  zorv_host::Value result = co_await retriever->run(run_keywords(settings));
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
                 "vector, fulltext, hybrid or ensemble (vector + full-text)")
      ->check(CLI::IsMember({"vector", "fulltext", "hybrid", "ensemble"}))
      ->capture_default_str();
  app.add_option("--top-k", settings.top_k, "Number of results")
      ->check(CLI::Range(1, 10000))
      ->capture_default_str();
  auto* weights = app.add_option("--weights", settings.weights,
                                 "Ensemble weights of the vector and full-text retrievers")
                      ->expected(2)
                      ->delimiter(',')
                      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  if (zorv_host::is_blank(settings.question)) {
    std::cerr << "error: the question is empty\n";
    return 2;
  }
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
