#pragma once
// The chunk processor package: de-duplication and merging of adjacent chunks.

#include <array>
#include <string_view>

#include "zorv_retrieval/chunk_processor/dedupe_chunk_processor.hpp"
#include "zorv_retrieval/chunk_processor/merging_chunk_processor.hpp"

namespace zorv_retrieval::chunk_processor {

inline constexpr std::array<std::string_view, 2> exported_names{"DedupeChunkProcessor",
                                                                "MergingChunkProcessor"};

}  // namespace zorv_retrieval::chunk_processor
