/*
 * Checks the exact text of one chunk's event entry, including "None" for a missing score and where
 * long content is cut.
 */
#include "zorv_core/utils/chunk_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorv_core::utils {
namespace {

TEST(FormatChunkMessageTest, ShowsRankIdScoreAndContent) {
  EXPECT_EQ(format_chunk_message(schema::Chunk("a", "some text", {}, 0.5), 1),
            "\nRank: 1\nID: a\nScore: 0.5\nContent: some text");
  EXPECT_EQ(format_chunk_message(schema::Chunk("b", ""), 12), "\nRank: 12\nID: b\nScore: None\nContent: ");
}

TEST(FormatChunkMessageTest, CutsLongContentOnCodePoints) {
  std::string exact;
  // Two hundred two-byte code points fill the limit exactly in 400 bytes, so no "..." follows; the
  // euro sign is the 201st, so it and the tail are cut and "..." is added.
  for (std::size_t i = 0; i < CHUNK_MESSAGE_MAX_CONTENT; ++i) exact += "\u00e9";  // two bytes each
  const std::string prefix = "\nRank: 1\nID: x\nScore: None\nContent: ";
  EXPECT_EQ(format_chunk_message(schema::Chunk("x", exact), 1), prefix + exact);
  EXPECT_EQ(format_chunk_message(schema::Chunk("x", exact + "\u20ac tail"), 1), prefix + exact + "...");
}

}  // namespace
}  // namespace zorv_core::utils
