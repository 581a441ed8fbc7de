#pragma once
// The SQL functions and collations the store registers on its connection in place of SQLite's own
// (internal to the store). Each gives SQLite's result, and its cost is either linear in its
// arguments or counted as it goes, so that the running query's time limit and cancellation end it:
// - instr(), replace(), trim(), ltrim(), rtrim(): linear (trim() with a set of long invalid
//   characters counts its work);
// - like() and glob(), behind LIKE and GLOB: SQLite's matching rules, with the work counted;
// - the NOCASE and RTRIM collations: SQLite's orders, with the work counted;
// - the JSON functions that build or change at paths (json_set, json_insert, json_replace,
//   json_remove), json_extract() of several paths, and json_patch(): SQLite's own, run on a private
//   connection after a check of their arguments. A path may hold at most kJsonPathParts parts
//   (SQLite builds a missing part by recursion, one stack frame each); in an untrusted query the
//   paths times the document's length, and json_patch()'s two lengths multiplied, are bounded; the
//   work is counted. The lookups of one path (json_extract, ->, ->>, json_type, json_array_length)
//   stay SQLite's: their recursion is bounded by the document's nesting and their cost is linear.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zorv_datastore/sql_data_store/sqlite_function_host.hpp"

struct sqlite3;

namespace zorv_datastore::sql_data_store {

// The most parts one JSON path may hold, as many as the nesting SQLite reads in a JSON text.
inline constexpr std::size_t kJsonPathParts = 2000;
// The most work one JSON call of an untrusted query with several paths may take: the paths times
// the document's length (each path may render the whole document).
inline constexpr std::int64_t kJsonPathWork = std::int64_t{1} << 28;
// The most work one json_patch() of an untrusted query may take, as the product of its arguments'
// lengths: merging compares each key of the patch with each key of the target.
inline constexpr std::int64_t kJsonPatchWork = std::int64_t{1} << 30;

namespace detail {

// The functions as registered on one connection: what they keep between calls, among it a private
// connection that runs SQLite's own JSON functions for the checked ones (defined in the source).
class SQLiteFunctions;
struct ReleaseSQLiteFunctions {
  void operator()(SQLiteFunctions* functions) const noexcept;
};
using SQLiteFunctionsPtr = std::unique_ptr<SQLiteFunctions, ReleaseSQLiteFunctions>;

// Registers them all on the store's connection `db`, where `host` answers for the running query;
// SQLError when SQLite does not take one. Release the result after closing the connection; `host`
// must outlive both.
SQLiteFunctionsPtr register_functions(sqlite3* db, FunctionHost& host, std::size_t max_value_bytes);
// Registers the functions' like() on `db` again, with `case_sensitive` rules: the owner's
// `PRAGMA case_sensitive_like` replaces it with SQLite's own. False when SQLite refuses now (a
// statement of the connection is running).
bool register_like(sqlite3* db, SQLiteFunctions& functions, bool case_sensitive);
// Wraps SQLite's FTS5 tokenizers on `db` so that the terms of the running query's MATCH texts are
// counted by `host` as FTS5 parses them, and a text deeper than the thread's stack can take is
// refused (sqlite_fulltext.cpp). `host` must outlive the connection.
void guard_fulltext(sqlite3* db, FunctionHost& host);

}  // namespace detail
}  // namespace zorv_datastore::sql_data_store
