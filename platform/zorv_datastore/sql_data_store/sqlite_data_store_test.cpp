#include "zorv_datastore/sql_data_store/sqlite_data_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "zorv_host/event_loop.hpp"
#include "zorv_host/testing/errors.hpp"
#include "zorv_host/testing/process.hpp"
#include "zorv_host/testing/timing.hpp"

namespace zorv_datastore::sql_data_store {
namespace {

using namespace std::chrono_literals;
using zorv_host::List;
using zorv_host::Value;
using zorv_host::testing::expect_clean_exit;
using zorv_host::testing::kMeasuresMemory;
using zorv_host::testing::kNoTimeLimit;
using zorv_host::testing::message_of;
using zorv_host::testing::status_kib;
using zorv_host::testing::written_bytes;

constexpr const char* kSchema =
    "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT, height REAL, photo BLOB);"
    "INSERT INTO people VALUES (1, 'ann', 1.5, x'00ff10'), (2, 'bob', NULL, NULL);";

std::shared_ptr<SQLiteDataStore> people_store(SQLiteDataStoreOptions options = {
                                                  .max_duration = kNoTimeLimit}) {
  auto store = std::make_shared<SQLiteDataStore>(":memory:", options);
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

// Tables of every kind an untrusted query reads: plain with an index, full-text of three
// generations, R*Tree, and JSON in a column.
constexpr const char* kRichSchema =
    "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT, height REAL, born TEXT, info TEXT);"
    "CREATE INDEX people_name ON people(name);"
    "INSERT INTO people VALUES (1, 'ann', 1.5, '2000-01-31', '{\"tags\":[\"a\",\"b\"]}'),"
    "  (2, 'bob', 1.8, '1990-06-15', '{\"tags\":[]}');"
    "CREATE VIRTUAL TABLE notes3 USING fts3(body); INSERT INTO notes3 VALUES ('hello there');"
    "CREATE VIRTUAL TABLE notes4 USING fts4(body); INSERT INTO notes4 VALUES ('hello there');"
    "CREATE VIRTUAL TABLE notes5 USING fts5(body); INSERT INTO notes5 VALUES ('hello world');"
    "CREATE VIRTUAL TABLE boxes USING rtree(id, x0, x1); INSERT INTO boxes VALUES (1, 0, 5);";

// A database file holding kRichSchema, removed when the test ends.
class RichDatabase {
 public:
  RichDatabase()
      : path_(std::filesystem::temp_directory_path() /
              ("zorv_sqlite_rich_" + std::to_string(::getpid()) + ".db")) {
    std::filesystem::remove(path_);
    SQLiteDataStore(path_.string()).execute_script(kRichSchema);
  }
  ~RichDatabase() { std::filesystem::remove(path_); }
  // A new connection: its full-text and R*Tree tables open inside the first query that reads them.
  std::shared_ptr<SQLiteDataStore> open() const { return std::make_shared<SQLiteDataStore>(path_.string()); }

 private:
  std::filesystem::path path_;
};

TEST(SQLiteDataStore, OrdinaryReadingQueriesRun) {
  RichDatabase database;
  auto store = database.open();
  struct Case {
    std::string sql;
    std::vector<DataFrame::Row> rows;
  };
  const Case cases[] = {
      // Core scalar functions, and those behind operators.
      {"SELECT upper(name) || lower('X') || substr('abc', 2) || trim(' t ') || replace('aa', 'a', 'b') || "
       "printf('%03d', id) || format('%s', 'f') || hex('A') || quote(1) || coalesce(NULL, 'c') || "
       "ifnull(NULL, 'i') || iif(1, 'y', 'n') || typeof(1.5) || char(33) || instr('abc', 'c') || "
       "length(zeroblob(2)) || abs(-4) || sign(-1) || unicode('A') || soundex('ann') FROM people WHERE id = "
       "1",
       {{"ANNxbctbb001f411ciyreal!324-165A500"}}},
      {"SELECT count(*) FROM people WHERE name LIKE 'A%' AND name GLOB 'a*' AND nullif(id, 0) = id AND "
       "likely(1) "
       "AND unlikely(1) AND likelihood(1, 0.5) AND length(randomblob(4)) = 4 AND typeof(random()) = "
       "'integer' "
       "AND changes() >= 0 AND total_changes() >= 0 AND last_insert_rowid() >= 0 AND sqlite_version() <> '' "
       "AND sqlite_source_id() <> '' AND sqlite_compileoption_used('ENABLE_FTS5') = 1 "
       "AND sqlite_compileoption_get(0) IS NOT NULL AND max(1, 2) = 2 AND min(1, 2) = 1",
       {{1}}},
      // Aggregate and window functions.
      {"SELECT count(*), sum(id), round(avg(height), 2), total(id), min(name), max(name), group_concat(name) "
       "FROM people",
       {{2, 3, 1.65, 3.0, "ann", "bob", "ann,bob"}}},
      {"SELECT name, row_number() OVER w, rank() OVER w, dense_rank() OVER w, percent_rank() OVER w, "
       "cume_dist() OVER w, ntile(2) OVER w, lag(name) OVER w, lead(name) OVER w, first_value(name) OVER w, "
       "last_value(name) OVER w, nth_value(name, 2) OVER w FROM people WINDOW w AS (ORDER BY id)",
       {{"ann", 1, 1, 1, 0.0, 0.5, 1, Value(), "bob", "ann", "ann", Value()},
        {"bob", 2, 2, 2, 1.0, 1.0, 2, "ann", Value(), "ann", "bob", "bob"}}},
      // Date and time functions.
      {"SELECT date(born, '+1 day'), strftime('%Y', born), julianday('2000-01-02') - "
       "julianday('2000-01-01'), "
       "unixepoch('1970-01-02'), datetime('2000-01-01 10:00:00', '+1 hour'), time('10:00:00'), "
       "current_date > '2000', current_time <> '', current_timestamp > '2000' FROM people WHERE id = 1",
       {{"2000-02-01", "2000", 1.0, 86400, "2000-01-01 11:00:00", "10:00:00", 1, 1, 1}}},
      // JSON functions and table functions.
      {"SELECT json_extract(info, '$.tags[0]'), info ->> '$.tags[1]', info -> '$.tags', "
       "json_array_length(info, '$.tags'), json_valid(info), json_type(info), json_object('a', 1), "
       "json_array(1, 2), json(' [1] '), json_quote('q'), json_insert('{}', '$.a', 1), "
       "json_set('{}', '$.a', 2), json_replace('{\"a\":1}', '$.a', 3), json_remove('[1,2]', '$[0]'), "
       "json_patch('{\"a\":1}', '{\"b\":2}') FROM people WHERE id = 1",
       {{"a", "b", "[\"a\",\"b\"]", 2, 1, "object", "{\"a\":1}", "[1,2]", "[1]", "\"q\"", "{\"a\":1}",
         "{\"a\":2}", "{\"a\":3}", "[2]", "{\"a\":1,\"b\":2}"}}},
      {"SELECT json_group_array(name), json_group_object(name, id) FROM people",
       {{"[\"ann\",\"bob\"]", "{\"ann\":1,\"bob\":2}"}}},
      {"SELECT people.name, tag.value FROM people, json_each(people.info, '$.tags') AS tag",
       {{"ann", "a"}, {"ann", "b"}}},
      {"SELECT count(*) FROM json_tree('{\"a\":[1]}')", {{3}}},
      // Math functions.
      {"SELECT sqrt(16), pow(2, 3), power(2, 1), floor(1.5), ceil(1.5), ceiling(1.2), round(ln(exp(1)), 6), "
       "log10(100), log(100), log(2, 8), log2(8), mod(7, 3), trunc(-1.5), round(pi(), 2), sin(0), cos(0), "
       "tan(0), "
       "asin(0), acos(1), atan(0), atan2(0, 1), sinh(0), cosh(0), tanh(0), asinh(0), acosh(1), atanh(0), "
       "degrees(0), radians(0)",
       {{4.0, 8.0, 2.0, 1.0, 2.0, 2.0, 1.0, 2.0, 2.0, 3.0, 3.0, 1.0, -1.0, 3.14, 0.0,
         1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0,  0.0}}},
      // Pragmas that read the catalogue, as statements and as table functions.
      {"SELECT name FROM pragma_table_info('people') WHERE pk = 1", {{"id"}}},
      {"SELECT name FROM pragma_table_xinfo('people') WHERE cid = 1", {{"name"}}},
      {"PRAGMA index_list(people)", {{0, "people_name", 0, "c", 0}}},
      {"SELECT name FROM pragma_index_info('people_name')", {{"name"}}},
      {"SELECT count(*) FROM pragma_index_xinfo('people_name')", {{2}}},
      {"SELECT count(*) FROM pragma_foreign_key_list('people')", {{0}}},
      {"SELECT name FROM pragma_database_list", {{"main"}}},
      {"SELECT count(*) > 0 FROM pragma_collation_list", {{1}}},
      {"SELECT count(*) > 0 FROM pragma_function_list WHERE name = 'json_extract'", {{1}}},
      {"SELECT count(*) FROM pragma_module_list WHERE name = 'fts5'", {{1}}},
      {"SELECT count(*) FROM pragma_pragma_list WHERE name = 'table_info'", {{1}}},
      {"SELECT count(*) FROM pragma_compile_options WHERE compile_options = 'ENABLE_FTS5'", {{1}}},
      {"SELECT type FROM pragma_table_list WHERE name = 'people'", {{"table"}}},
      {"PRAGMA page_size", {{4096}}},
      // The settings queries run under.
      {"SELECT query_only, trusted_schema FROM pragma_query_only, pragma_trusted_schema", {{1, 0}}},
      // Full-text search and its functions, and R*Tree.
      {"SELECT snippet(notes3), offsets(notes3) FROM notes3 WHERE notes3 MATCH 'hello'",
       {{"<b>hello</b> there", "0 0 0 5"}}},
      {"SELECT body, hex(matchinfo(notes4, 'pc')) FROM notes4 WHERE notes4 MATCH 'hello'",
       {{"hello there", "0100000001000000"}}},
      {"SELECT highlight(notes5, 0, '[', ']'), bm25(notes5) < 0 FROM notes5 WHERE notes5 MATCH 'hello' "
       "ORDER BY rank",
       {{"[hello] world", 1}}},
      {"SELECT snippet(notes5, 0, '[', ']', '...', 2) FROM notes5('world')", {{"hello [world]"}}},
      {"SELECT id FROM boxes WHERE x0 < 3 AND x1 > 4", {{1}}},
  };
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(zorv_host::run(store->query(c.sql))->rows(), c.rows) << c.sql;
    } catch (const SQLError& error) {
      ADD_FAILURE() << c.sql << ": " << error.what();
    }
  }
}

TEST(SQLiteDataStore, UntrustedQueriesCannotReachTheEngine) {
  const std::string prefix = "Only one read-only SQL statement may run: ";
  struct Case {
    std::string sql;
    std::string reason;
  };
  const Case cases[] = {
      // Functions with effects on the engine, the process or the database, in any spelling.
      {"SELECT hex(fts3_tokenizer('simple'))", "the function fts3_tokenizer() is not allowed"},
      {"SELECT fts3_tokenizer('simple', x'4141414141414141')",
       "the function fts3_tokenizer() is not allowed"},
      {"SELECT FTS3_Tokenizer('simple')", "the function fts3_tokenizer() is not allowed"},
      {"SELECT load_extension('/tmp/x.so', 'entry')", "the function load_extension() is not allowed"},
      {"SELECT optimize(notes3) FROM notes3", "the function optimize() is not allowed"},
      {"SELECT fts5(NULL)", "the function fts5() is not allowed"},
      {"SELECT sqlite_log(1, 'forged')", "the function sqlite_log() is not allowed"},
      {"SELECT rtreenode(2, x'000100000000000000010000000000000000')",
       "the function rtreenode() is not allowed"},
      {"SELECT name FROM people WHERE id = (SELECT length(load_extension('x')))",
       "the function load_extension() is not allowed"},
      // Pragmas outside the reading ones, as table functions and as statements.
      {"SELECT * FROM pragma_optimize", "the pragma optimize is not allowed"},
      {"SELECT * FROM PRAGMA_OPTIMIZE(0x10002)", "the pragma optimize is not allowed"},
      {"SELECT name FROM people, pragma_optimize", "the pragma optimize is not allowed"},
      {"PRAGMA optimize", "the pragma optimize is not allowed"},
      {"SELECT * FROM pragma_writable_schema", "the pragma writable_schema is not allowed"},
      {"PRAGMA cache_size = 1", "the pragma cache_size is not allowed"},
      {"PRAGMA main.Query_Only = 0", "the pragma query_only may only be read"},
      {"PRAGMA trusted_schema = ON", "the pragma trusted_schema may only be read"},
      {"PRAGMA page_size = 512", "the pragma page_size may only be read"},
      // The SQL of the connection's other statements.
      {"SELECT sql FROM sqlite_stmt", "the table sqlite_stmt is not allowed"},
      {"SELECT count(*) FROM main.SQLITE_STMT", "the table sqlite_stmt is not allowed"},
      {"SELECT name FROM people WHERE name IN (SELECT s.sql FROM \"sqlite_stmt\" AS s)",
       "the table sqlite_stmt is not allowed"},
  };
  RichDatabase database;
  auto store = database.open();
  for (const Case& c : cases)
    EXPECT_EQ(message_of<SQLError>(store->query(c.sql)), prefix + c.reason) << c.sql;

  // Nothing ran: no statistics table, the settings as they were.
  EXPECT_EQ(
      zorv_host::run(store->query("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'"))->rows(),
      (std::vector<DataFrame::Row>{{0}}));
  EXPECT_EQ(zorv_host::run(store->query("SELECT query_only, trusted_schema FROM pragma_query_only, "
                                        "pragma_trusted_schema"))
                ->rows(),
            (std::vector<DataFrame::Row>{{1, 0}}));
  EXPECT_EQ(zorv_host::run(store->query("PRAGMA page_size"))->rows(), (std::vector<DataFrame::Row>{{4096}}));
}

// Tries to plant a tokenizer address through fts3_tokenizer and then reads a full-text table, which
// would call through it; 0 when every try was refused and the read worked.
int plant_an_fts3_tokenizer() {
  SQLiteDataStore store;
  store.execute_script("CREATE VIRTUAL TABLE notes USING fts3(body); INSERT INTO notes VALUES ('hello');");
  const std::string queried =
      message_of<SQLError>(store.query("SELECT fts3_tokenizer('simple', x'4141414141414141')"));
  // The feature is off on the connection, for the owner's scripts too.
  const std::string scripted = zorv_host::testing::error_of(
      [&] { store.execute_script("SELECT fts3_tokenizer('simple', x'4141414141414141')"); });
  store.execute_script(
      "CREATE VIRTUAL TABLE more USING fts3(body, tokenize=simple);"
      "INSERT INTO more VALUES ('hello again');");
  const auto rows = zorv_host::run(store.query("SELECT body FROM notes WHERE notes MATCH 'hello' UNION ALL "
                                               "SELECT body FROM more WHERE more MATCH 'again'"))
                        ->rows();
  std::cerr << "queried: " << queried << "\nscripted: " << scripted << "\n";
  return queried == "Only one read-only SQL statement may run: the function fts3_tokenizer() is not "
                    "allowed" &&
                 scripted == "SQLError: fts3tokenize disabled" &&
                 rows == std::vector<DataFrame::Row>{{"hello"}, {"hello again"}}
             ? 0
             : 1;
}

TEST(SQLiteDataStore, NoQueryOrScriptCanPlantAnFts3Tokenizer) { expect_clean_exit(plant_an_fts3_tokenizer); }

TEST(SQLiteDataStore, QueriesRunWithAnUntrustedSchemaAndTheOwnerWithItsOwnSettings) {
  auto store = people_store();
  store->execute_script(
      "CREATE TABLE docs(body TEXT); INSERT INTO docs VALUES ('{\"a\":1}');"
      "CREATE VIEW shouted AS SELECT upper(body) AS u FROM docs;"
      "CREATE VIEW parsed AS SELECT json_extract(body, '$.a') AS a FROM docs;");
  // A view may call what SQLite marks innocuous; this SQLite does not mark its JSON functions so.
  EXPECT_EQ(zorv_host::run(store->query("SELECT u FROM shouted"))->rows(),
            (std::vector<DataFrame::Row>{{"{\"A\":1}"}}));
  EXPECT_EQ(message_of<SQLError>(store->query("SELECT a FROM parsed")), "unsafe use of json_extract()");
  // The owner's scripts run as SQLite opened the connection: views trusted, defensive mode off,
  // writes allowed.
  store->execute_script(
      "CREATE TABLE copied AS SELECT a FROM parsed;"
      "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = sql WHERE name = 'docs';"
      "PRAGMA writable_schema = OFF;");
  EXPECT_EQ(zorv_host::run(store->query("SELECT a FROM copied"))->rows(), (std::vector<DataFrame::Row>{{1}}));
  // And the queries after them under the untrusted settings again.
  EXPECT_EQ(message_of<SQLError>(store->query("SELECT a FROM parsed")), "unsafe use of json_extract()");
  EXPECT_EQ(zorv_host::run(store->query("SELECT query_only, trusted_schema FROM pragma_query_only, "
                                        "pragma_trusted_schema"))
                ->rows(),
            (std::vector<DataFrame::Row>{{1, 0}}));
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
  // Rows come fast: no limit of the store may end the endless query below before its 20 ms deadline
  // does. A billion rows, or the twelve million that fill a gigabyte, take any machine seconds at least.
  auto store = std::make_shared<SQLiteDataStore>(
      ":memory:",
      SQLiteDataStoreOptions{
          .max_rows = 1'000'000'000, .max_result_bytes = std::size_t{1} << 30, .max_duration = kNoTimeLimit});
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

// One step that never ends: counting the rows of an endless recursive query.
constexpr const char* kEndlessCount =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// What a run of a long step under a deadline saw.
struct Watch {
  bool timed_out = false;
  bool query_saw_cancellation = false;
  bool query_done = false;
  int ticks = 0;  // turns another task got while the query ran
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
    if (!watch->query_done) ++watch->ticks;
  }
}

TEST(SQLiteDataStore, CancellationEndsALongStepWhileOtherTasksRun) {
  // The deadline on the query itself, and the caller's cancellation reaching it through a gather. The
  // step never ends by itself and the store has no time limit: only the deadline can end it.
  for (const bool through_gather : {false, true}) {
    SCOPED_TRACE(through_gather ? "cancelled through a gather" : "deadline on the query");
    auto store = people_store();
    Watch watch;
    zorv_host::run([](std::shared_ptr<SQLiteDataStore> s, bool gathered, Watch* w) -> zorv_host::Task<void> {
      auto limited = [](std::shared_ptr<SQLiteDataStore> st, bool g, Watch* wa) -> zorv_host::Task<void> {
        try {
          if (g) {
            std::vector<zorv_host::Task<void>> inner;
            inner.push_back(watched_query(st, kEndlessCount, wa));
            co_await zorv_host::wait_for(zorv_host::gather(std::move(inner)), 100ms);
          } else {
            co_await zorv_host::wait_for(watched_query(st, kEndlessCount, wa), 100ms);
          }
        } catch (const zorv_host::TimeoutError&) {
          wa->timed_out = true;
        }
      };
      // The ticker starts first, so its first timer falls due before the deadline's.
      std::vector<zorv_host::Task<void>> tasks;
      tasks.push_back(ticker(w));
      tasks.push_back(limited(s, gathered, w));
      co_await zorv_host::gather(std::move(tasks));
    }(store, through_gather, &watch));
    EXPECT_TRUE(watch.timed_out);
    EXPECT_TRUE(watch.query_saw_cancellation);
    // Due timers run in the order of their deadlines: the ticker ticked in a turn of the step before
    // the deadline ended it, however late the process got the processor.
    EXPECT_GE(watch.ticks, 1);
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
    std::chrono::steady_clock::duration other_store_wait{};
    // When the endless step began, and when the query on the same store returned.
    std::chrono::steady_clock::time_point began{}, same_store_done{};
    bool timed_out = false;
  } seen;
  zorv_host::run([](std::shared_ptr<SQLiteDataStore> s, std::shared_ptr<SQLiteDataStore> o,
                    Seen* out) -> zorv_host::Task<void> {
    auto endless = [](std::shared_ptr<SQLiteDataStore> st, Seen* sn) -> zorv_host::Task<void> {
      try {
        sn->began = std::chrono::steady_clock::now();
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
      sn->same_store_rows = (co_await st->query("SELECT count(*) FROM people"))->rows();
      sn->same_store_done = std::chrono::steady_clock::now();
      const auto started = std::chrono::steady_clock::now();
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
  // The query on the same store ran once the endless step had ended, which its 300 ms time-out
  // cannot do sooner, however late the other task got its turn.
  EXPECT_EQ(seen.same_store_rows, (std::vector<DataFrame::Row>{{2}}));
  EXPECT_GE(seen.same_store_done - seen.began, 300ms);
  EXPECT_EQ(seen.other_store_rows, (std::vector<DataFrame::Row>{{0}}));
}

// Runs an endless step during which a handler posted by another task throws; 0 when the handler
// ran in a turn of the step, its exception left `run` (which ended, although the store's own time
// limit is an hour away), and the store works afterwards.
int run_endless_step_with_a_throwing_handler() {
  auto store = people_store();
  bool thrown = false;
  std::string error = "<none>";
  try {
    zorv_host::run([](std::shared_ptr<SQLiteDataStore> s, bool* t) -> zorv_host::Task<void> {
      auto post_failure = [](bool* th) -> zorv_host::Task<void> {
        boost::asio::post(co_await boost::asio::this_coro::executor, [th] {
          *th = true;
          throw std::runtime_error("from a handler");
        });
      };
      std::vector<zorv_host::Task<void>> tasks;
      tasks.push_back([](std::shared_ptr<SQLiteDataStore> st) -> zorv_host::Task<void> {
        (void)co_await st->query(kEndlessCount);
      }(s));
      tasks.push_back(post_failure(t));
      co_await zorv_host::gather(std::move(tasks));
    }(store, &thrown));
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  const bool works = zorv_host::run(store->query("SELECT 1"))->rows() == std::vector<DataFrame::Row>{{1}};
  std::cerr << "error: " << error << ", thrown: " << thrown << ", works: " << works << "\n";
  return error == "from a handler" && thrown && works ? 0 : 1;
}

TEST(SQLiteDataStore, AnExceptionOfAHandlerRunInATurnEndsTheStepAndLeavesTheLoop) {
  // Thrown through SQLite's C frames, it would end the process; with no more turns, the step would
  // never end.
  expect_clean_exit(run_endless_step_with_a_throwing_handler);
}

TEST(SQLiteDataStore, ALoopRunInsideATurnCannotUseTheSteppingConnection) {
  // A blocking helper, called from a task during a step, runs a loop of its own. The stepping
  // connection refuses it (SQLite forbids using it from inside the step); another store serves it.
  // The step's deadline fires afterwards; the store has no time limit of its own.
  auto store = people_store();
  auto other = people_store();
  struct Seen {
    std::string same_store_error;
    std::vector<DataFrame::Row> other_store_rows;
    bool timed_out = false;
  } seen;
  zorv_host::run([](std::shared_ptr<SQLiteDataStore> s, std::shared_ptr<SQLiteDataStore> o,
                    Seen* out) -> zorv_host::Task<void> {
    auto endless = [](std::shared_ptr<SQLiteDataStore> st, Seen* sn) -> zorv_host::Task<void> {
      try {
        co_await zorv_host::wait_for(st->query(kEndlessCount), 200ms);
      } catch (const zorv_host::TimeoutError&) {
        sn->timed_out = true;
      }
    };
    auto blocking_helper = [](std::shared_ptr<SQLiteDataStore> st, std::shared_ptr<SQLiteDataStore> ot,
                              Seen* sn) -> zorv_host::Task<void> {
      co_await zorv_host::sleep(20ms);
      sn->same_store_error = zorv_host::testing::error_of(
          [&] { (void)zorv_host::run(st->query("SELECT count(*) FROM people")); });
      sn->other_store_rows = zorv_host::run(ot->query("SELECT count(*) FROM people"))->rows();
    };
    std::vector<zorv_host::Task<void>> tasks;
    tasks.push_back(endless(s, out));
    tasks.push_back(blocking_helper(s, o, out));
    co_await zorv_host::gather(std::move(tasks));
  }(store, other, &seen));
  EXPECT_TRUE(seen.timed_out);
  EXPECT_EQ(seen.same_store_error,
            "RuntimeError: The store cannot run a query on another event loop while one of its statements is "
            "running.");
  EXPECT_EQ(seen.other_store_rows, (std::vector<DataFrame::Row>{{2}}));
  EXPECT_EQ(zorv_host::run(store->query("SELECT count(*) FROM people"))->rows(),
            (std::vector<DataFrame::Row>{{2}}));
  EXPECT_NO_THROW(store->execute_script("INSERT INTO people(id) VALUES (3)"));
}

TEST(SQLiteDataStore, TheStoresTimeLimitEndsAnEndlessQuery) {
  // One endless step, and endless rows read in many steps; neither has a deadline of the caller's. The
  // rows' limits are seconds of work away on any machine.
  SQLiteDataStore store(
      ":memory:",
      {.max_rows = 1'000'000'000, .max_result_bytes = std::size_t{1} << 30, .max_duration = 20ms});
  for (const char* sql :
       {kEndlessCount, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c"}) {
    EXPECT_EQ(message_of<SQLError>(store.query(sql)),
              "The query's run time exceeds the store's limit of 20 ms")
        << sql;
  }
  EXPECT_EQ(zorv_host::run(store.query("SELECT 1"))->rows(), (std::vector<DataFrame::Row>{{1}}));

  using zorv_host::testing::error_of;
  EXPECT_EQ(error_of([] { SQLiteDataStore s(":memory:", {.max_duration = std::chrono::milliseconds(0)}); }),
            "ValueError: max_duration must be at least 1 ms, got 0 ms");
  EXPECT_EQ(error_of([] { SQLiteDataStore s(":memory:", {.max_duration = std::chrono::milliseconds(-5)}); }),
            "ValueError: max_duration must be at least 1 ms, got -5 ms");
  // The longest limit there is means no deadline at all, not an overflow.
  SQLiteDataStore unbounded(":memory:", {.max_duration = std::chrono::milliseconds::max()});
  EXPECT_EQ(zorv_host::run(unbounded.query("SELECT 1"))->rows(), (std::vector<DataFrame::Row>{{1}}));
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

  SQLiteDataStore small(":memory:", {.max_value_bytes = 1000, .max_rows = 10, .max_result_bytes = 4096});
  const std::string rows = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT ";
  struct Case {
    std::string sql;
    std::string error;  // "" when the query runs
  };
  const Case cases[] = {
      {"SELECT zeroblob(1000) AS a, zeroblob(1000) AS b",
       "The query's result exceeds the store's limit of 4096 bytes"},
      {"SELECT length(zeroblob(1000))", ""},
      {"SELECT zeroblob(1001)", "string or blob too big: a value may hold at most 1000 bytes"},
      {"SELECT length(group_concat(hex(zeroblob(100)))) FROM (" + rows + "10) SELECT x FROM c)",
       "string or blob too big: a value may hold at most 1000 bytes"},
      {rows + "10) SELECT x FROM c", ""},
      {rows + "11) SELECT x FROM c", "The query's result exceeds the store's limit of 10 rows"},
      // A blob is copied as its hexadecimal text: two bytes per byte.
      {"SELECT printf('%.1000c', 'a') AS a, printf('%.1000c', 'b') AS b", ""},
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

// The store's own instr, replace and trim family give SQLite's answers, value types included: each
// expression is read as its type and hexadecimal bytes from the store and from a plain connection.
TEST(SQLiteDataStore, TheStoresTextFunctionsGiveSQLitesResults) {
  auto store = people_store();
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &plain), SQLITE_OK);
  auto plain_answer = [&](const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(plain, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    std::string answer = sqlite3_step(statement) == SQLITE_ROW
                             ? reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))
                             : std::string("error: ") + sqlite3_errmsg(plain);
    sqlite3_finalize(statement);
    return answer;
  };
  const char* const expressions[] = {
      "instr('abcabc', 'cab')",
      "instr('abc', '')",
      "instr('', 'a')",
      "instr(NULL, 'a')",
      "instr('a', NULL)",
      "instr('aaa', 'aaaa')",
      "instr('héllo wörld', 'ö')",
      "instr('ééé', 'é')",
      "instr(x'00ff00ff', x'ff00')",
      "instr(x'616263', 'c')",
      "instr('abc', x'63')",
      "instr(123456, 45)",
      "instr(1.5, '.')",
      // A needle that starts with a continuation byte matches only at the very start.
      "instr(CAST(x'80c3a980' AS TEXT), CAST(x'80' AS TEXT))",
      "instr(CAST(x'61c3a980' AS TEXT), CAST(x'80' AS TEXT))",
      "instr(CAST(x'61c3a980' AS TEXT), 'a')",
      // Needles longer than a few bytes, whose prefixes repeat.
      "instr(replace(hex(zeroblob(30)), '00', 'ab') || 'abc', 'abababababababababc')",
      "instr('xx' || replace(hex(zeroblob(30)), '00', 'a') || 'b', replace(hex(zeroblob(20)), '00', 'a'))",
      "instr(x'01' || zeroblob(40) || x'02', zeroblob(20) || x'02')",
      "replace(replace(hex(zeroblob(41)), '00', 'a'), 'aaaaaaaaaaaaaaaaa', 'X')",
      "replace('abcabcabcabcabcabcabdabcabcabcabcabcabd', 'abcabcabcabcabcabd', '-')",
      "replace('aaa', 'a', 'bb')",
      "replace('aaaa', 'aa', 'a')",
      "replace('aXbXc', 'X', '')",
      "replace('abc', '', 'x')",
      "replace('abc', '', NULL)",
      "replace(NULL, 'a', 'b')",
      "replace('abc', NULL, 'b')",
      "replace('abc', 'b', NULL)",
      "replace(x'6162', 'b', 'c')",
      "replace(123, 2, 9)",
      "replace(123, '', 'x')",
      "replace('héllo', 'é', 'e')",
      "replace('abc', CAST(x'0062' AS TEXT), 'x')",
      "replace('ab', 'abc', 'x')",
      "trim('  a  ')",
      "ltrim('  a  ')",
      "rtrim('  a  ')",
      "trim('xxaxx', 'x')",
      "trim('éaé', 'é')",
      "ltrim('éèaé', 'èé')",
      "rtrim('aéè', 'é')",
      "trim('abc', '')",
      "trim(NULL)",
      "trim('a', NULL)",
      "trim(123, '1')",
      "trim(x'2061', ' ')",
      "trim('ñaña', 'ñ')",
      "trim(' a ', CAST(x'00' AS TEXT))",
      // Characters that are not valid UTF-8: the first of the set in order that matches is removed.
      "rtrim(CAST(x'61c3a9' AS TEXT), CAST(x'a9c3a9' AS TEXT))",
      "ltrim(CAST(x'c3a9c3a9' AS TEXT), CAST(x'c320c3a9' AS TEXT))",
      "trim(CAST(x'c3a98061c3' AS TEXT), CAST(x'c3a9' AS TEXT))",
      "trim(CAST(x'80c3a9a961c3a9a9' AS TEXT), CAST(x'c3a9a980' AS TEXT))",
  };
  for (const std::string expression : expressions) {
    const std::string sql = "SELECT typeof(" + expression + ") || ':' || hex(" + expression + ")";
    try {
      const auto rows = zorv_host::run(store->query(sql))->rows();
      EXPECT_EQ(rows, (std::vector<DataFrame::Row>{{plain_answer(sql)}})) << expression;
    } catch (const SQLError& error) {
      ADD_FAILURE() << expression << ": " << error.what();
    }
  }
  sqlite3_close(plain);
  // A view of the owner's may use them under the untrusted schema queries run with.
  store->execute_script(
      "CREATE VIEW shown AS SELECT trim(name, 'n') AS t, instr(name, 'n') AS i, replace(name, 'a', 'A') AS r "
      "FROM people");
  EXPECT_EQ(zorv_host::run(store->query("SELECT * FROM shown ORDER BY i"))->rows(),
            (std::vector<DataFrame::Row>{{"bob", 0, "bob"}, {"a", 2, "Ann"}}));
}

// n copies of one text, built in the query.
std::string copies(int n, const std::string& text) {
  return "replace(hex(zeroblob(" + std::to_string(n) + ")), '00', " + text + ")";
}

TEST(SQLiteDataStore, NoSingleCallOutlastsTheTimeLimit) {
  // Each of these takes SQLite's own functions minutes inside one call; here each ends, with the
  // answer or with the time limit's error (which a slow or loaded machine may reach first). The
  // watchdog only catches a call that does not end.
  expect_clean_exit([] {
    SQLiteDataStore store(":memory:", {.max_duration = 2s});
    const std::string a = copies(4'000'000, "'a'");
    const std::string a2 = copies(2'000'000, "'a'");
    struct Case {
      std::string sql;
      std::vector<DataFrame::Row> rows;  // empty: only the time limit ends it
    };
    const Case cases[] = {
        {"SELECT instr(h, n) FROM (SELECT " + a + " AS h, " + a2 + " || 'b' AS n)", {{0}}},
        {"SELECT length(replace(h, n, 'x')) FROM (SELECT " + a + " AS h, " + a2 + " || 'b' AS n)",
         {{4'000'000}}},
        {"SELECT trim(h, s) FROM (SELECT " + a + " || 'b' AS h, " + copies(1'000'000, "'é'") +
             " || 'a' AS s)",
         {{"b"}}},
        // The store's trim at its slowest (a set of many characters, one of them millions of bytes of
        // invalid UTF-8, and a value that starts like it): the time limit ends the call.
        {"SELECT length(ltrim(CAST(x'c0' AS TEXT) || r, 'abcdefghijklmnopqrstuvwxyz' || CAST(x'c0' AS TEXT) "
         "|| "
         "r || 'z')) FROM (SELECT " +
             copies(3'000'000, "CAST(x'80' AS TEXT)") + " AS r)",
         {}},
    };
    int failures = 0;
    for (const Case& c : cases) {
      try {
        const auto rows = zorv_host::run(store.query(c.sql))->rows();
        if (rows != c.rows || c.rows.empty()) {
          std::cerr << "unexpected answer: " << c.sql.substr(0, 60) << " "
                    << (rows.empty() || rows[0].empty() ? std::string("-") : zorv_host::repr(rows[0][0]))
                    << "\n";
          ++failures;
        }
      } catch (const SQLError& error) {
        if (std::string(error.what()) != "The query's run time exceeds the store's limit of 2000 ms") {
          std::cerr << c.sql.substr(0, 60) << ": " << error.what() << "\n";
          ++failures;
        }
      }
    }
    return failures;
  });
}

TEST(SQLiteDataStore, AWideRowIsRefusedWithinTheMemoryBudget) {
  // 150 values of 32 MB in one row: 4.8 GB, were it built. The default budget (256 MiB) ends it
  // while it is built; the peak resident memory grows by about the budget, not by the row.
  expect_clean_exit([] {
    SQLiteDataStore store(":memory:", {.max_duration = kNoTimeLimit});
    std::string sql = "SELECT 1";
    for (int i = 0; i < 150; ++i) sql += ", zeroblob(32000000) || x''";
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident memory
    const long before = status_kib("VmRSS:");
    const std::string error = message_of<SQLError>(store.query(sql));
    const long growth_mib = (status_kib("VmHWM:") - before) / 1024;
    std::cerr << "peak resident growth: " << growth_mib << " MiB\n";
    int failures = 0;
    if (error != "The query's memory exceeds the store's limit of 268435456 bytes (max_query_memory_bytes)") {
      std::cerr << error << "\n";
      ++failures;
    }
    if (kMeasuresMemory && growth_mib > 600) ++failures;
    // The process's heap limit is back as it was, and the store goes on.
    if (sqlite3_hard_heap_limit64(-1) != 0 || sqlite3_soft_heap_limit64(-1) != 0) ++failures;
    if (zorv_host::run(store.query("SELECT 1"))->rows() != std::vector<DataFrame::Row>{{1}}) ++failures;
    return failures;
  });
}

TEST(SQLiteDataStore, MemoryBudgetHoldsAcrossStepsAndNamesItsOption) {
  SQLiteDataStore store(":memory:", {.max_duration = kNoTimeLimit, .max_query_memory_bytes = 4 << 20});
  struct Case {
    std::string sql;
    std::string refusal;  // what exceeds the budget: "memory", "temporary files", or "" for none
  };
  const Case cases[] = {
      // One large value, a sort that spills, and a DISTINCT table that grows row by row across many
      // steps (both in temporary files).
      {"SELECT length(zeroblob(8000000) || x'')", "memory"},
      {"SELECT length(zeroblob(2000000) || x'')", ""},
      // A zeroblob's bytes are built only when its cell is read.
      {"SELECT zeroblob(8000000)", "memory"},
      {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 100000) SELECT count(*) FROM "
       "(SELECT randomblob(100) AS b FROM c ORDER BY b)",
       "temporary files"},
      {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 1000) SELECT count(*) FROM "
       "(SELECT randomblob(100) AS b FROM c ORDER BY b)",
       ""},
      {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 60000) SELECT DISTINCT x || "
       "hex(randomblob(40)) FROM c",
       "temporary files"},
  };
  for (const Case& c : cases) {
    if (!c.refusal.empty()) {
      EXPECT_EQ(message_of<SQLError>(store.query(c.sql)),
                "The query's " + c.refusal + (c.refusal == "memory" ? " exceeds" : " exceed") +
                    " the store's limit of 4194304 bytes (max_query_memory_bytes)")
          << c.sql;
    } else {
      EXPECT_NO_THROW(zorv_host::run(store.query(c.sql))) << c.sql;
    }
  }
  // The owner's scripts have no budget.
  EXPECT_NO_THROW(store.execute_script("CREATE TABLE big AS SELECT zeroblob(8000000) || x'' AS b"));
  EXPECT_EQ(
      zorv_host::testing::error_of([] { SQLiteDataStore s(":memory:", {.max_query_memory_bytes = 0}); }),
      "ValueError: max_query_memory_bytes must be at least 1, got 0");
}

// The heap limit is one setting of the process: queries stepping on several threads at once each
// keep their budget, and the host's own limits come back once none steps.
TEST(SQLiteDataStore, MemoryBudgetsOfQueriesOnSeveralThreadsGiveBackTheHostsLimits) {
  constexpr sqlite3_int64 kHostHard = sqlite3_int64{3} << 30;
  constexpr sqlite3_int64 kHostSoft = sqlite3_int64{1} << 30;
  // Read both first: setting the hard limit may move the soft one.
  const sqlite3_int64 hard_before = sqlite3_hard_heap_limit64(-1);
  const sqlite3_int64 soft_before = sqlite3_soft_heap_limit64(-1);
  sqlite3_hard_heap_limit64(kHostHard);
  sqlite3_soft_heap_limit64(kHostSoft);
  std::vector<std::string> errors(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < errors.size(); ++t) {
    threads.emplace_back([&errors, t] {
      SQLiteDataStore store(":memory:", {.max_duration = kNoTimeLimit, .max_query_memory_bytes = 4 << 20});
      for (int i = 0; i < 20; ++i) {
        const std::string refusal =
            message_of<SQLError>(store.query("SELECT length(zeroblob(8000000) || x'')"));
        if (refusal !=
            "The query's memory exceeds the store's limit of 4194304 bytes (max_query_memory_bytes)")
          errors[t] = refusal;
        if (zorv_host::run(store.query("SELECT 1"))->rows() != std::vector<DataFrame::Row>{{1}})
          errors[t] = "SELECT 1 failed";
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& error : errors) EXPECT_EQ(error, "");
  EXPECT_EQ(sqlite3_hard_heap_limit64(-1), kHostHard);
  EXPECT_EQ(sqlite3_soft_heap_limit64(-1), kHostSoft);
  sqlite3_hard_heap_limit64(hard_before);  // lowers the soft limit to it: set that after
  sqlite3_soft_heap_limit64(soft_before);
}

TEST(SQLiteDataStore, TemporaryFilesStayWithinTheBudget) {
  // A sort without end wrote gigabytes of temporary files until the time limit; it now ends once
  // its files reach the budget, having written about that much.
  expect_clean_exit([] {
    SQLiteDataStore store(":memory:", {.max_duration = kNoTimeLimit});
    const long before = written_bytes();
    const std::string error = message_of<SQLError>(
        store.query("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT zeroblob(100000) "
                    "|| x'01' AS b FROM n ORDER BY b"));
    const long written_mib = (written_bytes() - before) >> 20;
    std::cerr << error << "; MiB written: " << written_mib << "\n";
    return error == "The query's temporary files exceed the store's limit of 268435456 bytes "
                    "(max_query_memory_bytes)" &&
                   written_mib <= 300
               ? 0
               : 1;
  });
  // Sorts that spill and temporary tables count as files, or, kept in memory, as memory; the owner's
  // scripts have no budget.
  const std::string scratch =
      "CREATE TEMP TABLE scratch AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT "
      "20000) "
      "SELECT x, randomblob(500) AS b FROM c";
  auto sort = [](int rows) {
    return "SELECT count(*) FROM (SELECT x FROM temp.scratch WHERE x <= " + std::to_string(rows) +
           " ORDER BY b || x'00')";
  };
  for (const char* temp_store : {"FILE", "MEMORY"}) {
    SQLiteDataStore store(":memory:", {.max_duration = kNoTimeLimit, .max_query_memory_bytes = 4 << 20});
    store.execute_script("PRAGMA temp_store = " + std::string(temp_store) + "; " + scratch);
    EXPECT_EQ(
        message_of<SQLError>(store.query(sort(20000))),
        std::string(temp_store) == "FILE"
            ? "The query's temporary files exceed the store's limit of 4194304 bytes (max_query_memory_bytes)"
            : "The query's memory exceeds the store's limit of 4194304 bytes (max_query_memory_bytes)");
    EXPECT_EQ(zorv_host::run(store.query(sort(500)))->rows(), (std::vector<DataFrame::Row>{{500}}));
  }
}

TEST(SQLiteDataStore, PatternAndJsonPatchWorkIsBoundedForQueriesOnly) {
  auto store = people_store();
  const std::string pattern_100 = "'%" + std::string(98, 'a') + "%'";
  const std::string pattern_101 = "'%" + std::string(99, 'a') + "%'";
  const std::string keys =
      "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 40000) SELECT "
      "json_group_object('k' || x, x) FROM c)";
  EXPECT_EQ(
      zorv_host::run(store->query("SELECT 'b' LIKE " + pattern_100 + ", 'b' GLOB " + pattern_100))->rows(),
      (std::vector<DataFrame::Row>{{0, 0}}));
  for (const char* op : {" LIKE ", " GLOB "}) {
    EXPECT_EQ(message_of<SQLError>(store->query(std::string("SELECT 'b'") + op + pattern_101)),
              "LIKE or GLOB pattern too complex");
  }
  EXPECT_EQ(
      message_of<SQLError>(store->query("SELECT json_patch(" + keys + ", " + keys + ")")),
      "json_patch() of values this long exceeds the store's work limit for one call (the product of their "
      "lengths may be at most 1073741824)");
  EXPECT_EQ(zorv_host::run(
                store->query("SELECT json_patch('{\"a\":[1,2],\"b\":1}', '{\"b\":null,\"c\":{\"d\":1}}'), "
                             "json_object('p', json_patch('{}', '{\"x\":1}')), json_patch(NULL, '{}')"))
                ->rows(),
            (std::vector<DataFrame::Row>{{"{\"a\":[1,2],\"c\":{\"d\":1}}", "{\"p\":{\"x\":1}}", Value()}}));
  EXPECT_EQ(message_of<SQLError>(store->query("SELECT json_patch('{', '{}')")), "malformed JSON");
  // The owner's script keeps SQLite's own bounds.
  EXPECT_NO_THROW(store->execute_script("CREATE TABLE r AS SELECT 'b' LIKE " + pattern_101 +
                                        " AS m, length(json_patch(" + keys + ", '{}')) AS n"));
  EXPECT_EQ(zorv_host::run(store->query("SELECT m, n > 0 FROM r"))->rows(),
            (std::vector<DataFrame::Row>{{0, 1}}));
}

}  // namespace
}  // namespace zorv_datastore::sql_data_store
