#include "zorv_datastore/sql_data_store/sqlite_data_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorv_datastore/sql_data_store/sqlite_functions.hpp"
#include "zorv_datastore/sql_data_store/sqlite_memory.hpp"
#include "zorv_datastore/sql_data_store/sqlite_temp_files.hpp"
#include "zorv_host/text.hpp"

namespace zorv_datastore::sql_data_store {
namespace {

namespace asio = boost::asio;
using detail::BudgetSlices;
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

// The longest LIKE or GLOB pattern of an untrusted query: matching costs up to the pattern's length
// times the value's.
constexpr int kLikePatternBytes = 100;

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

// What the copy of a result costs in memory, counted toward `max_result_bytes`: each row its place
// in the table and its block of cells (the value objects), each text that does not fit inside its
// object a block of its own (a blob is copied as its hexadecimal text), and the column names.
// Blocks are counted as the heap gives them: a header and rounding to 16 bytes, at least 32.
std::size_t heap_block(std::size_t bytes) { return std::max<std::size_t>((bytes + 8 + 15) / 16 * 16, 32); }

std::size_t text_cost(std::size_t bytes) {
  static const std::size_t inline_bytes = std::string().capacity();
  return bytes <= inline_bytes ? 0 : heap_block(bytes + 1);
}

std::size_t row_cost(std::size_t columns) { return heap_block(columns * sizeof(zorv_host::Value)); }

std::size_t cell_cost(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_TEXT:
      return text_cost(static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    case SQLITE_BLOB:
      return text_cost(static_cast<std::size_t>(sqlite3_column_bytes(statement, column)) * 2);
    default:
      return 0;
  }
}

// SQLite could not build a cell's bytes (a zeroblob expanded, a text converted) within the query's
// memory budget.
struct CellOutOfMemory {};

zorv_host::Value cell(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return zorv_host::Value(static_cast<std::int64_t>(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT:
      return zorv_host::Value(sqlite3_column_double(statement, column));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      if (text == nullptr) throw CellOutOfMemory{};
      return zorv_host::Value(
          std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
    }
    case SQLITE_BLOB: {
      const void* blob = sqlite3_column_blob(statement, column);
      const int size = sqlite3_column_bytes(statement, column);
      if (blob == nullptr && size > 0) throw CellOutOfMemory{};
      return zorv_host::Value(hex(blob, size));
    }
    default:
      return zorv_host::Value();
  }
}

// Functions an untrusted query may call: those of the linked SQLite's build that only compute a
// value from their arguments, the rows or the connection's counters (core scalar, aggregate, window,
// date and time, JSON and math functions; `like`, `glob`, `match`, `->` and `->>` are the functions
// behind their operators) and the full-text search functions that read. Left out: what changes the
// engine or reaches past SQL (fts3_tokenizer, load_extension, the FTS5 API handle fts5), what writes
// (the full-text optimize), what writes to the application's log (sqlite_log), and the R*Tree
// debugging functions that decode raw node blobs (rtreenode, rtreedepth, rtreecheck). A function a
// newer SQLite adds stays refused until it is listed here.
// clang-format off
constexpr auto kAllowedFunctions = std::to_array<std::string_view>({
    "->", "->>", "abs", "acos", "acosh", "asin", "asinh", "atan", "atan2", "atanh", "avg", "bm25",
    "ceil", "ceiling", "changes", "char", "coalesce", "cos", "cosh", "count", "cume_dist",
    "current_date", "current_time", "current_timestamp", "date", "datetime", "degrees",
    "dense_rank", "exp", "first_value", "floor", "format", "glob", "group_concat", "hex",
    "highlight", "ifnull", "iif", "instr", "json", "json_array", "json_array_length",
    "json_extract", "json_group_array", "json_group_object", "json_insert", "json_object",
    "json_patch", "json_quote", "json_remove", "json_replace", "json_set", "json_type",
    "json_valid", "julianday", "lag", "last_insert_rowid", "last_value", "lead", "length", "like",
    "likelihood", "likely", "ln", "log", "log10", "log2", "lower", "ltrim", "match", "matchinfo",
    "max", "min", "mod", "nth_value", "ntile", "nullif", "offsets", "percent_rank", "pi", "pow",
    "power", "printf", "quote", "radians", "random", "randomblob", "rank", "replace", "round",
    "row_number", "rtrim", "sign", "sin", "sinh", "snippet", "soundex", "sqlite_compileoption_get",
    "sqlite_compileoption_used", "sqlite_source_id", "sqlite_version", "sqrt", "strftime", "substr",
    "substring", "sum", "tan", "tanh", "time", "total", "total_changes", "trim", "trunc", "typeof",
    "unicode", "unixepoch", "unlikely", "upper", "zeroblob"});
// clang-format on
static_assert(std::is_sorted(kAllowedFunctions.begin(), kAllowedFunctions.end()));

// Pragmas an untrusted query may run, with any argument (a table or index name): they only read the
// catalogue.
constexpr auto kCatalogPragmas = std::to_array<std::string_view>({
    "collation_list",
    "compile_options",
    "database_list",
    "foreign_key_list",
    "function_list",
    "index_info",
    "index_list",
    "index_xinfo",
    "module_list",
    "pragma_list",
    "table_info",
    "table_list",
    "table_xinfo",
});
static_assert(std::is_sorted(kCatalogPragmas.begin(), kCatalogPragmas.end()));
// Pragmas it may only read (no argument, which would set them): two the full-text modules read while
// they open a table or run a query, and two of the settings the query runs under.
constexpr auto kValuePragmas =
    std::to_array<std::string_view>({"data_version", "page_size", "query_only", "trusted_schema"});
static_assert(std::is_sorted(kValuePragmas.begin(), kValuePragmas.end()));

// SQLite's name of a pragma, function or table in lower case ("" for none).
std::string lower_name(const char* text) { return zorv_host::lower(text != nullptr ? text : ""); }

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::binary_search(names.begin(), names.end(), name);
}

// Why the authorizer refuses `action` of an untrusted query, or "" when it allows it. Writes to the
// database's content make a statement not read-only, which `query` checks once it is prepared;
// these change the connection, run a pragma or call a function, and SQLite deems them read-only.
std::string refusal_reason(int action, const char* detail1, const char* detail2) {
  switch (action) {
    case SQLITE_ATTACH:
      return "the statement is not read-only (ATTACH)";
    case SQLITE_DETACH:
      return "the statement is not read-only (DETACH)";
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      return "the statement is not read-only (transaction control)";
    case SQLITE_PRAGMA: {
      // A table-valued pragma (pragma_table_info) runs its pragma while the query steps, with the
      // function's argument as the pragma's.
      const std::string name = lower_name(detail1);
      if (listed(kCatalogPragmas, name)) return "";
      if (listed(kValuePragmas, name))
        return detail2 == nullptr ? "" : "the pragma " + name + " may only be read";
      return "the pragma " + name + " is not allowed";
    }
    case SQLITE_FUNCTION: {
      const std::string name = lower_name(detail2);
      return listed(kAllowedFunctions, name) ? "" : "the function " + name + "() is not allowed";
    }
    case SQLITE_READ:
      // The table of the connection's prepared statements shows their SQL: another caller's query
      // that waits between two slices of rows, with the values written into it.
      return lower_name(detail1) == "sqlite_stmt" ? "the table sqlite_stmt is not allowed" : "";
    default:
      return "";
  }
}

// A pragma's boolean argument as SQLite reads it: digits as a number whose low byte is not 0, or
// on, yes or true in any case.
bool pragma_flag(const char* value) {
  if (std::isdigit(static_cast<unsigned char>(value[0])) != 0) return (std::atoi(value) & 0xff) != 0;
  const std::string word = zorv_host::lower(value);
  return word == "on" || word == "yes" || word == "true";
}

// Sets one of the connection's flags; SQLError when SQLite does not take it.
void configure(sqlite3* db, int option, int value, std::string_view name) {
  int applied = -1;
  if (sqlite3_db_config(db, option, value, &applied) != SQLITE_OK || applied != value)
    throw SQLError("The store cannot set " + std::string(name) + " on its connection");
}

int configured(sqlite3* db, int option) {
  int value = 0;
  sqlite3_db_config(db, option, -1, &value);
  return value;
}

void execute_owner_pragma(sqlite3* db, const char* pragma) {
  char* error = nullptr;
  if (sqlite3_exec(db, pragma, nullptr, nullptr, &error) == SQLITE_OK) return;
  std::string message = error != nullptr ? error : "unknown error";
  sqlite3_free(error);
  throw SQLError("The store cannot run " + std::string(pragma) + ": " + message);
}

// The io_contexts on this thread whose loop is inside a step that gives turns, innermost last. While
// a loop is in one, no other statement of that loop steps or prepares: the step would run on top
// of the first, which could then neither end nor be cancelled before it.
thread_local std::vector<const asio::io_context*> loops_in_step;

bool in_step(const asio::io_context* loop) {
  return loop != nullptr &&
         std::find(loops_in_step.begin(), loops_in_step.end(), loop) != loops_in_step.end();
}

// `now + budget`, or the clock's end when that lies beyond it.
Clock::time_point deadline_after(std::chrono::milliseconds budget) {
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  return budget >= room ? Clock::time_point::max() : now + budget;
}

}  // namespace

// What the call back of one step needs: the loop to give turns to, the query task's cancellation,
// the query's time limit, and what the call backs saw.
struct SQLiteDataStore::Turns {
  asio::io_context* loop = nullptr;
  asio::cancellation_state cancellation;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point next_turn;
  bool cancelled = false;
  bool timed_out = false;
  std::exception_ptr loop_error;
  // Terms of MATCH texts FTS5 parsed since the last call back (one call back comes every thousand
  // instructions, so between two of them only a few rows' texts are parsed), and whether one was
  // refused.
  std::int64_t fulltext_terms = 0;
  bool fulltext_refused = false;
  std::int64_t fulltext_room = 0;

  bool cancellation_requested() {
    if (cancellation.cancelled() == asio::cancellation_type::none) return false;
    cancelled = true;
    return true;
  }
  // Whether the step must end at `now`: the query is cancelled or out of time (both noted).
  bool must_end(Clock::time_point now) {
    if (cancellation_requested()) return true;
    if (now < deadline) return false;
    timed_out = true;
    return true;
  }
};

// SQLite's progress handler: non-zero interrupts the statement.
int SQLiteDataStore::on_progress(void* data) noexcept {
  auto& turns = *static_cast<Turns*>(data);
  turns.fulltext_terms = 0;
  const Clock::time_point now = Clock::now();
  if (turns.must_end(now)) return 1;
  if (turns.loop == nullptr || now < turns.next_turn) return 0;
  try {
    const detail::QueryMemoryPause pause;
    for (int i = 0; i < kHandlersPerTurn && turns.loop->poll_one() > 0; ++i) {
    }
  } catch (...) {
    // Not ours to handle: it leaves the loop once the step has returned. The step ends now, so that
    // the loop's other work (the query's own deadline among it) is not held up behind it.
    turns.loop_error = std::current_exception();
    return 1;
  }
  if (turns.cancellation_requested()) return 1;
  turns.next_turn = Clock::now() + kWorkPerTurn;
  return 0;
}

bool SQLiteDataStore::admit_fulltext_term(std::int64_t room) noexcept {
  if (turns_ == nullptr) return true;
  if (++turns_->fulltext_terms <= room) return true;
  turns_->fulltext_refused = true;
  turns_->fulltext_room = room;
  return false;
}

// The store's own SQL functions (sqlite_functions.hpp), and its answers to them about the running
// query.
struct SQLiteDataStore::FunctionState final : detail::FunctionHost {
  explicit FunctionState(SQLiteDataStore& store) : store(store) {}
  FunctionState(const FunctionState&) = delete;
  FunctionState& operator=(const FunctionState&) = delete;

  // As SQLite's own call back does between instructions: the loop gets its turn, and a cancellation
  // or the time limit ends the step.
  bool must_end_step() noexcept override {
    return store.turns_ != nullptr && SQLiteDataStore::on_progress(store.turns_) != 0;
  }
  bool untrusted() const noexcept override { return store.phase_ != Phase::kOwner; }
  bool admit_fulltext_term(std::int64_t room) noexcept override { return store.admit_fulltext_term(room); }

  SQLiteDataStore& store;
  detail::SQLiteFunctionsPtr functions;
};

void SQLiteDataStore::ReleaseFunctionState::operator()(FunctionState* state) const noexcept { delete state; }

// Puts the connection in `phase` for one synchronous SQLite call, and back as it was after it.
class SQLiteDataStore::Restriction {
 public:
  Restriction(SQLiteDataStore& store, Phase phase) : store_(store), previous_(store.phase_) {
    store_.phase_ = phase;
    store_.refused_reason_.clear();
  }
  ~Restriction() { store_.phase_ = previous_; }
  Restriction(const Restriction&) = delete;
  Restriction& operator=(const Restriction&) = delete;

 private:
  SQLiteDataStore& store_;
  Phase previous_;
};

// One step: the connection is marked as stepping (on `turns.loop`) and calls `turns` back. When the
// step returns, the call back and the marks that were there before are put back.
class SQLiteDataStore::Stepping {
 public:
  Stepping(SQLiteDataStore& store, Turns& turns)
      : store_(store),
        restriction_(store, Phase::kStepping),
        previous_turns_(store.turns_),
        previous_loop_(store.stepping_loop_),
        gives_turns_(turns.loop != nullptr) {
    turns.next_turn = Clock::now() + kWorkPerTurn;
    turns.fulltext_terms = 0;
    if (gives_turns_) loops_in_step.push_back(turns.loop);
    store_.turns_ = &turns;
    store_.stepping_loop_ = turns.loop;
    sqlite3_progress_handler(store_.db_, kInstructionsPerCallBack, &SQLiteDataStore::on_progress, &turns);
  }
  ~Stepping() {
    // A step whose calls are too few to reach the call back (one row of a short program) is judged
    // when it returns.
    store_.turns_->must_end(Clock::now());
    if (previous_turns_ != nullptr) {
      sqlite3_progress_handler(store_.db_, kInstructionsPerCallBack, &SQLiteDataStore::on_progress,
                               previous_turns_);
    } else {
      sqlite3_progress_handler(store_.db_, 0, nullptr, nullptr);
    }
    store_.turns_ = previous_turns_;
    store_.stepping_loop_ = previous_loop_;
    if (gives_turns_) loops_in_step.pop_back();
  }
  Stepping(const Stepping&) = delete;
  Stepping& operator=(const Stepping&) = delete;

 private:
  SQLiteDataStore& store_;
  Restriction restriction_;
  Turns* previous_turns_;
  asio::io_context* previous_loop_;
  bool gives_turns_;
};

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
  if (options_.max_query_memory_bytes < 1)
    throw zorv_host::ValueError("max_query_memory_bytes must be at least 1, got 0");
  if (options_.max_duration < std::chrono::milliseconds(1)) {
    throw zorv_host::ValueError("max_duration must be at least 1 ms, got " +
                                std::to_string(options_.max_duration.count()) + " ms");
  }
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                           detail::counted_vfs_name());
  if (rc != SQLITE_OK) {
    std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw SQLError(message);
  }
  try {
    sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, static_cast<int>(options_.max_value_bytes));
    // Off for good, the owner's scripts included: the two-argument fts3_tokenizer() reads and plants
    // a C function table by address, and an extension is code loaded into the process.
    configure(db_, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, "fts3_tokenizer off");
    configure(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, "extension loading off");
    function_state_.reset(new FunctionState(*this));
    function_state_->functions = detail::register_functions(db_, *function_state_, options_.max_value_bytes);
    detail::guard_fulltext(db_, *function_state_);
    owner_like_pattern_bytes_ = sqlite3_limit(db_, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
    owner_defensive_ = configured(db_, SQLITE_DBCONFIG_DEFENSIVE);
    owner_trusted_schema_ = configured(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA);
    sqlite3_set_authorizer(db_, &SQLiteDataStore::authorize, this);
    harden();
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

SQLiteDataStore::~SQLiteDataStore() { sqlite3_close_v2(db_); }

void SQLiteDataStore::harden() {
  // The owner's case_sensitive_like pragma ran while a statement was in progress: the store's like()
  // is put back as soon as SQLite lets it.
  if (owner_case_sensitive_like_ >= 0 &&
      detail::register_like(db_, *function_state_->functions, owner_case_sensitive_like_ == 1))
    owner_case_sensitive_like_ = -1;
  if (hardened_) return;
  configure(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, "defensive mode");
  configure(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, "an untrusted schema");
  execute_owner_pragma(db_, "PRAGMA query_only = 1");
  sqlite3_limit(db_, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kLikePatternBytes);
  // Sorter threads would write temporary files the query's budget does not see (it counts the
  // stepping thread's writes); the owner's setting (`PRAGMA threads`) comes back for its scripts.
  owner_worker_threads_ = sqlite3_limit(db_, SQLITE_LIMIT_WORKER_THREADS, 0);
  hardened_ = true;
}

void SQLiteDataStore::relax() {
  hardened_ = false;
  configure(db_, SQLITE_DBCONFIG_DEFENSIVE, owner_defensive_, "the owner's defensive mode");
  configure(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, owner_trusted_schema_, "the owner's trusted schema");
  execute_owner_pragma(db_, "PRAGMA query_only = 0");
  sqlite3_limit(db_, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, owner_like_pattern_bytes_);
  sqlite3_limit(db_, SQLITE_LIMIT_WORKER_THREADS, owner_worker_threads_);
}

int SQLiteDataStore::authorize(void* store, int action, const char* detail1, const char* detail2, const char*,
                               const char*) {
  auto* self = static_cast<SQLiteDataStore*>(store);
  if (self->phase_ == Phase::kOwner) {
    // The pragma replaces the store's like() with SQLite's; the script puts it back once it ran.
    if (action == SQLITE_PRAGMA && detail2 != nullptr && sqlite3_stricmp(detail1, "case_sensitive_like") == 0)
      self->owner_case_sensitive_like_ = pragma_flag(detail2) ? 1 : 0;
    return SQLITE_OK;
  }
  // Called from SQLite's C code: nothing may be thrown through it.
  try {
    std::string reason = refusal_reason(action, detail1, detail2);
    if (reason.empty()) return SQLITE_OK;
    if (self->refused_reason_.empty()) self->refused_reason_ = std::move(reason);
  } catch (...) {
    if (self->refused_reason_.empty()) self->refused_reason_ = "?";
  }
  return SQLITE_DENY;
}

void SQLiteDataStore::fail(int rc) {
  if ((rc & 0xff) == SQLITE_NOMEM) throw std::bad_alloc();
  if (!refused_reason_.empty()) refuse(refused_reason_);
  throw SQLError(sqlite3_errmsg(db_));
}

zorv_host::Task<void> SQLiteDataStore::wait_for_connection(asio::io_context* loop) {
  for (;;) {
    if (phase_ == Phase::kStepping && (stepping_loop_ == nullptr || stepping_loop_ != loop)) {
      throw zorv_host::RuntimeError(
          "The store cannot run a query on another event loop while one of its statements is running.");
    }
    if (phase_ != Phase::kStepping && !in_step(loop)) co_return;
    co_await zorv_host::sleep(kStepWaitPoll);
  }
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
  co_await wait_for_connection(loop);

  Turns turns;
  turns.loop = loop;
  turns.deadline = deadline_after(options_.max_duration);
  harden();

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
  std::size_t result_bytes =
      sizeof(DataFrame) + heap_block(static_cast<std::size_t>(column_count) * sizeof(std::string));
  auto result_too_large = [&] {
    return SQLError("The query's result exceeds the store's limit of " +
                    std::to_string(options_.max_result_bytes) + " bytes");
  };
  std::vector<std::string> columns;
  columns.reserve(static_cast<std::size_t>(column_count));
  for (int c = 0; c < column_count; ++c) {
    const char* name = sqlite3_column_name(statement.get(), c);
    columns.emplace_back(name != nullptr ? name : "");
    result_bytes += text_cost(columns.back().size());
  }
  if (result_bytes > options_.max_result_bytes) throw result_too_large();

  auto timed_out = [&] {
    return SQLError("The query's run time exceeds the store's limit of " +
                    std::to_string(options_.max_duration.count()) + " ms");
  };
  std::vector<DataFrame::Row> rows;
  const std::size_t bytes_per_row = row_cost(static_cast<std::size_t>(column_count));
  BudgetSlices budget(options_.max_query_memory_bytes, turns.deadline);
  for (;;) {
    if (phase_ == Phase::kStepping || in_step(loop)) {
      budget.end();
      co_await wait_for_connection(loop);
    }
    // The owner's script may have run between two slices.
    harden();
    turns.cancellation = co_await asio::this_coro::cancellation_state;
    int rc;
    {
      budget.begin();
      Stepping stepping(*this, turns);
      rc = sqlite3_step(statement.get());
    }
    if (turns.loop_error) {
      asio::post(executor, [error = turns.loop_error] { std::rethrow_exception(error); });
    }
    if (turns.cancelled || turns.loop_error) budget.end();
    if (turns.cancelled) {
      statement.reset();
      co_await zorv_host::sleep(zorv_host::Duration::zero());  // delivers the cancellation
      throw zorv_host::CancelledError();
    }
    if (turns.loop_error) {
      // The loop ends with the handler's exception first; a loop that goes on gets this one.
      statement.reset();
      co_await zorv_host::sleep(zorv_host::Duration::zero());
      throw zorv_host::RuntimeError(
          "The query was interrupted: a handler run while it stepped raised an exception.");
    }
    if (turns.timed_out || budget.out_of_time()) throw timed_out();
    if (turns.fulltext_refused) {
      throw SQLError("A full-text MATCH text of the query holds more terms than the store takes at once (" +
                     std::to_string(turns.fulltext_room) +
                     " on this thread's stack): FTS5 could overflow the stack walking it");
    }
    if (rc == SQLITE_DONE) break;
    // Every step runs under the memory budget's ceiling: what fails to allocate there is past it.
    auto over_budget = [&] {
      return SQLError("The query's memory exceeds the store's limit of " +
                      std::to_string(options_.max_query_memory_bytes) + " bytes (max_query_memory_bytes)");
    };
    if ((rc & 0xff) == SQLITE_NOMEM) throw over_budget();
    if ((rc & 0xff) == SQLITE_FULL && budget.temporary_files_exceeded()) {
      throw SQLError("The query's temporary files exceed the store's limit of " +
                     std::to_string(options_.max_query_memory_bytes) + " bytes (max_query_memory_bytes)");
    }
    if ((rc & 0xff) == SQLITE_TOOBIG) {
      throw SQLError(std::string(sqlite3_errmsg(db_)) + ": a value may hold at most " +
                     std::to_string(options_.max_value_bytes) + " bytes");
    }
    if (rc != SQLITE_ROW) fail(rc);
    if (rows.size() >= options_.max_rows) {
      throw SQLError("The query's result exceeds the store's limit of " + std::to_string(options_.max_rows) +
                     " rows");
    }
    // The table's array of rows grows by doubling, counted as it grows.
    if (rows.size() == rows.capacity()) {
      const std::size_t capacity = std::max<std::size_t>(rows.capacity() * 2, 16);
      result_bytes += (capacity - rows.capacity()) * sizeof(DataFrame::Row);
      if (result_bytes > options_.max_result_bytes) throw result_too_large();
      rows.reserve(capacity);
    }
    result_bytes += bytes_per_row;
    if (result_bytes > options_.max_result_bytes) throw result_too_large();
    DataFrame::Row row;
    row.reserve(static_cast<std::size_t>(column_count));
    for (int c = 0; c < column_count; ++c) {
      result_bytes += cell_cost(statement.get(), c);
      if (result_bytes > options_.max_result_bytes) throw result_too_large();
      try {
        row.push_back(cell(statement.get(), c));
      } catch (const CellOutOfMemory&) {
        if (budget.out_of_time()) throw timed_out();
        throw over_budget();
      }
    }
    rows.push_back(std::move(row));
    if (rows.size() % kRowsPerSlice == 0) {
      budget.end();
      co_await zorv_host::sleep(zorv_host::Duration::zero());
    }
  }
  co_return std::make_shared<DataFrame>(std::move(columns), std::move(rows));
}

void SQLiteDataStore::execute_script(const std::string& sql) {
  // A turn given from inside one of this store's steps: SQLite forbids using the connection then.
  if (phase_ != Phase::kOwner)
    throw zorv_host::RuntimeError("The store cannot run a script while one of its statements is running.");
  // SQLite would stop at a NUL and silently skip the rest of the script.
  if (sql.find('\0') != std::string::npos) throw SQLError("the script contains a NUL character");
  relax();
  char* error = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
  if (owner_case_sensitive_like_ >= 0 &&
      detail::register_like(db_, *function_state_->functions, owner_case_sensitive_like_ == 1))
    owner_case_sensitive_like_ = -1;
  // Back to the untrusted queries' settings at once; should that fail, the next query tries again
  // before it runs.
  try {
    harden();
  } catch (const SQLError&) {
  }
  if (rc == SQLITE_OK) return;
  std::string message = error != nullptr ? error : sqlite3_errstr(rc);
  sqlite3_free(error);
  if ((rc & 0xff) == SQLITE_NOMEM) throw std::bad_alloc();
  throw SQLError(message);
}

}  // namespace zorv_datastore::sql_data_store
