#pragma once
// The retriever package: the concrete retrievers.

#include <array>
#include <string_view>

#include "zorv_retrieval/retriever/ensemble_retriever_v2.hpp"
#include "zorv_retrieval/retriever/fulltext_retriever.hpp"
#include "zorv_retrieval/retriever/hierarchical_retriever.hpp"
#include "zorv_retrieval/retriever/hybrid_retriever.hpp"
#include "zorv_retrieval/retriever/parent_document_retriever.hpp"
#include "zorv_retrieval/retriever/qestra_retriever.hpp"
#include "zorv_retrieval/retriever/vector_retriever_v2.hpp"

namespace zorv_retrieval::retriever {

inline constexpr std::array<std::string_view, 7> exported_names{"EnsembleRetriever", "FulltextRetriever", "HierarchicalRetriever", "HybridRetriever", "ParentDocumentRetriever", "QestraWebRetriever", "VectorRetriever"};

}  // namespace zorv_retrieval::retriever
