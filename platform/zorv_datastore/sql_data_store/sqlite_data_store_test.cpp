#include "zorv_datastore/sql_data_store/sqlite_data_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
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
      {"PRAGMA writable_schema = 1", "the pragma writable_schema is not allowed"},
      {"BEGIN", "the statement is not read-only (transaction control)"},
      {"SAVEPOINT a", "the statement is not read-only (transaction control)"},
      {"SELECT load_extension('x')", "the function load_extension() is not allowed"},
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
  // Rows come fast: the row limit must not end the endless query below before its deadline does.
  auto store =
      std::make_shared<SQLiteDataStore>(":memory:", SQLiteDataStoreOptions{.max_rows = 1'000'000'000});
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

// One step that would take seconds (or never end): counting the rows of a recursive query.
constexpr const char* kLongCount =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 20000000) SELECT count(*) FROM c";
constexpr const char* kEndlessCount =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// What a run of a long step under a deadline saw.
struct Watch {
  bool timed_out = false;
  bool query_saw_cancellation = false;
  bool query_done = false;
  int ticks = 0;  // turns another task got while the query ran
  std::chrono::steady_clock::duration elapsed{};
};

zorv_host::Task<void> watched_query(std::shared_ptr<SQLiteDataStore> store, std::string sql, Watch* watch) {
  try {
    (void)co_await store->query(std::move(sql));
  } catch (const zorv_host::CancelledError&) {
    watch->query_saw_cancellation = true;
    watch->query_done = true;
    throw;
  }
  watch->query_done = true;
}

zorv_host::Task<void> ticker(Watch* watch) {
  while (!watch->query_done) {
    co_await zorv_host::sleep(5ms);
    ++watch->ticks;
  }
}

TEST(SQLiteDataStore, CancellationEndsALongStepWhileOtherTasksRun) {
  // The deadline on the query itself, and the caller's cancellation reaching it through a gather.
  for (const bool through_gather : {false, true}) {
    SCOPED_TRACE(through_gather ? "cancelled through a gather" : "deadline on the query");
    auto store = people_store();
    Watch watch;
    zorv_host::run([](std::shared_ptr<SQLiteDataStore> s, bool gathered, Watch* w) -> zorv_host::Task<void> {
      auto limited = [](std::shared_ptr<SQLiteDataStore> st, bool g, Watch* wa) -> zorv_host::Task<void> {
        const auto started = std::chrono::steady_clock::now();
        try {
          if (g) {
            std::vector<zorv_host::Task<void>> inner;
            inner.push_back(watched_query(st, kLongCount, wa));
            co_await zorv_host::wait_for(zorv_host::gather(std::move(inner)), 100ms);
          } else {
            co_await zorv_host::wait_for(watched_query(st, kLongCount, wa), 100ms);
          }
        } catch (const zorv_host::TimeoutError&) {
          wa->timed_out = true;
        }
        wa->elapsed = std::chrono::steady_clock::now() - started;
      };
      std::vector<zorv_host::Task<void>> tasks;
      tasks.push_back(limited(s, gathered, w));
      tasks.push_back(ticker(w));
      co_await zorv_host::gather(std::move(tasks));
    }(store, through_gather, &watch));
    EXPECT_TRUE(watch.timed_out);
    EXPECT_TRUE(watch.query_saw_cancellation);
    EXPECT_LT(watch.elapsed, 2s);
    EXPECT_GE(watch.ticks, 5);  // about twenty are due in 100 ms
    // The connection is whole: the next query runs, and so does the owner's script.
    EXPECT_EQ(zorv_host::run(store->query("SELECT count(*) FROM people"))->rows(),
              (std::vector<DataFrame::Row>{{2}}));
    EXPECT_NO_THROW(store->execute_script("INSERT INTO people(id) VALUES (3)"));
  }
}

TEST(SQLiteDataStore, OtherStatementsWaitForTheStepThatGivesTurns) {
  auto store = people_store();
  auto other = people_store();
  struct Seen {
    std::string script_error;
    std::string other_script_error = "<not run>";
    std::vector<DataFrame::Row> same_store_rows, other_store_rows;
    std::chrono::steady_clock::duration same_store_wait{}, other_store_wait{};
    bool timed_out = false;
  } seen;
  zorv_host::run([](std::shared_ptr<SQLiteDataStore> s, std::shared_ptr<SQLiteDataStore> o,
                    Seen* out) -> zorv_host::Task<void> {
    auto endless = [](std::shared_ptr<SQLiteDataStore> st, Seen* sn) -> zorv_host::Task<void> {
      try {
        co_await zorv_host::wait_for(st->query(kEndlessCount), 300ms);
      } catch (const zorv_host::TimeoutError&) {
        sn->timed_out = true;
      }
    };
    // Runs in a turn of the endless step.
    auto meanwhile = [](std::shared_ptr<SQLiteDataStore> st, std::shared_ptr<SQLiteDataStore> ot,
                        Seen* sn) -> zorv_host::Task<void> {
      co_await zorv_host::sleep(20ms);
      sn->script_error = zorv_host::testing::error_of([&] { st->execute_script("DELETE FROM people"); });
      sn->other_script_error =
          zorv_host::testing::error_of([&] { ot->execute_script("DELETE FROM people"); });
      auto started = std::chrono::steady_clock::now();
      sn->same_store_rows = (co_await st->query("SELECT count(*) FROM people"))->rows();
      sn->same_store_wait = std::chrono::steady_clock::now() - started;
      started = std::chrono::steady_clock::now();
      sn->other_store_rows = (co_await ot->query("SELECT count(*) FROM people"))->rows();
      sn->other_store_wait = std::chrono::steady_clock::now() - started;
    };
    std::vector<zorv_host::Task<void>> tasks;
    tasks.push_back(endless(s, out));
    tasks.push_back(meanwhile(s, o, out));
    co_await zorv_host::gather(std::move(tasks));
  }(store, other, &seen));
  EXPECT_TRUE(seen.timed_out);
  EXPECT_EQ(seen.script_error,
            "RuntimeError: The store cannot run a script while one of its statements is running.");
  EXPECT_EQ(seen.other_script_error, "no error");  // another connection may be used
  // The query on the same store ran once the endless step had ended, about 280 ms after it was asked.
  EXPECT_EQ(seen.same_store_rows, (std::vector<DataFrame::Row>{{2}}));
  EXPECT_GE(seen.same_store_wait, 200ms);
  EXPECT_EQ(seen.other_store_rows, (std::vector<DataFrame::Row>{{0}}));
}

// Runs a step during which a handler posted by another task throws; 0 when the handler ran in a turn
// of the step, its exception left `run`, and the store works afterwards.
int run_step_with_a_throwing_handler() {
  auto store = people_store();
  struct Flags {
    bool counted = false;
    bool thrown_during_step = false;
  } flags;
  std::string error = "<none>";
  try {
    zorv_host::run([](std::shared_ptr<SQLiteDataStore> s, Flags* f) -> zorv_host::Task<void> {
      auto counting = [](std::shared_ptr<SQLiteDataStore> st, Flags* fl) -> zorv_host::Task<void> {
        (void)co_await st->query(
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 300000) SELECT count(*) "
            "FROM c");
        fl->counted = true;
      };
      auto post_failure = [](Flags* fl) -> zorv_host::Task<void> {
        boost::asio::post(co_await boost::asio::this_coro::executor, [fl] {
          fl->thrown_during_step = !fl->counted;
          throw std::runtime_error("from a handler");
        });
      };
      std::vector<zorv_host::Task<void>> tasks;
      tasks.push_back(counting(s, f));
      tasks.push_back(post_failure(f));
      co_await zorv_host::gather(std::move(tasks));
    }(store, &flags));
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  const bool works = zorv_host::run(store->query("SELECT 1"))->rows() == std::vector<DataFrame::Row>{{1}};
  return error == "from a handler" && flags.thrown_during_step && works ? 0 : 1;
}

TEST(SQLiteDataStore, AnExceptionOfAHandlerRunInATurnLeavesTheLoop) {
  // Thrown through SQLite's C frames, it would end the process.
  EXPECT_EXIT(std::exit(run_step_with_a_throwing_handler()), ::testing::ExitedWithCode(0), "");
}

TEST(SQLiteDataStore, LimitsEndAQueryWithAClearError) {
  // The defaults refuse what would take a gigabyte: one huge value, or a million rows.
  auto store = people_store();
  EXPECT_EQ(message_of<SQLError>(store->query("SELECT zeroblob(400000000)")),
            "string or blob too big: a value may hold at most 33554432 bytes");
  EXPECT_EQ(
      message_of<SQLError>(store->query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                                        "LIMIT 1000000) SELECT randomblob(100) FROM c")),
      "The query's result exceeds the store's limit of 100000 rows");
  EXPECT_EQ(zorv_host::run(store->query("SELECT count(*) FROM people"))->rows(),
            (std::vector<DataFrame::Row>{{2}}));

  SQLiteDataStore small(":memory:", {.max_value_bytes = 1000, .max_rows = 10, .max_result_bytes = 100});
  const std::string rows = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT ";
  struct Case {
    std::string sql;
    std::string error;  // "" when the query runs
  };
  const Case cases[] = {
      {"SELECT zeroblob(1000)", "The query's result exceeds the store's limit of 100 bytes"},
      {"SELECT length(zeroblob(1000))", ""},
      {"SELECT zeroblob(1001)", "string or blob too big: a value may hold at most 1000 bytes"},
      {"SELECT length(group_concat(hex(zeroblob(100)))) FROM (" + rows + "10) SELECT x FROM c)",
       "string or blob too big: a value may hold at most 1000 bytes"},
      {rows + "10) SELECT x FROM c", ""},
      {rows + "11) SELECT x FROM c", "The query's result exceeds the store's limit of 10 rows"},
      // Text counts its bytes, a blob its hexadecimal text, a number eight.
      {"SELECT printf('%.100c', 'a')", ""},
      {"SELECT printf('%.101c', 'a')", "The query's result exceeds the store's limit of 100 bytes"},
      {"SELECT zeroblob(50)", ""},
      {"SELECT zeroblob(51)", "The query's result exceeds the store's limit of 100 bytes"},
      {rows + "10) SELECT x, NULL, 1.5 FROM c", "The query's result exceeds the store's limit of 100 bytes"},
  };
  for (const Case& c : cases) {
    if (c.error.empty()) {
      EXPECT_NO_THROW(zorv_host::run(small.query(c.sql))) << c.sql;
    } else {
      EXPECT_EQ(message_of<SQLError>(small.query(c.sql)), c.error) << c.sql;
    }
  }
  // The length limit holds for the owner's scripts too.
  EXPECT_EQ(message_of<SQLError>([&]() -> zorv_host::Task<void> {
              small.execute_script("CREATE TABLE t(a); INSERT INTO t VALUES (zeroblob(1001))");
              co_return;
            }()),
            "string or blob too big");

  using zorv_host::testing::error_of;
  EXPECT_EQ(error_of([] { SQLiteDataStore s(":memory:", {.max_value_bytes = 0}); }),
            "ValueError: max_value_bytes must be between 1 and 1000000000, got 0");
  EXPECT_EQ(error_of([] { SQLiteDataStore s(":memory:", {.max_value_bytes = 1'000'000'001}); }),
            "ValueError: max_value_bytes must be between 1 and 1000000000, got 1000000001");
  EXPECT_EQ(error_of([] { SQLiteDataStore s(":memory:", {.max_rows = 0}); }),
            "ValueError: max_rows must be at least 1, got 0");
  EXPECT_EQ(error_of([] { SQLiteDataStore s(":memory:", {.max_result_bytes = 0}); }),
            "ValueError: max_result_bytes must be at least 1, got 0");
}

}  // namespace
}  // namespace zorv_datastore::sql_data_store
