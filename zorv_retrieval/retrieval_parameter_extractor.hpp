#pragma once
// The retrieval-parameter-extractor package: the language-model extractor. The base is reached
// through "zorv_retrieval/retrieval_parameter_extractor/retrieval_parameter_extractor.hpp" and the
// default rules through their own headers under "retrieval_parameter_extractor/validator/".

#include <array>
#include <string_view>

#include "zorv_retrieval/retrieval_parameter_extractor/lm_based_retrieval_parameter_extractor.hpp"

namespace zorv_retrieval::retrieval_parameter_extractor {

inline constexpr std::array<std::string_view, 1> exported_names{"LMBasedRetrievalParameterExtractor"};

}  // namespace zorv_retrieval::retrieval_parameter_extractor
