#include "zorv_datastore/sql_data_store/data_frame.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

#include "zorv_host/text.hpp"

namespace zorv_datastore::sql_data_store {
namespace {

// Characters in `text`; a malformed byte counts as one.
std::size_t width(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    text.remove_prefix(zorv_host::decode_utf8(text).size);
    ++count;
  }
  return count;
}

}  // namespace

DataFrame::DataFrame(std::vector<std::string> columns, std::vector<Row> rows)
    : columns_(std::move(columns)), rows_(std::move(rows)) {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].size() != columns_.size()) {
      throw zorv_host::ValueError("Row " + std::to_string(i) + " has " + std::to_string(rows_[i].size()) +
                                  " cells; the table has " + std::to_string(columns_.size()) + " columns.");
    }
  }
}

std::string DataFrame::to_string() const {
  if (columns_.empty()) return "";
  std::vector<std::vector<std::string>> lines;
  lines.reserve(rows_.size() + 1);
  lines.push_back(columns_);
  for (const Row& row : rows_) {
    std::vector<std::string> cells;
    cells.reserve(row.size());
    for (const auto& cell : row) cells.push_back(zorv_host::str(cell));
    lines.push_back(std::move(cells));
  }
  std::vector<std::size_t> widths(columns_.size(), 0);
  for (const auto& line : lines) {
    for (std::size_t c = 0; c < line.size(); ++c) widths[c] = std::max(widths[c], width(line[c]));
  }
  std::string text;
  for (std::size_t l = 0; l < lines.size(); ++l) {
    if (l > 0) text += '\n';
    std::string line;
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      if (c > 0) line += "  ";
      line += lines[l][c];
      if (c + 1 < columns_.size()) line.append(widths[c] - width(lines[l][c]), ' ');
    }
    line.erase(line.find_last_not_of(' ') + 1);
    text += line;
  }
  return text;
}

zorv_host::Json DataFrame::to_records() const {
  zorv_host::Json records = zorv_host::Json::array();
  for (const Row& row : rows_) {
    zorv_host::Json record = zorv_host::Json::object();
    for (std::size_t c = 0; c < columns_.size(); ++c) record[columns_[c]] = row[c].to_json();
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace zorv_datastore::sql_data_store
