#pragma once
// A package for knowledge graph retrieval. `BaseGraphRAGRetriever`, `ReturnType` and the other
// constants are reached through their own headers (graph_retriever/graph_rag_retriever.hpp,
// graph_retriever/constants.hpp).

#include <array>
#include <string_view>

#include "zorv_retrieval/retriever/graph_retriever/graphiti_graph_rag_retriever.hpp"
#include "zorv_retrieval/retriever/graph_retriever/light_rag_retriever.hpp"
#include "zorv_retrieval/retriever/graph_retriever/llama_index_graph_rag_retriever.hpp"

namespace zorv_retrieval::retriever::graph_retriever {

inline constexpr std::array<std::string_view, 3> exported_names{"GraphitiGraphRAGRetriever", "LightRAGRetriever",
                                                                "LlamaIndexGraphRAGRetriever"};

}  // namespace zorv_retrieval::retriever::graph_retriever
