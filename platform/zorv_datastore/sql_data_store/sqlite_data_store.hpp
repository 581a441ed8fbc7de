#pragma once
// An SQL data store over an SQLite database held in this process, on a file or in memory.
//
//   auto store = std::make_shared<SQLiteDataStore>(":memory:");
//   store->execute_script("CREATE TABLE t(id INTEGER, name TEXT); INSERT INTO t VALUES (1, 'ann');");
//   DataFramePtr table = zorv_host::run(store->query("SELECT name FROM t"));

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zorv_datastore/sql_data_store/sql_data_store.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace zorv_datastore::sql_data_store {

// Bounds on what one store's queries may build and how long they may run. Each refusal is an
// SQLError naming the limit.
struct SQLiteDataStoreOptions {
  // The longest text or blob the connection may build or read, in bytes (SQLite's length limit,
  // which also bounds a table row). It holds for the owner's scripts too. At most 1000000000.
  std::size_t max_value_bytes = std::size_t{32} << 20;
  // The most rows one query may return.
  std::size_t max_rows = 100'000;
  // The most memory the copy of one query's result (the DataFrame) may take, in bytes, counted as it
  // is built: each cell its value object (40 bytes with libstdc++), whatever its type, an empty text
  // and NULL included; a text longer than fits in that object its own block (its bytes and a few
  // more; a blob is copied as its hexadecimal text, two per byte); each row its place in the table;
  // and the column names.
  std::size_t max_result_bytes = std::size_t{64} << 20;
  // The longest one query may run, from its first preparation to its last row (time spent waiting
  // for another statement's step to return is not counted). At least 1 ms.
  std::chrono::milliseconds max_duration{30'000};
  // The most memory one query may hold in SQLite while it runs, in bytes: what SQLite allocates on
  // the query's thread while the query steps or its cells are read, net of what it frees then,
  // summed over the query's steps. It covers what SQLite builds for the query: computed values and
  // the row in progress, sorters, the temporary tables behind DISTINCT, GROUP BY and materialized
  // views when they are in memory, the pages it reads into the connection's cache. It does not cover
  // the result's copy (`max_result_bytes` does), nor the preparation of the statement, nor memory
  // outside SQLite. The temporary files the query writes (sorts that spill, temporary tables) may
  // grow by as many bytes again, counted apart. At least 1.
  std::size_t max_query_memory_bytes = std::size_t{256} << 20;
};

// `query` is for SQL the store's owner does not trust (a model's). The text must be exactly one
// statement, which SQLite judges read-only once prepared and which neither attaches or detaches a
// database, nor opens or ends a transaction, nor runs a pragma other than those that only read the
// catalogue (table_info, table_xinfo, table_list, index_list, index_info, index_xinfo,
// foreign_key_list, database_list, collation_list, function_list, module_list, pragma_list,
// compile_options; and without an argument data_version, page_size, query_only, trusted_schema),
// nor calls a function outside the allowed set (SQLite's core scalar, aggregate, window, date and
// time, JSON and math functions, and the full-text search functions that read), nor reads the
// sqlite_stmt table (the SQL of the connection's other statements, other callers' queries among
// them). The refusal
// happens before anything runs. Besides those checks, the connection itself keeps a missed check
// from writing or reaching the engine's internals: queries run with `query_only` and SQLite's
// defensive mode on and the schema untrusted (so the views and generated columns they read may
// call only functions SQLite marks innocuous, which SQLite 3.40 does not do for its JSON
// functions), and the two-argument fts3_tokenizer and extension loading are off for good.
// `execute_script` is for the store's owner, to create and fill tables; it runs anything, with the
// connection's settings as SQLite opened it (only the two features above stay off).
//
// What one query may cost. Its memory is held under `max_query_memory_bytes` while it runs: the
// library puts a counting layer over SQLite's allocator when it is loaded, which charges what SQLite
// allocates on a thread to the query stepping there, so an allocation past the query's budget fails
// at once, and the query ends with an SQLError naming the option, whatever other threads' queries
// hold. What stays shared: the process's memory itself (budgets reserve nothing, so queries running
// at once may together hold the sum of theirs); memory SQLite frees during a query's step that it
// allocated before the query (a cache filled earlier) gives that query room up to what it had
// charged; and, in a process that started SQLite or gave it its own allocator before the library was
// loaded, the layer is not in place, and the store falls back to SQLite's hard heap limit (a setting
// of the whole process: during a step, the memory in use plus what is left of the budget; while
// several threads' queries step at once, the highest of theirs). The store opens its database
// through a thin layer over SQLite's default file system that counts how far each temporary file
// grows while a query runs; a write past the budget fails, with the same kind of error. Queries run
// with SQLite's worker threads off (the owner's `PRAGMA threads` holds for its scripts), so every
// write of theirs is counted. The copy of the result is bounded apart, by `max_result_bytes`.
//   No single SQL function call may outlast the time limit. The store registers its own `instr`,
// `replace`, `trim`, `ltrim` and `rtrim` (SQLite's results, in time linear in the arguments), and
// its own `like` and `glob` (behind LIKE and GLOB) and NOCASE and RTRIM collations: SQLite's
// results, their work counted, and once per 64 KiB of it the loop gets a turn and the time limit
// and cancellation are looked at, as SQLite's call back does between instructions. A query's LIKE
// or GLOB pattern may hold at most 100 bytes. The JSON functions that build or change at paths
// (json_set, json_insert, json_replace, json_remove) and json_extract() of several paths are
// SQLite's own behind a check: a path of more than 2000 parts is refused, for queries and scripts
// alike (SQLite builds each missing part by recursion, one stack frame each); in a query, the
// paths times the document's length may be at most 2^28, and `json_patch` of two values whose
// lengths multiply past 2^30 is refused. A step is also judged against the time limit when it
// returns, so a statement too short for SQLite's call back still ends with the time limit's error,
// and once the time limit has passed, the query's allocations in SQLite fail (the clock is read for
// each allocation of 64 KiB or more and once per 64 others), so a row of SQLite's own functions that
// build values (upper, hex, printf, substr's copy, reading a long cell...) ends within about one
// call of the limit, with the time limit's error. What is not cut inside one row: SQLite's work that
// neither allocates nor jumps, such as length() of a text, comparisons, substr()'s scan to its start
// and a long text's conversion to a number (measured 8 to 45 ms each over 32 MiB): a row of many
// such calls may run past the limit by their sum, and the text of a query does not bound how many.
// SQLite's LIKE index optimization applies to its own like() only, so a LIKE 'abc%' scans instead of
// using an index.
//   Full-text search texts. FTS5 in SQLite 3.40 walks a chain of NOT operators by recursion as deep as
// the chain (about 100 bytes of stack per NOT; 100,000 overflow an 8 MiB stack). The store wraps
// SQLite's unicode61, ascii and trigram tokenizers (porter reaches them by name; the default
// tokenizer is pointed at the wrapper of unicode61, in SQLite 3.40's registry, after checking its
// layout) and counts the terms FTS5 parses for a query: past what the thread's stack can walk
// (256 bytes a term and 128 KiB kept, at most 100,000; measured 32,186 on an 8 MiB stack, 3,521 on
// 1 MiB), the query ends with an SQLError. The count starts again every thousand SQLite
// instructions, so one MATCH per row over many rows keeps working unless the rows' texts parsed
// between two such points together exceed it (400 terms a row over 20,000 rows answer on 1 MiB).
// What it refuses besides deep texts: a single MATCH text of more terms than that, flat (OR, AND)
// ones included. FTS3 and FTS4 bound their trees themselves (depth 12, parentheses 1000); their
// parse of a long text takes time quadratic in it, which the time limit ends as above. The owner's
// scripts are not counted.
//
// A running query shares the loop. It yields once before its statement runs, so that what started
// it (a deadline, a gather) is in place first, and between slices of result rows. Inside one
// long step (an aggregate over many rows, an endless recursive query) SQLite calls the store back
// every thousand instructions (and the store's own functions call it as they work, see above), and
// once a slice of a few milliseconds has passed the store
// gives the loop a turn from inside that call: it runs the loop's ready handlers (a bounded number)
// on the loop's own io_context, then lets SQLite go on. A cancellation of the query's task (a
// deadline's or the caller's) is seen at the next call back, which interrupts the statement; the
// query then raises CancelledError, and the connection stays usable. The store's own time limit
// (`max_duration`) is checked there too; it ends the query with an SQLError naming it.
//   Why turns from inside the step: the library starts no threads, and an interrupted SQLite
// statement cannot be resumed (stepping it again starts it over), so cutting a step into slices
// that return to the loop would redo the work from the start each time. A turn from inside keeps
// the step's progress. Its price is re-entrance, which the store contains:
// - While a step gives turns, no other SQLite statement of any store steps or prepares on that loop:
//   queries started in a turn wait until the step returns, so the outer step always ends first.
// - The stepping connection is used by nothing else until its step returns, whatever loop asks: a
//   query from a loop run inside a turn (a blocking helper that runs a loop of its own) is refused
//   with RuntimeError, as is `execute_script`.
// - An exception escaping a handler run in a turn interrupts the step; it is raised again from the
//   loop once the step has returned, and the query, if the loop goes on, raises RuntimeError.
// On an executor other than a plain io_context's the step gets no turns and cannot be cancelled
// before it returns; the time limit still holds.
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
  // connection; SQLError "Only one read-only SQL statement may run: the function f() is not allowed"
  // or "...: the pragma p is not allowed" for a function or pragma outside the allowed sets; SQLError
  // when a value, the result, the run time or the query's memory exceeds the options' limits. RuntimeError,
  // running nothing, when called from a loop run inside a turn that one of this store's statements gives.
  zorv_host::Task<DataFramePtr> query(std::string sql) override;

  // Runs every statement of `sql` in order, stopping at the first error (SQLError with SQLite's
  // message); statements before it keep their effect. RuntimeError, running nothing, when called
  // from a turn given by one of this store's running statements.
  void execute_script(const std::string& sql);

 private:
  static int on_progress(void* turns) noexcept;
  static int authorize(void* store, int action, const char* detail1, const char* detail2,
                       const char* database, const char* trigger);

  // What the connection is doing: running the owner's script (anything goes), or preparing or
  // stepping a statement of `query` (the authorizer refuses what changes the connection).
  enum class Phase { kOwner, kPreparing, kStepping };
  // What one step's call back needs and saw (defined in the source).
  struct Turns;
  class Restriction;
  class Stepping;

  // Sets the connection up for an untrusted query (`query_only`, defensive mode, untrusted schema),
  // or back as SQLite opened it for the owner's script.
  void harden();
  void relax();
  // Counts one more term of a MATCH text the running query's FTS5 parses, where the stack left can
  // take `room` terms at most; false (noted for the query) past that. True outside a query's step.
  bool admit_fulltext_term(std::int64_t room) noexcept;
  // Waits until neither this connection nor the loop `loop` is inside a step; RuntimeError when
  // the connection is stepping on another loop, which could only be waited for forever.
  zorv_host::Task<void> wait_for_connection(boost::asio::io_context* loop);
  [[noreturn]] void fail(int rc);

  SQLiteDataStoreOptions options_;
  sqlite3* db_ = nullptr;
  Phase phase_ = Phase::kOwner;
  // Whether the connection is set up for untrusted queries, and how SQLite opened it.
  bool hardened_ = false;
  int owner_defensive_ = 0;
  int owner_trusted_schema_ = 1;
  int owner_like_pattern_bytes_ = 0;
  int owner_worker_threads_ = 0;
  // What the owner's last `PRAGMA case_sensitive_like` set (1 or 0) until the store's like() is
  // registered again with it; -1 when nothing is pending.
  int owner_case_sensitive_like_ = -1;
  // The SQL functions and collations the store registers on its connection (sqlite_functions.hpp):
  // what they keep between calls, among it a private connection that runs SQLite's own JSON
  // functions for the store's checked ones, and the store's answers to them about the running query
  // (defined in the source).
  struct FunctionState;
  struct ReleaseFunctionState {
    void operator()(FunctionState* state) const noexcept;
  };
  std::unique_ptr<FunctionState, ReleaseFunctionState> function_state_;
  // The step in progress: its call back's data and the loop it gives turns on.
  Turns* turns_ = nullptr;
  boost::asio::io_context* stepping_loop_ = nullptr;
  // The reason of the first action the authorizer refused, for the refusal's message.
  std::string refused_reason_;
};

}  // namespace zorv_datastore::sql_data_store
