#pragma once
// The first-generation retriever package. Its classes are deprecated: code that means to use them
// silences -Wdeprecated-declarations around those uses.

#include <array>
#include <string_view>

#include "zorv_retrieval/retriever/vector_retriever/basic_vector_retriever.hpp"
#include "zorv_retrieval/retriever/vector_retriever/bm25_retriever.hpp"
#include "zorv_retrieval/retriever/vector_retriever/ensemble_retriever.hpp"
#include "zorv_retrieval/retriever/vector_retriever/pii_aware_retriever.hpp"

namespace zorv_retrieval::retriever::vector_retriever {

inline constexpr std::array<std::string_view, 4> exported_names{"BasicVectorRetriever", "BM25Retriever",
                                                                "EnsembleRetriever", "PIIAwareRetriever"};

}  // namespace zorv_retrieval::retriever::vector_retriever
