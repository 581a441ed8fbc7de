#pragma once
// A package for knowledge graph retrieval.

#include <array>
#include <string_view>

#include "zorv_retrieval/retriever/graph_retriever/light_rag_retriever.hpp"

namespace zorv_retrieval::retriever::graph_retriever {

inline constexpr std::array<std::string_view, 1> exported_names{"LightRAGRetriever"};

}  // namespace zorv_retrieval::retriever::graph_retriever
