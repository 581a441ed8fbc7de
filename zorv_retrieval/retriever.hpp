#pragma once
// The retriever package: the concrete retrievers.

#include <array>
#include <string_view>

#include "zorv_retrieval/retriever/ensemble_retriever_v2.hpp"
#include "zorv_retrieval/retriever/fulltext_retriever.hpp"
#include "zorv_retrieval/retriever/graph_retriever/light_rag_retriever.hpp"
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
using sql_retriever::BasicSQLRetriever;
// The first-generation basic and BM25 retrievers; `EnsembleRetriever` and `PIIAwareRetriever` here
// are the second-generation ones.
using vector_retriever::BasicVectorRetriever;
using vector_retriever::BM25Retriever;

inline constexpr std::array<std::string_view, 12> exported_names{
    "BasicSQLRetriever", "BasicVectorRetriever",    "BM25Retriever",      "EnsembleRetriever",
    "FulltextRetriever", "HierarchicalRetriever",   "HybridRetriever",    "LightRAGRetriever",
    "ParentDocumentRetriever", "PIIAwareRetriever", "QestraWebRetriever", "VectorRetriever"};

}  // namespace zorv_retrieval::retriever
