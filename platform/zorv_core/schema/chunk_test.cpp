/*
 * Checks that repr shows all four fields and that absent or null metadata becomes an empty JSON
 * object.
 */
#include "zorv_core/schema/chunk.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zorv_core::schema {
namespace {

TEST(ChunkTest, ReprShowsEveryField) {
  Chunk scored("a", "it's", zorv_host::Json{{"k", 1}, {"tags", zorv_host::Json::array({"x"})}}, 0.5);
  // The apostrophe in "it's" makes repr_string use double quotes.
  EXPECT_EQ(scored.repr(), R"(Chunk(id='a', content="it's", metadata={'k': 1, 'tags': ['x']}, score=0.5))");
  Chunk unscored("b", "text");
  EXPECT_EQ(unscored.repr(), "Chunk(id='b', content='text', metadata={}, score=None)");
}

TEST(ChunkTest, MetadataLeftOutOrNullIsAnEmptyObject) {
  const zorv_host::Json empty_braces = {};  // what `make_chunk(id, text, {})` passes: a null Json
  ASSERT_TRUE(empty_braces.is_null());
  // Three routes must each end as {}: the default argument, a null Json, and nullptr passed
  // straight to the constructor.
  for (const auto& chunk : {make_chunk("a", "text"), make_chunk("b", "text", empty_braces),
                            std::make_shared<Chunk>("c", "text", nullptr)}) {
    EXPECT_TRUE(chunk->metadata.is_object()) << chunk->id;
    EXPECT_TRUE(chunk->metadata.empty()) << chunk->id;
  }
  // A non-empty object passes through unchanged.
  EXPECT_EQ(make_chunk("d", "text", {{"k", 1}})->metadata, (zorv_host::Json{{"k", 1}}));
}

}  // namespace
}  // namespace zorv_core::schema
