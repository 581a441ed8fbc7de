#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_host/errors.hpp"
#include "zorv_retrieval/utils/sql_utils.hpp"

namespace zorv_retrieval::utils::reading_query_tables {
namespace {

// Queries as text-to-SQL models write them, one table per server. scripts/confirm_reading_queries.sh runs
// the PostgreSQL and MySQL tables on real servers and parses the SQL Server and Oracle tables with
// a second parser. The check must let every one of them through.
//
// A table file holds its queries one after another, each preceded by a line holding only
// "-- next query"; text before the first such line is the file's header. A query may hold
// semicolons, comments and blank lines of its own.
constexpr std::string_view kSeparator = "-- next query";
constexpr std::size_t kMinimumQueries = 100;

std::string trimmed(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

std::vector<std::string> load_queries(std::string_view server) {
  const std::string path =
      std::string(ZORV_SQL_TESTDATA_DIR) + "/reading_queries_" + std::string(server) + ".sql";
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.is_open()) << "cannot open " << path;
  std::vector<std::string> queries;
  std::string current;
  bool in_query = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == kSeparator) {
      if (in_query) queries.push_back(trimmed(current));
      current.clear();
      in_query = true;
    } else if (in_query) {
      current += line;
      current += '\n';
    }
  }
  if (in_query) queries.push_back(trimmed(current));
  return queries;
}

struct Table {
  std::string_view server;   // the file's name part
  std::string_view dialect;  // as check_read_only is called
};

void PrintTo(const Table& table, std::ostream* out) { *out << table.dialect; }

class ReadingQueries : public testing::TestWithParam<Table> {};

TEST_P(ReadingQueries, EveryQueryPasses) {
  const Table& table = GetParam();
  const std::vector<std::string> queries = load_queries(table.server);
  EXPECT_GE(queries.size(), kMinimumQueries) << table.server;

  std::set<std::string> seen;
  std::size_t refused = 0;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const std::string& query = queries[i];
    EXPECT_FALSE(query.empty()) << table.server << ": query " << i + 1 << " is empty";
    EXPECT_TRUE(seen.insert(query).second)
        << table.server << ": query " << i + 1 << " repeats an earlier one";
    try {
      check_read_only(query, table.dialect);
    } catch (const zorv_host::Exception& error) {
      ++refused;
      ADD_FAILURE() << table.dialect << " query " << i + 1 << ":\n"
                    << query << "\n -> " << error.kind() << ": " << error.message();
    }
  }
  EXPECT_EQ(refused, 0U) << table.dialect << ": " << refused << " of " << queries.size()
                         << " queries refused";
}

std::string server_name(const testing::TestParamInfo<Table>& table) {
  return std::string(table.param.server);
}

INSTANTIATE_TEST_SUITE_P(Servers, ReadingQueries,
                         testing::Values(Table{"postgres", "postgres"}, Table{"mysql", "mysql"},
                                         Table{"mssql", "mssql"}, Table{"oracle", "oracle"}),
                         server_name);

}  // namespace
}  // namespace zorv_retrieval::utils::reading_query_tables
