#pragma once
// How one chunk reads in an event text.

#include <cstddef>
#include <string>

#include "zorv_core/schema/chunk.hpp"

namespace zorv_core::utils {

// Content longer than this many code points is cut in an event text and marked with "...".
inline constexpr std::size_t CHUNK_MESSAGE_MAX_CONTENT = 200;

// One chunk's entry in an event text; `rank` counts from 1. The entry starts with a line break so
// that entries appended directly after a headline, and after each other, read one field a line:
//
//   "\nRank: 1\nID: a\nScore: 0.5\nContent: some text"
//
// The score reads "None" when the chunk has none. Content is shown as is, cut after
// CHUNK_MESSAGE_MAX_CONTENT code points (never inside a UTF-8 sequence) with "..." appended.
std::string format_chunk_message(const schema::Chunk& chunk, int rank);

}  // namespace zorv_core::utils
