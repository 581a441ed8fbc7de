#include "zorv_datastore/sql_data_store/data_frame.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zorv_host/testing/errors.hpp"

namespace zorv_datastore::sql_data_store {
namespace {

using zorv_host::Value;

TEST(DataFrame, TextFormAlignsColumnsByCharacters) {
  DataFrame table({"id", "name", "score"}, {{1, "ann", 2.5}, {10, "zoë", Value()}});
  EXPECT_EQ(table.type_name(), "DataFrame");
  EXPECT_EQ(table.to_string(),
            "id  name  score\n"
            "1   ann   2.5\n"
            "10  zoë   None");
  EXPECT_EQ(zorv_host::repr(Value(std::make_shared<DataFrame>(table))), table.to_string());
  EXPECT_EQ(DataFrame({"only"}, {}).to_string(), "only");
  EXPECT_EQ(DataFrame().to_string(), "");
}

TEST(DataFrame, RecordsFormKeepsColumnOrderAndCellTypes) {
  DataFrame table({"b", "a"}, {{Value(), 1.0}, {"x", 2}});
  EXPECT_EQ(table.to_records().dump(), R"([{"b":null,"a":1.0},{"b":"x","a":2}])");
  // A repeated name keeps its first position and the last column's cell.
  EXPECT_EQ(DataFrame({"a", "b", "a"}, {{1, 2, 3}}).to_records().dump(), R"([{"a":3,"b":2}])");
  EXPECT_EQ(DataFrame({"a"}, {}).to_records().dump(), "[]");
}

TEST(DataFrame, RowsMustMatchTheColumns) {
  try {
    DataFrame({"a", "b"}, {{1, 2}, {3}});
    FAIL() << "no error";
  } catch (const zorv_host::ValueError& error) {
    EXPECT_STREQ(error.what(), "Row 1 has 1 cells; the table has 2 columns.");
  }
}

}  // namespace
}  // namespace zorv_datastore::sql_data_store
