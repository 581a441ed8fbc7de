// What one query of the SQLite store may hold: the copy of its result, its memory in SQLite whatever
// other threads run, and its temporary files whatever the owner set.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "zorv_datastore/sql_data_store/sqlite_data_store.hpp"
#include "zorv_host/event_loop.hpp"
#include "zorv_host/testing/errors.hpp"
#include "zorv_host/testing/process.hpp"
#include "zorv_host/testing/timing.hpp"

namespace zorv_datastore::sql_data_store {
namespace budget_test {
namespace {

using namespace std::chrono_literals;
using zorv_host::testing::expect_clean_exit;
using zorv_host::testing::kMeasuresMemory;
using zorv_host::testing::kNoTimeLimit;
using zorv_host::testing::message_of;
using zorv_host::testing::peak_growth_mib;
using zorv_host::testing::reset_peak;
using zorv_host::testing::written_bytes;

std::string numbers(int rows) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT " + std::to_string(rows) +
         ") ";
}

std::string select_repeated(const std::string& cell, int columns) {
  std::string sql = "SELECT " + cell;
  for (int c = 1; c < columns; ++c) sql += ", " + cell;
  return sql;
}

const std::string kMemoryRefusal64 =
    "The query's memory exceeds the store's limit of 67108864 bytes (max_query_memory_bytes)";

TEST(SQLiteStoreBudget, EachCellCountsWhatItsCopyCosts) {
  // Cells without bytes (empty texts, NULLs, numbers) still cost a value object each: a result of
  // many of them is refused, where their bytes alone would have passed.
  SQLiteDataStore store(":memory:", {.max_result_bytes = 1 << 20, .max_duration = kNoTimeLimit});
  struct Case {
    std::string sql;
    bool refused;
  };
  const Case cases[] = {
      {numbers(1000) + select_repeated("''", 100) + " FROM n", true},       // 100,000 cells, 0 bytes
      {numbers(1000) + select_repeated("NULL", 100) + " FROM n", true},     // 800,000 bytes as numbers
      {numbers(1000) + select_repeated("i", 30) + " FROM n", true},         // 240,000 bytes as numbers
      {numbers(100) + select_repeated("''", 100) + " FROM n", false},       // 10,000 cells
      {numbers(1000) + "SELECT i, '', 1.5, NULL FROM n", false},            // 4,000 cells
      {"SELECT " + std::string("printf('%.500000c', 'a')"), false},         // one long text
      {"SELECT printf('%.600000c', 'a'), printf('%.600000c', 'a')", true},  // its bytes past the budget
  };
  for (const Case& c : cases) {
    if (c.refused) {
      EXPECT_EQ(message_of<SQLError>(store.query(c.sql)),
                "The query's result exceeds the store's limit of 1048576 bytes")
          << c.sql.substr(0, 120);
    } else {
      EXPECT_NO_THROW(zorv_host::run(store.query(c.sql))) << c.sql.substr(0, 120);
    }
  }
}

TEST(SQLiteStoreBudget, AWideEmptyResultIsRefusedWithinTheResultBudget) {
  // 2000 columns of '' on 20,000 rows: 40 million cells of no bytes, about 1.6 GB once copied. The
  // default result budget (64 MiB) refuses it after about a thousand rows.
  expect_clean_exit([] {
    SQLiteDataStore store(":memory:", {.max_duration = kNoTimeLimit});
    const std::string sql = numbers(20'000) + select_repeated("''", 2000) + " FROM n";
    const long before = reset_peak();
    const std::string error = message_of<SQLError>(store.query(sql));
    const long growth = peak_growth_mib(before);
    std::cout << "peak resident growth: " << growth << " MiB\n";
    int failures = 0;
    if (error != "The query's result exceeds the store's limit of 67108864 bytes") {
      std::cerr << error << "\n";
      ++failures;
    }
    if (kMeasuresMemory && growth > 200) ++failures;
    return failures;
  });
}

TEST(SQLiteStoreBudget, SorterThreadsOfTheOwnerDoNotLiftTheTemporaryFileBudget) {
  // With the owner's `PRAGMA threads = 4`, an endless sort still ends at its temporary-file budget,
  // having written about that much; the owner's own sort with threads still runs.
  expect_clean_exit([] {
    SQLiteDataStore store(":memory:", {.max_duration = kNoTimeLimit});
    store.execute_script(
        "PRAGMA threads = 4; CREATE TABLE t AS " + numbers(200'000) +
        "SELECT i, randomblob(200) AS b FROM n; CREATE TABLE sorted AS SELECT i FROM t ORDER BY b");
    const long before = written_bytes();
    const std::string error = message_of<SQLError>(
        store.query("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT zeroblob(100000) "
                    "|| x'01' AS b FROM n ORDER BY b"));
    const long written_mib = (written_bytes() - before) >> 20;
    std::cout << error << "; MiB written: " << written_mib << "\n";
    int failures = 0;
    if (error !=
        "The query's temporary files exceed the store's limit of 268435456 bytes "
        "(max_query_memory_bytes)") {
      ++failures;
    }
    if (written_mib > 300) ++failures;
    if (zorv_host::run(store.query("SELECT count(*) FROM sorted"))->rows() !=
        std::vector<DataFrame::Row>{{200'000}})
      ++failures;
    return failures;
  });
}

TEST(SQLiteStoreBudget, AQueryKeepsItsMemoryBudgetWhileALargerOneRunsOnAnotherThread) {
  // A query with a 2 GB budget steps on another thread for as long as this one runs. The 64 MB
  // query would hold several hundred megabytes in its DISTINCT table; it is refused at its own
  // budget, and the process grows by about that much. Neither store has a time limit: only the
  // budget may end the 64 MB query, and only this test the larger one.
  expect_clean_exit([] {
    std::atomic<bool> large_stepping = false;
    std::atomic<bool> done = false;
    std::string large_error;
    std::thread large([&] {
      SQLiteDataStore store(":memory:",
                            {.max_duration = kNoTimeLimit, .max_query_memory_bytes = std::size_t{2} << 30});
      auto query = [&]() -> zorv_host::Task<void> {
        large_stepping = true;
        co_await store.query(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
      };
      auto until_done = [&]() -> zorv_host::Task<void> {
        while (!done) co_await zorv_host::sleep(1ms);
        throw zorv_host::RuntimeError("done");
      };
      std::vector<zorv_host::Task<void>> tasks;
      tasks.push_back(query());
      tasks.push_back(until_done());
      large_error =
          zorv_host::testing::error_of([&] { zorv_host::run(zorv_host::gather(std::move(tasks))); });
    });
    while (!large_stepping) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);

    SQLiteDataStore store(":memory:",
                          {.max_duration = kNoTimeLimit, .max_query_memory_bytes = std::size_t{64} << 20});
    store.execute_script("PRAGMA temp_store = MEMORY");
    const long before = reset_peak();
    // Keys of about 800 bytes: 500,000 of them make some 400 MB.
    const std::string error = message_of<SQLError>(store.query(
        numbers(500'000) + "SELECT count(*) FROM (SELECT DISTINCT i || hex(randomblob(400)) FROM n)"));
    const long growth = peak_growth_mib(before);
    done = true;
    large.join();
    std::cout << error << "; peak resident growth: " << growth << " MiB; the large query: " << large_error
              << "\n";
    int failures = 0;
    if (error != kMemoryRefusal64) ++failures;
    if (kMeasuresMemory && growth > 160) ++failures;
    // The large query stepped until it was told to stop.
    if (large_error != "RuntimeError: done") ++failures;
    return failures;
  });
}

}  // namespace
}  // namespace budget_test
}  // namespace zorv_datastore::sql_data_store
