#pragma once
// Names shared by every component that reads or writes chunk metadata.

#include <string_view>

namespace zorv_core {

// Metadata keys under which a chunk holds the ids of its neighbours in the source document.
struct DefaultChunkMetadata {
  static constexpr std::string_view PREV_CHUNK_ID = "prev_chunk_id";
  static constexpr std::string_view NEXT_CHUNK_ID = "next_chunk_id";
};

}  // namespace zorv_core
