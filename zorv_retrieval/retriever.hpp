#pragma once
// The retriever package: the concrete retrievers.

#include <array>
#include <string_view>

#include "zorv_retrieval/retriever/ensemble_retriever_v2.hpp"
#include "zorv_retrieval/retriever/fulltext_retriever.hpp"
#include "zorv_retrieval/retriever/graph_retriever/light_rag_retriever.hpp"
#include "zorv_retrieval/retriever/graph_retriever/llama_index_graph_rag_retriever.hpp"
#include "zorv_retrieval/retriever/hierarchical_retriever.hpp"
#include "zorv_retrieval/retriever/hybrid_retriever.hpp"
#include "zorv_retrieval/retriever/parent_document_retriever.hpp"
#include "zorv_retrieval/retriever/pii_aware_retriever.hpp"
#include "zorv_retrieval/retriever/qestra_retriever.hpp"
#include "zorv_retrieval/retriever/sql_retriever.hpp"
#include "zorv_retrieval/retriever/vector_retriever.hpp"
#include "zorv_retrieval/retriever/vector_retriever_v2.hpp"

namespace zorv_retrieval::retriever {

using graph_retriever::LightRAGRetriever;
// The property-graph retriever is exported here as well as by the graph retriever package.
using graph_retriever::LlamaIndexGraphRAGRetriever;
using sql_retriever::BasicSQLRetriever;
// The first-generation basic and BM25 retrievers; `EnsembleRetriever` and `PIIAwareRetriever` here
// are the second-generation ones.
using vector_retriever::BasicVectorRetriever;
using vector_retriever::BM25Retriever;

inline constexpr std::array<std::string_view, 13> exported_names{
    "BasicSQLRetriever",       "BasicVectorRetriever",        "BM25Retriever",
    "EnsembleRetriever",       "FulltextRetriever",           "HierarchicalRetriever",
    "HybridRetriever",         "LightRAGRetriever",           "LlamaIndexGraphRAGRetriever",
    "ParentDocumentRetriever", "PIIAwareRetriever",           "QestraWebRetriever",
    "VectorRetriever"};

}  // namespace zorv_retrieval::retriever
