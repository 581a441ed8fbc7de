#pragma once
// An SQL data store over an SQLite database held in this process, on a file or in memory.
//
//   auto store = std::make_shared<SQLiteDataStore>(":memory:");
//   store->execute_script("CREATE TABLE t(id INTEGER, name TEXT); INSERT INTO t VALUES (1, 'ann');");
//   DataFramePtr table = zorv_host::run(store->query("SELECT name FROM t"));

#include <memory>
#include <string>
#include <string_view>

#include "zorv_datastore/sql_data_store/sql_data_store.hpp"

struct sqlite3;

namespace zorv_datastore::sql_data_store {

// `query` runs read-only statements only: the text must be exactly one statement, which SQLite
// judges read-only once prepared and which neither attaches or detaches a database, nor changes
// a setting (PRAGMA), nor opens or ends a transaction. The refusal happens before anything runs.
// `execute_script` is for the store's owner, to create and fill tables; it runs anything.
//
// REQUIRES: one event loop's thread uses the store; it outlives every call awaited on it. A
// running query yields to the loop between slices of rows, so other tasks (and cancellation) get
// their turn on large results.
class SQLiteDataStore : public BaseSQLDataStore {
 public:
  // Opens (creating it when missing) the database file at `path`; ":memory:" opens a new private
  // in-memory database. SQLError when SQLite cannot open it.
  explicit SQLiteDataStore(const std::string& path = ":memory:");
  ~SQLiteDataStore() override;
  SQLiteDataStore(const SQLiteDataStore&) = delete;
  SQLiteDataStore& operator=(const SQLiteDataStore&) = delete;

  std::string type_name() const override { return "SQLiteDataStore"; }
  std::string_view dialect() const noexcept override { return "sqlite"; }

  // Runs one read-only statement and returns its rows. Column names are SQLite's (the alias when
  // one is given). SQLError with SQLite's message when the statement does not prepare or fails
  // while running; SQLError "Only one read-only SQL statement may run: ..." for a text that holds
  // no statement or more than one, or a statement that would change the database or the
  // connection.
  zorv_host::Task<DataFramePtr> query(std::string sql) override;

  // Runs every statement of `sql` in order, stopping at the first error (SQLError with SQLite's
  // message); statements before it keep their effect.
  void execute_script(const std::string& sql);

 private:
  static int authorize(void* store, int action, const char* detail1, const char* detail2,
                       const char* database, const char* trigger);

  // What the connection is doing: running the owner's script (anything goes), or preparing or
  // stepping a statement of `query` (the authorizer refuses what changes the connection).
  enum class Phase { kOwner, kPreparing, kStepping };

  sqlite3* db_ = nullptr;
  Phase phase_ = Phase::kOwner;
  // The first action the authorizer refused while preparing, for the refusal's message.
  std::string refused_action_;
};

}  // namespace zorv_datastore::sql_data_store
