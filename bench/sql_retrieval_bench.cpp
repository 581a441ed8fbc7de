// SQL retrieval: the read-only check that guards every model-written statement, beside the parse
// that validation runs on the same statement anyway; and reading a result table through the SQLite
// store, beside a plain prepare-and-step loop that builds the same rows; and ordinary reading queries
// (joins, aggregates, full-text, R*Tree, JSON, text functions, LIKE and GLOB, collations) through the
// store and a plain loop.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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

// The same statement as SQL Server writes it (TOP in place of LIMIT).
const std::string kMssqlStatement =
    "WITH recent AS (SELECT customer_id, sum(amount) AS total FROM orders WHERE created_at > '2024-01-01' "
    "GROUP BY customer_id) -- spend per customer\n"
    "SELECT TOP 20 c.name, c.city, r.total FROM customers AS c JOIN recent AS r ON r.customer_id = c.id "
    "WHERE c.city IN ('Oslo', 'Lima', 'Pune') AND r.total > 100 ORDER BY r.total DESC";

void BM_CheckReadOnly(benchmark::State& state, const char* dialect) {
  const std::string& statement = std::string_view(dialect) == "mssql" ? kMssqlStatement : kStatement;
  for (auto _ : state) zorv_retrieval::utils::check_read_only(statement, dialect);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * statement.size()));
}
BENCHMARK_CAPTURE(BM_CheckReadOnly, sqlite, "sqlite");
BENCHMARK_CAPTURE(BM_CheckReadOnly, postgres, "postgres");
BENCHMARK_CAPTURE(BM_CheckReadOnly, mysql, "mysql");
BENCHMARK_CAPTURE(BM_CheckReadOnly, mssql, "mssql");
BENCHMARK_CAPTURE(BM_CheckReadOnly, oracle, "oracle");
BENCHMARK_CAPTURE(BM_CheckReadOnly, unknown_dialect, "");

// PostgreSQL text of about `bytes` bytes, one query whose IN list grows: the check's cost per byte
// stays flat as the text grows.
std::string long_postgres_query(std::size_t bytes) {
  std::string text =
      "SELECT c.name, sum(o.amount) AS total FROM customers AS c JOIN orders AS o ON o.customer_id = c.id "
      "WHERE o.id IN (0";
  for (int i = 1; text.size() + 40 < bytes; ++i) text += ", " + std::to_string(i);
  return text + ") GROUP BY c.name ORDER BY total DESC";
}

// And one sum of `bytes / 2` terms, the deepest tree per byte of text.
std::string deep_postgres_query(std::size_t bytes) {
  std::string text = "SELECT 1";
  while (text.size() + 2 <= bytes) text += "+1";
  return text;
}

void BM_CheckReadOnlyPostgresLong(benchmark::State& state, std::string (*make)(std::size_t)) {
  const std::string text = make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) zorv_retrieval::utils::check_read_only(text, "postgres");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_CheckReadOnlyPostgresLong, in_list, long_postgres_query)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CheckReadOnlyPostgresLong, deep_sum, deep_postgres_query)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 20)
    ->Unit(benchmark::kMicrosecond);

// The check's cost against the text's length, for the servers read by tokens: a select list of
// `range(0)` items at the top level, where every word is judged, and an IN list of as many values.
std::string long_statement(std::int64_t items) {
  std::string text = "SELECT c.id";
  for (std::int64_t i = 0; i < items; ++i)
    text += ", c.col" + std::to_string(i) + " AS a" + std::to_string(i);
  text += " FROM customers AS c WITH (NOLOCK) WHERE c.id IN (0";
  for (std::int64_t i = 0; i < items; ++i) text += ", " + std::to_string(i);
  return text + ") ORDER BY c.id";
}

void BM_CheckReadOnlyLength(benchmark::State& state, const char* dialect) {
  const std::string text = long_statement(state.range(0));
  for (auto _ : state) zorv_retrieval::utils::check_read_only(text, dialect);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_CheckReadOnlyLength, mysql, "mysql")->Range(16, 16384)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CheckReadOnlyLength, mssql, "mssql")->Range(16, 16384)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CheckReadOnlyLength, oracle, "oracle")->Range(16, 16384)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CheckReadOnlyLength, unknown_dialect, "")
    ->Range(16, 16384)
    ->Unit(benchmark::kMicrosecond);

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

namespace sql_retrieval_bench {

// Ordinary reading queries of a model over a small catalogue: a join, an aggregate, a full-text and
// an R*Tree search, JSON functions, the text functions a model uses most, LIKE, GLOB and the NOCASE and
// RTRIM collations. Each runs through the
// store and, as the reference, through a plain prepare-and-step loop on a connection holding the
// same tables.
const char* const kCatalogue =
    "CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT, city TEXT, profile TEXT);"
    "CREATE TABLE orders(id INTEGER PRIMARY KEY, customer_id INTEGER, amount REAL, note TEXT);"
    "CREATE INDEX orders_customer ON orders(customer_id);"
    "CREATE VIRTUAL TABLE notes USING fts5(body);"
    "CREATE VIRTUAL TABLE places USING rtree(id, min_x, max_x, min_y, max_y);"
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 2000)"
    " INSERT INTO customers SELECT x, ' name ' || x || ' ', CASE x % 3 WHEN 0 THEN 'Oslo' WHEN 1 THEN 'Lima'"
    " ELSE 'Pune' END, json_object('age', x % 90, 'tags', json_array('a', 'b', x)) FROM c;"
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 20000)"
    " INSERT INTO orders SELECT x, x % 2000 + 1, (x % 97) * 1.5, 'order ' || x || ' for delivery' FROM c;"
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 5000)"
    " INSERT INTO notes SELECT 'note ' || x || CASE x % 5 WHEN 0 THEN ' urgent delivery' ELSE ' routine' END"
    " FROM c;"
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 5000)"
    " INSERT INTO places SELECT x, x % 100, x % 100 + 1, x / 50, x / 50 + 1 FROM c;";

const char* const kOrdinaryQueries[] = {
    "SELECT c.city, count(*), sum(o.amount) FROM customers AS c JOIN orders AS o ON o.customer_id = c.id"
    " GROUP BY c.city ORDER BY 3 DESC",
    "SELECT customer_id, avg(amount) AS a FROM orders GROUP BY customer_id HAVING a > 70 ORDER BY a LIMIT 50",
    "SELECT rowid, snippet(notes, 0, '[', ']', '...', 5) FROM notes WHERE notes MATCH 'urgent' LIMIT 200",
    "SELECT id FROM places WHERE min_x >= 10 AND max_x <= 40 AND min_y >= 20 AND max_y <= 60",
    "SELECT json_extract(profile, '$.age'), profile ->> '$.tags[2]' FROM customers WHERE"
    " json_extract(profile, '$.age') > 80",
    "SELECT trim(name), replace(note, 'order', 'o'), instr(note, 'delivery') FROM orders JOIN customers"
    " ON customers.id = orders.customer_id WHERE orders.id <= 5000",
    "SELECT id, note FROM orders WHERE note LIKE '%12%delivery' OR note LIKE 'ORDER 7_'",
    "SELECT count(*) FROM orders WHERE note GLOB '*1[0-4]? for*'",
    "SELECT city, name FROM customers ORDER BY city COLLATE NOCASE, name COLLATE RTRIM LIMIT 100",
    "SELECT json_extract(profile, '$.age', '$.tags[0]'), json_set(profile, '$.seen', 1) FROM customers"
    " WHERE id <= 500",
};

void BM_OrdinaryQueryStore(benchmark::State& state) {
  auto store = std::make_shared<SQLiteDataStore>();
  store->execute_script(kCatalogue);
  const std::string sql = kOrdinaryQueries[state.range(0)];
  for (auto _ : state) {
    auto table = zorv_host::run(store->query(sql));
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK(BM_OrdinaryQueryStore)->DenseRange(0, 9)->Unit(benchmark::kMicrosecond);

void BM_OrdinaryQueryPlainLoop(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, kCatalogue, nullptr, nullptr, nullptr);
  const char* sql = kOrdinaryQueries[state.range(0)];
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    const int columns = sqlite3_column_count(statement);
    std::vector<DataFrame::Row> out;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      DataFrame::Row row;
      for (int c = 0; c < columns; ++c) {
        switch (sqlite3_column_type(statement, c)) {
          case SQLITE_INTEGER:
            row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(statement, c)));
            break;
          case SQLITE_FLOAT:
            row.emplace_back(sqlite3_column_double(statement, c));
            break;
          case SQLITE_NULL:
            row.emplace_back();
            break;
          default:
            row.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, c)),
                                         static_cast<std::size_t>(sqlite3_column_bytes(statement, c))));
        }
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    benchmark::DoNotOptimize(out);
  }
  sqlite3_close(db);
}
BENCHMARK(BM_OrdinaryQueryPlainLoop)->DenseRange(0, 9)->Unit(benchmark::kMicrosecond);

}  // namespace sql_retrieval_bench
