// Index three passages in the in-memory store and search them, from plain main.
#include <iostream>

#include "zorv_datastore/data_store/in_memory_data_store.hpp"
#include "zorv_inference/em_invoker/hashing_em_invoker.hpp"
#include "zorv_retrieval/retriever.hpp"

using zorv_core::schema::make_chunk;

int main() {
  auto embedder = std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>();
  auto store = std::make_shared<zorv_datastore::data_store::InMemoryDataStore>(embedder);
  zorv_host::run(store->add_chunks({make_chunk("cats", "Cats purr and chase mice."),
                                    make_chunk("dogs", "Dogs bark and fetch sticks."),
                                    make_chunk("tax", "File the tax return before April.")}));
  auto retriever = std::make_shared<zorv_retrieval::retriever::VectorRetriever>(store);

  // One query: the two best chunks, best first.
  for (const auto& chunk : zorv_host::run(retriever->retrieve("do cats purr", nullptr, 2))) {
    std::cout << chunk->id << " " << *chunk->score << "\n";
  }
  // A batch: one ranking per query, in the order of the queries.
  std::vector<std::string> queries{"barking dogs", "the tax return"};
  for (const auto& chunks : zorv_host::run(retriever->retrieve(queries, nullptr, 1))) {
    std::cout << chunks.front()->id << " " << *chunks.front()->score << "\n";
  }
}
