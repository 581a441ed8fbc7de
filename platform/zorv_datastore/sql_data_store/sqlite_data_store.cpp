#include "zorv_datastore/sql_data_store/sqlite_data_store.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv_datastore::sql_data_store {
namespace {

// Rows read between two turns given to the other tasks of the loop.
constexpr std::size_t kRowsPerSlice = 512;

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

}  // namespace

SQLiteDataStore::SQLiteDataStore(const std::string& path) {
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw SQLError(message);
  }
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
  if (self->refused_action_.empty()) self->refused_action_ = action_name(action, detail2);
  return SQLITE_DENY;
}

zorv_host::Task<DataFramePtr> SQLiteDataStore::query(std::string sql) {
  // SQLite reads the text as a C string: a NUL would hide what follows it.
  if (sql.find('\0') != std::string::npos) refuse("the text contains a NUL character");
  if (sql.size() >= static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw SQLError("string or blob too big");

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

  std::vector<DataFrame::Row> rows;
  for (;;) {
    int rc;
    {
      Restriction restriction(*this, Phase::kStepping);
      rc = sqlite3_step(statement.get());
    }
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(rc);
    DataFrame::Row row;
    row.reserve(static_cast<std::size_t>(column_count));
    for (int c = 0; c < column_count; ++c) row.push_back(cell(statement.get(), c));
    rows.push_back(std::move(row));
    if (rows.size() % kRowsPerSlice == 0) co_await zorv_host::sleep(zorv_host::Duration::zero());
  }
  co_return std::make_shared<DataFrame>(std::move(columns), std::move(rows));
}

void SQLiteDataStore::execute_script(const std::string& sql) {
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
