// The first program as a coroutine on the library's event loop.
#include <iostream>

#include "zorv_datastore/data_store/in_memory_data_store.hpp"
#include "zorv_inference/em_invoker/hashing_em_invoker.hpp"
#include "zorv_retrieval/retriever.hpp"

using zorv_core::schema::make_chunk;

// Every step is awaited inside one coroutine, so main enters the event loop just once instead of
// once per call.
zorv_host::Task<void> search() {
  auto embedder = std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>();
  auto store = std::make_shared<zorv_datastore::data_store::InMemoryDataStore>(embedder);
  // Literals stay out of the statements that await: g++ 12 cannot compile them there (see README).
  std::vector<zorv_core::schema::ChunkPtr> chunks{make_chunk("cats", "Cats purr and chase mice."),
                                                  make_chunk("dogs", "Dogs bark and fetch sticks."),
                                                  make_chunk("tax", "File the tax return before April.")};
  // The chunks must be fully added before the retriever is built and queried.
  co_await store->add_chunks(std::move(chunks));
  auto retriever = std::make_shared<zorv_retrieval::retriever::VectorRetriever>(store);

  std::string query = "do cats purr";
  // A single query string yields one flat ranking.
  for (const auto& chunk : co_await retriever->retrieve(query, nullptr, 2)) {
    std::cout << chunk->id << " " << *chunk->score << "\n";
  }
  std::vector<std::string> queries{"barking dogs", "the tax return"};
  // A vector of queries yields one ranking per query, in query order; front() needs each ranking
  // to hold at least one chunk.
  for (const auto& chunks : co_await retriever->retrieve(queries, nullptr, 1)) {
    std::cout << chunks.front()->id << " " << *chunks.front()->score << "\n";
  }
}

int main() { zorv_host::run(search()); }
