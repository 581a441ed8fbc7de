// SQL retrieval: the read-only check that guards every model-written statement, beside the parse
// that validation runs on the same statement anyway; and reading a result table through the SQLite
// store, beside a plain prepare-and-step loop that builds the same rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zorv_datastore/sql_data_store/sqlite_data_store.hpp"
#include "zorv_host/event_loop.hpp"
#include "zorv_retrieval/utils/sql_utils.hpp"

namespace sql_retrieval_bench {

using zorv_datastore::sql_data_store::DataFrame;
using zorv_datastore::sql_data_store::SQLiteDataStore;

// A typical generated statement: about 300 bytes with a join, literals, a comment and a CTE.
const std::string kStatement =
    "WITH recent AS (SELECT customer_id, sum(amount) AS total FROM orders WHERE created_at > '2024-01-01' "
    "GROUP BY customer_id) -- spend per customer\n"
    "SELECT c.name, c.city, r.total FROM customers AS c JOIN recent AS r ON r.customer_id = c.id "
    "WHERE c.city IN ('Oslo', 'Lima', 'Pune') AND r.total > 100 ORDER BY r.total DESC LIMIT 20";

void BM_CheckReadOnly(benchmark::State& state, const char* dialect) {
  for (auto _ : state) zorv_retrieval::utils::check_read_only(kStatement, dialect);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStatement.size()));
}
BENCHMARK_CAPTURE(BM_CheckReadOnly, sqlite, "sqlite");
BENCHMARK_CAPTURE(BM_CheckReadOnly, postgres, "postgres");
BENCHMARK_CAPTURE(BM_CheckReadOnly, unknown_dialect, "");

// Reference: the parse of the same statement.
void BM_ValidateQuery(benchmark::State& state, const char* dialect) {
  for (auto _ : state) zorv_retrieval::utils::validate_query(kStatement, dialect);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStatement.size()));
}
BENCHMARK_CAPTURE(BM_ValidateQuery, sqlite, "sqlite");
BENCHMARK_CAPTURE(BM_ValidateQuery, postgres, "postgres");

std::string select_rows(int rows) {
  return "SELECT id, name, score FROM t WHERE id <= " + std::to_string(rows);
}

std::string make_table_script(int rows) {
  return "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL);"
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT " +
         std::to_string(rows) + ") INSERT INTO t SELECT x, 'name-' || x, x * 0.5 FROM c;";
}

void BM_SQLiteStoreQuery(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  auto store = std::make_shared<SQLiteDataStore>();
  store->execute_script(make_table_script(rows));
  const std::string sql = select_rows(rows);
  for (auto _ : state) {
    auto table = zorv_host::run(store->query(sql));
    benchmark::DoNotOptimize(table);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_SQLiteStoreQuery)->Arg(10)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// Reference: prepare, step and copy the same rows into the same row type, with no event loop.
void BM_PlainSQLiteLoop(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, make_table_script(rows).c_str(), nullptr, nullptr, nullptr);
  const std::string sql = select_rows(rows);
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    std::vector<DataFrame::Row> out;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      DataFrame::Row row;
      row.reserve(3);
      row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(statement, 0)));
      row.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(statement, 1))));
      row.emplace_back(sqlite3_column_double(statement, 2));
      out.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    auto table = std::make_shared<DataFrame>(std::vector<std::string>{"id", "name", "score"}, std::move(out));
    benchmark::DoNotOptimize(table);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_PlainSQLiteLoop)->Arg(10)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace sql_retrieval_bench
