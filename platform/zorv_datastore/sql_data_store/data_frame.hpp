#pragma once
// The result table of an SQL query: column names in select order and rows of host values.

#include <memory>
#include <string>
#include <vector>

#include "zorv_host/value.hpp"

namespace zorv_datastore::sql_data_store {

// An immutable table. Cells are host values: SQL NULL is None, integers are int, reals are float,
// text is str and a blob is its lower-case hexadecimal text.
//
// Thread-safe for reading; a table is shared (`DataFramePtr`) and never changed after it is built.
class DataFrame : public zorv_host::Object {
 public:
  using Row = std::vector<zorv_host::Value>;

  DataFrame() = default;
  // ValueError when a row's length differs from the number of columns.
  DataFrame(std::vector<std::string> columns, std::vector<Row> rows);

  std::string type_name() const override { return "DataFrame"; }

  const std::vector<std::string>& columns() const noexcept { return columns_; }
  const std::vector<Row>& rows() const noexcept { return rows_; }
  bool empty() const noexcept { return rows_.empty(); }

  // The text form: a header line with the column names, then one line per row, each column
  // left-aligned to its widest cell (counted in characters) and columns two spaces apart; cells
  // show the host's `str` of their value. Trailing spaces are trimmed. "" for a table without
  // columns.
  std::string to_string() const;
  // The host's display of the table is its text form.
  std::string repr() const override { return to_string(); }

  // The records form: a JSON array with one object per row, column name to cell. Where a name
  // repeats among the columns, the object keeps the name once, with the last such column's cell.
  zorv_host::Json to_records() const;

  friend bool operator==(const DataFrame& a, const DataFrame& b) {
    return a.columns_ == b.columns_ && a.rows_ == b.rows_;
  }

 private:
  std::vector<std::string> columns_;
  std::vector<Row> rows_;
};

using DataFramePtr = std::shared_ptr<DataFrame>;

}  // namespace zorv_datastore::sql_data_store
