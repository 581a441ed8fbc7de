#include "zorv_core/schema/chunk.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zorv_core::schema {
namespace {

TEST(ChunkTest, ReprShowsEveryField) {
  Chunk scored("a", "it's", zorv_host::Json{{"k", 1}, {"tags", zorv_host::Json::array({"x"})}}, 0.5);
  EXPECT_EQ(scored.repr(), R"(Chunk(id='a', content="it's", metadata={'k': 1, 'tags': ['x']}, score=0.5))");
  Chunk unscored("b", "text");
  EXPECT_EQ(unscored.repr(), "Chunk(id='b', content='text', metadata={}, score=None)");
}

}  // namespace
}  // namespace zorv_core::schema
