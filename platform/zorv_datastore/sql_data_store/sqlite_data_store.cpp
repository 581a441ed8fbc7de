#include "zorv_datastore/sql_data_store/sqlite_data_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv_datastore::sql_data_store {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Rows read between two turns given to the other tasks of the loop.
constexpr std::size_t kRowsPerSlice = 512;
// SQLite instructions between two calls back into the store while a statement steps (a few
// microseconds of work), and the SQLite work between two turns given to the loop.
constexpr int kInstructionsPerCallBack = 1000;
constexpr Clock::duration kWorkPerTurn = 2ms;
// Ready handlers run in one turn at most, so that a task that keeps yielding cannot hold the step.
constexpr int kHandlersPerTurn = 128;
// How often a query that waits for another store's step to return looks again.
constexpr zorv_host::Duration kStepWaitPoll = 1ms;
// SQLite's own ceiling on its length limit.
constexpr std::size_t kMaxValueBytesCeiling = 1'000'000'000;

constexpr std::string_view kRefusal = "Only one read-only SQL statement may run: ";

[[noreturn]] void refuse(std::string_view reason) {
  throw SQLError(std::string(kRefusal) + std::string(reason));
}

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

std::string hex(const void* data, int size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string text;
  text.reserve(static_cast<std::size_t>(size) * 2);
  for (int i = 0; i < size; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0xf]);
  }
  return text;
}

// The bytes a cell counts toward the result's limit: its text, a blob's hexadecimal text, or eight.
std::size_t cell_bytes(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_TEXT:
      return static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
    case SQLITE_BLOB:
      return static_cast<std::size_t>(sqlite3_column_bytes(statement, column)) * 2;
    default:
      return 8;
  }
}

zorv_host::Value cell(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return zorv_host::Value(static_cast<std::int64_t>(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT:
      return zorv_host::Value(sqlite3_column_double(statement, column));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      return zorv_host::Value(
          std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
    }
    case SQLITE_BLOB: {
      const void* blob = sqlite3_column_blob(statement, column);
      return zorv_host::Value(hex(blob, sqlite3_column_bytes(statement, column)));
    }
    default:
      return zorv_host::Value();
  }
}

// The name of an action the authorizer refuses, for the refusal's message.
std::string action_name(int action, const char* detail2) {
  switch (action) {
    case SQLITE_PRAGMA:
      return "PRAGMA";
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      return "transaction control";
    case SQLITE_ATTACH:
      return "ATTACH";
    case SQLITE_DETACH:
      return "DETACH";
    case SQLITE_FUNCTION:
      return std::string(detail2 != nullptr ? detail2 : "") + "()";
    default:
      return "action " + std::to_string(action);
  }
}

// The io_contexts on this thread whose loop is inside a step that gives turns, innermost last. While
// a loop is in one, no other statement of that loop steps or prepares: the step would run on top
// of the first, which could then neither end nor be cancelled before it.
thread_local std::vector<const asio::io_context*> loops_in_step;

bool in_step(const asio::io_context* loop) {
  return loop != nullptr &&
         std::find(loops_in_step.begin(), loops_in_step.end(), loop) != loops_in_step.end();
}

zorv_host::Task<void> wait_until_out_of_step(const asio::io_context* loop) {
  while (in_step(loop)) co_await zorv_host::sleep(kStepWaitPoll);
}

// What the call back of one step needs: the loop to give turns to, the query task's cancellation,
// and what the turns saw.
struct Turns {
  asio::io_context* loop = nullptr;
  asio::cancellation_state cancellation;
  Clock::time_point next_turn;
  bool cancelled = false;
  std::exception_ptr loop_error;
};

bool cancellation_requested(Turns& turns) {
  if (turns.cancellation.cancelled() == asio::cancellation_type::none) return false;
  turns.cancelled = true;
  return true;
}

// SQLite's progress handler: non-zero interrupts the statement.
int on_progress(void* data) noexcept {
  auto& turns = *static_cast<Turns*>(data);
  if (cancellation_requested(turns)) return 1;
  if (turns.loop == nullptr || turns.loop_error || Clock::now() < turns.next_turn) return 0;
  try {
    for (int i = 0; i < kHandlersPerTurn && turns.loop->poll_one() > 0; ++i) {
    }
  } catch (...) {
    // Not ours to handle: it leaves the loop once the step has returned. No more turns meanwhile,
    // so the handler's loop is not re-entered.
    turns.loop_error = std::current_exception();
  }
  if (cancellation_requested(turns)) return 1;
  turns.next_turn = Clock::now() + kWorkPerTurn;
  return 0;
}

}  // namespace

SQLiteDataStore::SQLiteDataStore(const std::string& path, SQLiteDataStoreOptions options)
    : options_(options) {
  if (options_.max_value_bytes < 1 || options_.max_value_bytes > kMaxValueBytesCeiling) {
    throw zorv_host::ValueError("max_value_bytes must be between 1 and " +
                                std::to_string(kMaxValueBytesCeiling) + ", got " +
                                std::to_string(options_.max_value_bytes));
  }
  if (options_.max_rows < 1) throw zorv_host::ValueError("max_rows must be at least 1, got 0");
  if (options_.max_result_bytes < 1)
    throw zorv_host::ValueError("max_result_bytes must be at least 1, got 0");
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw SQLError(message);
  }
  sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, static_cast<int>(options_.max_value_bytes));
  sqlite3_set_authorizer(db_, &SQLiteDataStore::authorize, this);
}

SQLiteDataStore::~SQLiteDataStore() { sqlite3_close_v2(db_); }

int SQLiteDataStore::authorize(void* store, int action, const char*, const char* detail2, const char*,
                               const char*) {
  auto* self = static_cast<SQLiteDataStore*>(store);
  if (self->phase_ == Phase::kOwner) return SQLITE_OK;
  // Writes to the database's content make a statement not read-only, which `query` checks once it
  // is prepared. These change the connection instead, or load code, and SQLite deems them
  // read-only.
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      break;
    case SQLITE_PRAGMA:
      // A table-valued pragma function (pragma_table_info) runs its pragma while the query steps;
      // SQLite offers those only for pragmas without side effects.
      if (self->phase_ == Phase::kStepping) return SQLITE_OK;
      break;
    case SQLITE_FUNCTION:
      if (std::string_view(detail2 != nullptr ? detail2 : "") != "load_extension") return SQLITE_OK;
      break;
    default:
      return SQLITE_OK;
  }
  // Called from SQLite's C code: nothing may be thrown through it.
  try {
    if (self->refused_action_.empty()) self->refused_action_ = action_name(action, detail2);
  } catch (...) {
    self->refused_action_ = "?";
  }
  return SQLITE_DENY;
}

zorv_host::Task<DataFramePtr> SQLiteDataStore::query(std::string sql) {
  // SQLite reads the text as a C string: a NUL would hide what follows it.
  if (sql.find('\0') != std::string::npos) refuse("the text contains a NUL character");
  if (sql.size() >= static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw SQLError("string or blob too big");

  // Turns are given on the loop's io_context; any other executor gets none.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::io_context* loop = nullptr;
  if (const auto* io_executor = executor.target<asio::io_context::executor_type>())
    loop = &io_executor->context();
  // A task is started inline, up to its first wait: one turn first lets its starter (a deadline, a
  // gather) arm itself before a long step. Then no statement of another query may be in a step.
  // A posted turn needs no timer; a cancellation that came meanwhile is raised.
  co_await asio::post(executor, asio::use_awaitable);
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    co_await zorv_host::sleep(zorv_host::Duration::zero());
  if (in_step(loop)) co_await wait_until_out_of_step(loop);

  // Puts the connection in `phase` for one synchronous SQLite call.
  struct Restriction {
    SQLiteDataStore& store;
    Restriction(SQLiteDataStore& s, Phase phase) : store(s) {
      store.phase_ = phase;
      store.refused_action_.clear();
    }
    ~Restriction() { store.phase_ = Phase::kOwner; }
  };
  auto fail = [this](int rc) {
    if ((rc & 0xff) == SQLITE_NOMEM) throw std::bad_alloc();
    if (!refused_action_.empty()) refuse("the statement is not read-only (" + refused_action_ + ")");
    throw SQLError(sqlite3_errmsg(db_));
  };

  Statement statement;
  const char* tail = nullptr;
  {
    Restriction restriction(*this, Phase::kPreparing);
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()) + 1, &raw, &tail);
    statement.reset(raw);
    if (rc != SQLITE_OK) fail(rc);
  }
  if (!statement) refuse("the text holds no statement");
  // What follows the statement may only be white space, comments and semicolons.
  while (tail != nullptr && *tail != '\0') {
    sqlite3_stmt* next = nullptr;
    const char* rest = nullptr;
    Restriction restriction(*this, Phase::kPreparing);
    int rc = sqlite3_prepare_v2(db_, tail, -1, &next, &rest);
    sqlite3_finalize(next);
    if (rc != SQLITE_OK || next != nullptr || rest == tail) refuse("the text holds more than one statement");
    tail = rest;
  }
  if (sqlite3_stmt_readonly(statement.get()) == 0) refuse("the statement is not read-only");

  const int column_count = sqlite3_column_count(statement.get());
  std::vector<std::string> columns;
  columns.reserve(static_cast<std::size_t>(column_count));
  for (int c = 0; c < column_count; ++c) {
    const char* name = sqlite3_column_name(statement.get(), c);
    columns.emplace_back(name != nullptr ? name : "");
  }

  // One step, with the call back that gives the loop its turns and watches for cancellation.
  struct Stepping {
    SQLiteDataStore& store;
    Turns& turns;
    Restriction restriction;
    Stepping(SQLiteDataStore& s, Turns& t) : store(s), turns(t), restriction(s, Phase::kStepping) {
      turns.next_turn = Clock::now() + kWorkPerTurn;
      if (turns.loop != nullptr) loops_in_step.push_back(turns.loop);
      sqlite3_progress_handler(store.db_, kInstructionsPerCallBack, &on_progress, &turns);
    }
    ~Stepping() {
      sqlite3_progress_handler(store.db_, 0, nullptr, nullptr);
      if (turns.loop != nullptr) loops_in_step.pop_back();
    }
  };

  std::vector<DataFrame::Row> rows;
  std::size_t result_bytes = 0;
  Turns turns;
  turns.loop = loop;
  for (;;) {
    if (in_step(loop)) co_await wait_until_out_of_step(loop);
    turns.cancellation = co_await asio::this_coro::cancellation_state;
    int rc;
    {
      Stepping stepping(*this, turns);
      rc = sqlite3_step(statement.get());
    }
    if (turns.loop_error) {
      asio::post(executor,
                 [error = std::exchange(turns.loop_error, nullptr)] { std::rethrow_exception(error); });
    }
    if (turns.cancelled) {
      statement.reset();
      co_await zorv_host::sleep(zorv_host::Duration::zero());  // delivers the cancellation
      throw zorv_host::CancelledError();
    }
    if (rc == SQLITE_DONE) break;
    if ((rc & 0xff) == SQLITE_TOOBIG) {
      throw SQLError(std::string(sqlite3_errmsg(db_)) + ": a value may hold at most " +
                     std::to_string(options_.max_value_bytes) + " bytes");
    }
    if (rc != SQLITE_ROW) fail(rc);
    if (rows.size() >= options_.max_rows) {
      throw SQLError("The query's result exceeds the store's limit of " + std::to_string(options_.max_rows) +
                     " rows");
    }
    DataFrame::Row row;
    row.reserve(static_cast<std::size_t>(column_count));
    for (int c = 0; c < column_count; ++c) {
      result_bytes += cell_bytes(statement.get(), c);
      if (result_bytes > options_.max_result_bytes) {
        throw SQLError("The query's result exceeds the store's limit of " +
                       std::to_string(options_.max_result_bytes) + " bytes");
      }
      row.push_back(cell(statement.get(), c));
    }
    rows.push_back(std::move(row));
    if (rows.size() % kRowsPerSlice == 0) co_await zorv_host::sleep(zorv_host::Duration::zero());
  }
  co_return std::make_shared<DataFrame>(std::move(columns), std::move(rows));
}

void SQLiteDataStore::execute_script(const std::string& sql) {
  // A turn given from inside one of this store's steps: SQLite forbids using the connection then.
  if (phase_ != Phase::kOwner)
    throw zorv_host::RuntimeError("The store cannot run a script while one of its statements is running.");
  // SQLite would stop at a NUL and silently skip the rest of the script.
  if (sql.find('\0') != std::string::npos) throw SQLError("the script contains a NUL character");
  char* error = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
  if (rc == SQLITE_OK) return;
  std::string message = error != nullptr ? error : sqlite3_errstr(rc);
  sqlite3_free(error);
  if ((rc & 0xff) == SQLITE_NOMEM) throw std::bad_alloc();
  throw SQLError(message);
}

}  // namespace zorv_datastore::sql_data_store
