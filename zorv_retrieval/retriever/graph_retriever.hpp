#pragma once
// The graph retriever package: retrievers that query a knowledge graph. `BaseGraphRAGRetriever`,
// `ReturnType` and the other constants are reached through their own headers.

#include <array>
#include <string_view>

#include "zorv_retrieval/retriever/graph_retriever/llama_index_graph_rag_retriever.hpp"

namespace zorv_retrieval::retriever::graph_retriever {

inline constexpr std::array<std::string_view, 1> exported_names{"LlamaIndexGraphRAGRetriever"};

}  // namespace zorv_retrieval::retriever::graph_retriever
