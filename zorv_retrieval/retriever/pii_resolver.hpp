#pragma once
// The PII resolver package. `BasePIIResolver` is reached through pii_resolver/base.hpp.

#include <array>
#include <string_view>

#include "zorv_retrieval/retriever/pii_resolver/base.hpp"
#include "zorv_retrieval/retriever/pii_resolver/metadata_pii_resolver.hpp"

namespace zorv_retrieval::retriever::pii_resolver {

inline constexpr std::array<std::string_view, 2> exported_names{"MetadataPIIResolver", "AnonymizationResult"};

}  // namespace zorv_retrieval::retriever::pii_resolver
