/*
 * Table-driven check that flatten_str_dict keeps strings and all-string lists in order and drops
 * every other value.
 */
#include "zorv_retrieval/utils/dict_utils.hpp"

#include <gtest/gtest.h>

namespace zorv_retrieval::utils {
namespace {

using zorv_host::Dict;
using zorv_host::List;
using zorv_host::Value;
using Strings = std::vector<std::string>;

TEST(FlattenStrDict, TakesStringsAndAllStringListsInOrderAndSkipsTheRest) {
  struct Case {
    Dict data;
    Strings expected;
  };
  // The last case shows that a list holding a list, and numbers, booleans, None and dictionaries,
  // each yield nothing.
  const Case cases[] = {
      {Dict{}, {}},
      {Dict{{"a", "x"}, {"b", List{"y", "z"}}, {"c", ""}}, {"x", "y", "z", ""}},
      {Dict{{"empty", List{}}, {"a", "x"}}, {"x"}},
      // One non-string item drops the whole list.
      {Dict{{"mixed", List{"keep?", 3}}, {"a", "x"}}, {"x"}},
      {Dict{{"n", 3},
            {"f", 2.5},
            {"b", true},
            {"none", Value()},
            {"d", Dict{{"k", "v"}}},
            {"nested", List{Value(List{"x"})}}},
       {}},
  };
  // The repr of the dictionary names the failing case.
  for (const auto& c : cases)
    EXPECT_EQ(flatten_str_dict(c.data), c.expected) << zorv_host::repr(Value(c.data));
}

}  // namespace
}  // namespace zorv_retrieval::utils
