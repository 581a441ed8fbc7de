#pragma once
// An SQL data store over an SQLite database held in this process, on a file or in memory.
//
//   auto store = std::make_shared<SQLiteDataStore>(":memory:");
//   store->execute_script("CREATE TABLE t(id INTEGER, name TEXT); INSERT INTO t VALUES (1, 'ann');");
//   DataFramePtr table = zorv_host::run(store->query("SELECT name FROM t"));

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "zorv_datastore/sql_data_store/sql_data_store.hpp"

struct sqlite3;

namespace zorv_datastore::sql_data_store {

// Bounds on what one store's queries may build. Each refusal is an SQLError naming the limit.
struct SQLiteDataStoreOptions {
  // The longest text or blob the connection may build or read, in bytes (SQLite's length limit,
  // which also bounds a table row). It holds for the owner's scripts too. At most 1000000000.
  std::size_t max_value_bytes = std::size_t{32} << 20;
  // The most rows one query may return.
  std::size_t max_rows = 100'000;
  // The most bytes the cells of one query's result may hold: a text counts its bytes, a blob its
  // hexadecimal text (two per byte), a number or NULL eight.
  std::size_t max_result_bytes = std::size_t{64} << 20;
};

// `query` runs read-only statements only: the text must be exactly one statement, which SQLite
// judges read-only once prepared and which neither attaches or detaches a database, nor changes
// a setting (PRAGMA), nor opens or ends a transaction. The refusal happens before anything runs.
// `execute_script` is for the store's owner, to create and fill tables; it runs anything.
//
// A running query shares the loop. It yields once before its statement runs, so that what started
// it (a deadline, a gather) is in place first, and between slices of result rows. Inside one
// long step (an aggregate over many rows, an endless recursive query) SQLite calls the store back
// every thousand instructions, and once a slice of a few milliseconds has passed the store
// gives the loop a turn from inside that call: it runs the loop's ready handlers (a bounded number)
// on the loop's own io_context, then lets SQLite go on. A cancellation of the query's task (a
// deadline's or the caller's) is seen at the next call back, which interrupts the statement; the
// query then raises CancelledError, and the connection stays usable.
//   Why turns from inside the step: the library starts no threads, and an interrupted SQLite
// statement cannot be resumed (stepping it again starts it over), so cutting a step into slices
// that return to the loop would redo the work from the start each time. A turn from inside keeps
// the step's progress. Its price is re-entrance, which the store contains: while a step gives
// turns, no other SQLite statement of any store steps or prepares on that loop (queries started in
// a turn wait until the step returns, so the outer step always ends first), the stepping store
// refuses `execute_script` (RuntimeError), and an exception escaping a handler run in a turn is
// raised again from the loop once the step has returned. On an executor other than a plain
// io_context's the step gets no turns and cannot be cancelled before it returns.
//
// REQUIRES: one event loop's thread uses the store; it outlives every call awaited on it.
class SQLiteDataStore : public BaseSQLDataStore {
 public:
  // Opens (creating it when missing) the database file at `path`; ":memory:" opens a new private
  // in-memory database. SQLError when SQLite cannot open it; ValueError for an option out of range.
  explicit SQLiteDataStore(const std::string& path = ":memory:", SQLiteDataStoreOptions options = {});
  ~SQLiteDataStore() override;
  SQLiteDataStore(const SQLiteDataStore&) = delete;
  SQLiteDataStore& operator=(const SQLiteDataStore&) = delete;

  std::string type_name() const override { return "SQLiteDataStore"; }
  std::string_view dialect() const noexcept override { return "sqlite"; }
  const SQLiteDataStoreOptions& options() const noexcept { return options_; }

  // Runs one read-only statement and returns its rows. Column names are SQLite's (the alias when
  // one is given). SQLError with SQLite's message when the statement does not prepare or fails
  // while running; SQLError "Only one read-only SQL statement may run: ..." for a text that holds
  // no statement or more than one, or a statement that would change the database or the
  // connection; SQLError when a value or the result exceeds the options' limits.
  zorv_host::Task<DataFramePtr> query(std::string sql) override;

  // Runs every statement of `sql` in order, stopping at the first error (SQLError with SQLite's
  // message); statements before it keep their effect. RuntimeError, running nothing, when called
  // from a turn given by one of this store's running statements.
  void execute_script(const std::string& sql);

 private:
  static int authorize(void* store, int action, const char* detail1, const char* detail2,
                       const char* database, const char* trigger);

  // What the connection is doing: running the owner's script (anything goes), or preparing or
  // stepping a statement of `query` (the authorizer refuses what changes the connection).
  enum class Phase { kOwner, kPreparing, kStepping };

  SQLiteDataStoreOptions options_;
  sqlite3* db_ = nullptr;
  Phase phase_ = Phase::kOwner;
  // The first action the authorizer refused while preparing, for the refusal's message.
  std::string refused_action_;
};

}  // namespace zorv_datastore::sql_data_store
