#include "zorv_datastore/sql_data_store/sqlite_data_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "zorv_host/event_loop.hpp"
#include "zorv_host/testing/errors.hpp"

namespace zorv_datastore::sql_data_store {
namespace {

using namespace std::chrono_literals;
using zorv_host::List;
using zorv_host::Value;
using zorv_host::testing::message_of;

constexpr const char* kSchema =
    "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT, height REAL, photo BLOB);"
    "INSERT INTO people VALUES (1, 'ann', 1.5, x'00ff10'), (2, 'bob', NULL, NULL);";

std::shared_ptr<SQLiteDataStore> people_store() {
  auto store = std::make_shared<SQLiteDataStore>();
  store->execute_script(kSchema);
  return store;
}

std::string refusal(const std::string& sql) {
  auto store = people_store();
  return message_of<SQLError>(store->query(sql));
}

TEST(SQLiteDataStore, QueryReturnsColumnsInSelectOrderAndHostValues) {
  auto store = people_store();
  EXPECT_EQ(store->type_name(), "SQLiteDataStore");
  EXPECT_EQ(store->dialect(), "sqlite");
  DataFramePtr table =
      zorv_host::run(store->query("SELECT photo, name AS who, height, id FROM people ORDER BY id"));
  EXPECT_EQ(table->columns(), (std::vector<std::string>{"photo", "who", "height", "id"}));
  EXPECT_EQ(table->rows(),
            (std::vector<DataFrame::Row>{{"00ff10", "ann", 1.5, 1}, {Value(), "bob", Value(), 2}}));

  // A trailing semicolon and comments are no second statement; an empty result keeps its columns.
  table = zorv_host::run(store->query("SELECT id FROM people WHERE id > 5; -- none\n /* done */ ;"));
  EXPECT_EQ(table->columns(), std::vector<std::string>{"id"});
  EXPECT_TRUE(table->empty());
}

TEST(SQLiteDataStore, ErrorsCarrySQLiteText) {
  auto store = people_store();
  EXPECT_EQ(message_of<SQLError>(store->query("SELECT x FROM people")), "no such column: x");
  EXPECT_EQ(message_of<SQLError>(store->query("SELECT * FROM nowhere")), "no such table: nowhere");
  EXPECT_EQ(message_of<SQLError>(store->query("SELEC 1")), "near \"SELEC\": syntax error");
  // A failure while stepping, after the statement prepared.
  EXPECT_EQ(message_of<SQLError>(store->query("SELECT abs(-9223372036854775807 - 1)")), "integer overflow");
  EXPECT_EQ(message_of<SQLError>([&]() -> zorv_host::Task<void> {
              store->execute_script("CREATE TABLE people(id)");
              co_return;
            }()),
            "table people already exists");
}

TEST(SQLiteDataStore, QueryRunsOnlyOneReadOnlyStatement) {
  const std::string prefix = "Only one read-only SQL statement may run: ";
  struct Case {
    std::string sql;
    std::string reason;
  };
  const Case cases[] = {
      {"DROP TABLE people", "the statement is not read-only"},
      {"DELETE FROM people", "the statement is not read-only"},
      {"INSERT INTO people(id) VALUES (3) RETURNING id", "the statement is not read-only"},
      {"CREATE TEMP TABLE t AS SELECT 1", "the statement is not read-only"},
      {"WITH d AS (SELECT 1) UPDATE people SET name = 'x'", "the statement is not read-only"},
      {"VACUUM", "the statement is not read-only"},
      // SQLite deems these read-only; they change the connection or touch files.
      {"ATTACH ':memory:' AS other", "the statement is not read-only (ATTACH)"},
      {"DETACH main", "the statement is not read-only (DETACH)"},
      {"PRAGMA writable_schema = 1", "the statement is not read-only (PRAGMA)"},
      {"BEGIN", "the statement is not read-only (transaction control)"},
      {"SAVEPOINT a", "the statement is not read-only (transaction control)"},
      {"SELECT load_extension('x')", "the statement is not read-only (load_extension())"},
      // A second statement is refused, never dropped, whatever it is.
      {"SELECT 1; DELETE FROM people", "the text holds more than one statement"},
      {"SELECT 1; SELECT 2", "the text holds more than one statement"},
      {"SELECT 1; garbage", "the text holds more than one statement"},
      {std::string("SELECT 1;\0DELETE FROM people", 28), "the text contains a NUL character"},
      {"", "the text holds no statement"},
      {"  -- nothing\n;", "the text holds no statement"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.sql), prefix + c.reason) << c.sql;

  // Nothing ran: the table is whole and the connection is as it was.
  auto store = people_store();
  for (const Case& c : cases) (void)message_of<SQLError>(store->query(c.sql));
  EXPECT_EQ(zorv_host::run(store->query("SELECT count(*) AS n FROM people"))->rows(),
            (std::vector<DataFrame::Row>{{2}}));
  EXPECT_TRUE(
      zorv_host::run(store->query("SELECT name FROM pragma_database_list WHERE name = 'other'"))->empty());
  EXPECT_NO_THROW(store->execute_script("BEGIN; COMMIT;"));  // no transaction was left open
}

TEST(SQLiteDataStore, ReadingSchemaAndTableFunctionsIsAllowed) {
  auto store = people_store();
  EXPECT_EQ(zorv_host::run(store->query("SELECT name FROM pragma_table_info('people') ORDER BY cid"))->rows(),
            (std::vector<DataFrame::Row>{{"id"}, {"name"}, {"height"}, {"photo"}}));
  EXPECT_EQ(zorv_host::run(store->query("SELECT value FROM json_each('[3,4]')"))->rows(),
            (std::vector<DataFrame::Row>{{3}, {4}}));
  EXPECT_EQ(zorv_host::run(store->query("SELECT name FROM sqlite_master"))->rows(),
            (std::vector<DataFrame::Row>{{"people"}}));
  EXPECT_EQ(
      zorv_host::run(store->query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 3) "
                                  "SELECT x FROM c"))
          ->rows(),
      (std::vector<DataFrame::Row>{{1}, {2}, {3}}));
  // The owner's scripts are not restricted.
  store->execute_script("PRAGMA user_version = 7; CREATE TABLE more(a)");
  EXPECT_EQ(zorv_host::run(store->query("SELECT count(*) FROM more"))->rows(),
            (std::vector<DataFrame::Row>{{0}}));
}

TEST(SQLiteDataStore, ScriptStopsAtTheFirstErrorAndRefusesNul) {
  SQLiteDataStore store;
  EXPECT_EQ(message_of<SQLError>([&]() -> zorv_host::Task<void> {
              store.execute_script("CREATE TABLE t(a); INSERT INTO t VALUES (1); INSERT INTO u VALUES (2)");
              co_return;
            }()),
            "no such table: u");
  EXPECT_EQ(zorv_host::run(store.query("SELECT a FROM t"))->rows(), (std::vector<DataFrame::Row>{{1}}));
  EXPECT_EQ(message_of<SQLError>([&]() -> zorv_host::Task<void> {
              store.execute_script(std::string("INSERT INTO t VALUES (2);\0INSERT INTO t VALUES (3)", 50));
              co_return;
            }()),
            "the script contains a NUL character");
  EXPECT_EQ(zorv_host::run(store.query("SELECT count(*) FROM t"))->rows(),
            (std::vector<DataFrame::Row>{{1}}));
}

TEST(SQLiteDataStore, FileDatabasePersistsAndBadPathFails) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("zorv_sqlite_store_test_" + std::to_string(::getpid()) + ".db");
  std::filesystem::remove(path);
  {
    SQLiteDataStore store(path.string());
    store.execute_script("CREATE TABLE t(a); INSERT INTO t VALUES ('kept')");
  }
  {
    SQLiteDataStore store(path.string());
    EXPECT_EQ(zorv_host::run(store.query("SELECT a FROM t"))->rows(),
              (std::vector<DataFrame::Row>{{"kept"}}));
  }
  std::filesystem::remove(path);
  try {
    SQLiteDataStore store("/nonexistent-directory/x.db");
    FAIL() << "opened";
  } catch (const SQLError& error) {
    EXPECT_STREQ(error.what(), "unable to open database file");
  }
}

TEST(SQLiteDataStore, LargeResultsYieldToTheLoopAndCancelCleanly) {
  auto store = std::make_shared<SQLiteDataStore>();
  // Another task gets a turn before the rows are all read.
  struct Progress {
    bool read = false;
    bool ticked_while_reading = false;
    std::size_t rows = 0;
  } progress;
  zorv_host::run([](std::shared_ptr<SQLiteDataStore> s, Progress* p) -> zorv_host::Task<void> {
    auto reader = [](std::shared_ptr<SQLiteDataStore> st, Progress* pr) -> zorv_host::Task<void> {
      pr->rows =
          (co_await st->query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 5000) "
                              "SELECT x FROM c"))
              ->rows()
              .size();
      pr->read = true;
    };
    auto ticker = [](Progress* pr) -> zorv_host::Task<void> {
      pr->ticked_while_reading = !pr->read;
      co_return;
    };
    std::vector<zorv_host::Task<void>> tasks;
    tasks.push_back(reader(s, p));
    tasks.push_back(ticker(p));
    co_await zorv_host::gather(std::move(tasks));
  }(store, &progress));
  EXPECT_EQ(progress.rows, 5000u);
  EXPECT_TRUE(progress.ticked_while_reading);

  // A deadline cancels an endless query between slices; the store stays usable.
  bool timed_out = false;
  zorv_host::run([](std::shared_ptr<SQLiteDataStore> s, bool* out) -> zorv_host::Task<void> {
    try {
      co_await zorv_host::wait_for(
          s->query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c"), 20ms);
    } catch (const zorv_host::TimeoutError&) {
      *out = true;
    }
  }(store, &timed_out));
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(zorv_host::run(store->query("SELECT 1 AS one"))->rows(), (std::vector<DataFrame::Row>{{1}}));
}

}  // namespace
}  // namespace zorv_datastore::sql_data_store
