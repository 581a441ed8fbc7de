#pragma once
// The store's file-system layer: a thin layer over SQLite's default file system that counts how far
// each temporary file (a sort that spills, a temporary table, a statement journal) grows while a
// query runs, and fails the write that would take the query's files past its budget.

#include <cstdint>

namespace zorv_datastore::sql_data_store::detail {

// What one query's temporary files may grow by, and how far they grew.
struct TemporaryBudget {
  std::int64_t limit = 0;
  std::int64_t used = 0;
  // A write was refused (SQLite then reports SQLITE_FULL).
  bool exceeded = false;
};

// The layer's name for sqlite3_open_v2, registered once per process over the default file system
// of that time; nullptr when it cannot be registered.
const char* counted_vfs_name();

// Makes `budget` (nullptr for none) the one that temporary-file writes on this thread count
// against, and returns the one before it. Writes happen on the thread that steps the statement
// only while SQLite's worker threads are off for the connection, which the store sees to for its
// queries.
TemporaryBudget* exchange_temporary_budget(TemporaryBudget* budget) noexcept;

}  // namespace zorv_datastore::sql_data_store::detail
