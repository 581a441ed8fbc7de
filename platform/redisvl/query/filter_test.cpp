/*
 * Checks the exact text each operator prints, that escaping keeps hostile values and dotted field
 * names as single literals, and that empty names, empty values, empty lists and NaN bounds throw
 * ValueError.
 */
#include "redisvl/query/filter.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace redisvl::query::filter {
namespace {

TEST(RedisFilter, TestsPrintAsQueryText) {
  const double inf = std::numeric_limits<double>::infinity();
  // Each pair holds an expression and the query text it must print.
  const std::vector<std::pair<FilterExpression, std::string>> cases = {
      {Tag("genre") == "drama", "@genre:{drama}"},
      {Tag("genre") == std::vector<std::string>{"drama", "comedy"}, "@genre:{drama|comedy}"},
      {Tag("genre") != "drama", "(-@genre:{drama})"},
      {Num("year") == 2020, "@year:[2020 2020]"},
      {Num("year") != 2020.5, "(-@year:[2020.5 2020.5])"},
      {Num("year") > 2020, "@year:[(2020 +inf]"},
      {Num("year") >= 2020, "@year:[2020 +inf]"},
      {Num("year") < 2020, "@year:[-inf (2020]"},
      {Num("year") <= inf, "@year:[-inf +inf]"},
      {(Tag("a") == "x") & (Num("n") < 3), "(@a:{x} @n:[-inf (3])"},
      {(Tag("a") == "x") | (Tag("b") == "y"), "(@a:{x} | @b:{y})"},
      {((Tag("a") == "x") | (Tag("b") == "y")) & (Tag("c") == "z"), "((@a:{x} | @b:{y}) @c:{z})"},
  };
  for (const auto& [expression, text] : cases) EXPECT_EQ(expression.str(), text);
}

TEST(RedisFilter, ValuesAndFieldsCannotChangeTheQuery) {
  // Spaces, braces, the pipe, "@" and ":" all get backslashes, so the value can neither close the
  // tag set nor start a new field test.
  EXPECT_EQ((Tag("entities") == "a} | @secret:{b").str(), R"(@entities:{a\}\ \|\ \@secret\:\{b})");
  // The bytes of "ë" are past ASCII and stay as written, while "." and "'" are escaped.
  EXPECT_EQ((Tag("meta.data") == "Zoë O'Neil").str(), R"(@meta\.data:{Zoë\ O\'Neil})");
  EXPECT_EQ((Tag("x") == R"(back\slash)").str(), R"(@x:{back\\slash})");
  EXPECT_EQ((Tag("x") == "x").repr(), "FilterExpression('@x:{x}')");
}

TEST(RedisFilter, RefusesWhatHasNoQueryText) {
  EXPECT_THROW(Tag(""), zorv_host::ValueError);
  // (void) discards the result; the throw comes from tag_set's empty-value check.
  EXPECT_THROW((void)(Tag("x") == ""), zorv_host::ValueError);
  EXPECT_THROW((void)(Tag("x") == std::vector<std::string>{}), zorv_host::ValueError);
  EXPECT_THROW((void)(Num("n") > std::numeric_limits<double>::quiet_NaN()), zorv_host::ValueError);
}

}  // namespace
}  // namespace redisvl::query::filter
